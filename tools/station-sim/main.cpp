// kss-station-sim: a virtual sync station. Parses the options, runs the
// station, and feeds it the commands read from standard input until "quit",
// end of input (unless --stay), SIGTERM or SIGINT. Exit codes: 0 done,
// 1 the station could not start, 2 bad options.
#include "tools/station-sim/StationSim.h"

#include "platform/WinError.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

using kss::sim::CommandLine;
using kss::sim::StationSim;

namespace {

void printLine(const std::string& text)
{
    // One line each, flushed, so a script reading the output sees it at once.
    std::cout << text << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    CommandLine cl;
    std::string error;
    if (!kss::sim::parseCommandLine(argc, argv, cl, error)) {
        std::fprintf(stderr, "kss-station-sim: %s\nTry kss-station-sim --help.\n", error.c_str());
        return 2;
    }
    if (cl.help) {
        std::fputs(kss::sim::usageText().c_str(), stdout);
        return 0;
    }

    // The signals are taken from a descriptor in the loop below; blocked
    // before the station's thread starts so that it inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("kss-station-sim: signalfd");
        return 1;
    }

    StationSim sim(cl.options, printLine);
    if (sim.start() != platform::ERROR_SUCCESS) {
        ::close(signals);
        return 1;
    }

    std::string pending;   // input not yet ended by a line break
    bool inputOpen = true;
    auto runLine = [&](const std::string& text) {
        sim.command(text);
        return !sim.quitRequested();
    };
    bool running = true;
    while (running) {
        pollfd fds[2] = {{signals, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kss-station-sim: poll");
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) > 0)
                printLine(std::string("signal ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
            break;
        }
        if (!inputOpen || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
                std::string text = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (!text.empty() && text.back() == '\r')
                    text.pop_back();
                running = runLine(text);
            }
            continue;
        }
        // End of input (or a read error): the last unfinished line counts.
        if (!pending.empty())
            running = runLine(pending);
        pending.clear();
        inputOpen = false;
        if (running && !cl.stay)
            break;
        if (running)
            printLine("end of input: running until SIGTERM or SIGINT");
    }

    sim.stop();
    printLine("stopped");
    ::close(signals);
    return 0;
}
