// KSSService run as a process, as a user or systemd runs it: the console
// run that ends at Enter, at the end of its input or at SIGTERM; a second
// instance refused by the machine-wide mutex; the service under systemd's
// notification socket; and command lines that end before anything runs.
#include "config/Reg.h"
#include "platform/Text.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(60);   // generous: sanitizer builds are slow

// One KSSService process with its standard input and output on pipes.
class Service {
public:
    Service(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);

        std::vector<std::string> argStore = {KSS_SERVICE_BINARY};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = env;
        std::vector<char*> envp;
        for (std::string& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int err = posix_spawn(&pid_, KSS_SERVICE_BINARY, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (err != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(err));
    }
    ~Service()
    {
        if (!exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeInput();
        closeOutput();
    }

    void write(const std::string& text)
    {
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeInput()
    {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }
    // As a reader that has seen enough (`| head -2`) does.
    void closeOutput()
    {
        if (output_ >= 0)
            close(output_);
        output_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Reads output until it holds `text`; false after the limit.
    bool waitForOutput(const std::string& text)
    {
        auto limit = Clock::now() + kLimit;
        while (output().find(text) == std::string::npos) {
            if (Clock::now() > limit || !readSome(100))
                return output().find(text) != std::string::npos;
        }
        return true;
    }
    // The exit code, or none when the process has not ended within the limit
    // (or ended by a signal).
    std::optional<int> waitForExit()
    {
        auto limit = Clock::now() + kLimit;
        while (!exitCode_ && Clock::now() < limit) {
            readSome(10);
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                while (readSome(0)) {
                }
            }
        }
        if (exitCode_ && *exitCode_ >= 1000)
            return std::nullopt;
        return exitCode_;
    }
    const std::string& output() const { return output_text_; }

private:
    // Takes what is there within `ms`; false at the end of the output.
    bool readSome(int ms)
    {
        if (output_ < 0) {
            poll(nullptr, 0, ms);
            return false;
        }
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(output_, buf, sizeof buf);
        if (n <= 0)
            return false;
        output_text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;
    std::optional<int> exitCode_;
};

class KSSServiceProcess : public ::testing::Test {
protected:
    // This process's environment with the test's paths, without a
    // notification socket unless one is given.
    std::vector<std::string> environment(const std::string& notifySocket = "")
    {
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "KSS_EVENT_LOG=", 14) != 0)
                out.emplace_back(*e);
        out.push_back("KSS_EVENT_LOG=" + env.path("events.log"));
        if (!notifySocket.empty())
            out.push_back("NOTIFY_SOCKET=" + notifySocket);
        return out;
    }
    std::string log() { return kss::test::readFile(env.path("tmp/KSSController.log")); }
    std::string events() { return kss::test::readFile(env.path("events.log")); }

    kss::test::TempEnv env;
};

TEST_F(KSSServiceProcess, ConsoleRunRefusesASecondAndEndsAtEnter)
{
    Service first({"/console"}, environment());
    ASSERT_TRUE(first.waitForOutput("Hit <Enter> to exit.\n")) << first.output();
    EXPECT_NE(first.output().find("KSSService started ver 2.16.0.0 in console mode. Timestamps in UTC."),
              std::string::npos) << first.output();
    EXPECT_NE(first.output().find("Opening log file at \"" + env.path("tmp/KSSController.log") + "\""),
              std::string::npos) << first.output();

    Service second({"/console"}, environment());
    second.closeInput();
    EXPECT_EQ(second.waitForExit(), 183) << second.output();
    const std::string refusal = "SvcInit: Another controller is already running failed with 183";
    const std::string holder = "SvcInit: the instance lock \"" + env.path("run/KSSControllerMutex") +
                               "\" is held by process " + std::to_string(first.pid());
    EXPECT_NE(second.output().find(holder + "\n"), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("\n" + refusal + "\n"), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("Hit <Enter>"), std::string::npos);
    EXPECT_EQ(events(), "KSSController: " + holder + "\nKSSController: " + refusal + "\n");

    first.write("\n");
    EXPECT_EQ(first.waitForExit(), 0) << first.output();
    EXPECT_NE(log().find("KSSService stopping....\n"), std::string::npos) << log();
    EXPECT_NE(log().find("KSSService stopped.\n"), std::string::npos) << log();
    EXPECT_NE(log().find(refusal), std::string::npos) << log();
}

// A FIFO put at the lock file's place once hung the start for good, deaf
// to SIGTERM: the open waited for a writer while the stop signals were held.
TEST_F(KSSServiceProcess, FifoAtTheLockPlaceEndsTheStartAtOnce)
{
    const std::string lockFile = env.path("run/KSSControllerMutex");
    ASSERT_EQ(mkfifo(lockFile.c_str(), 0666), 0);
    Service service({"/console"}, environment());   // its input stays open
    EXPECT_EQ(service.waitForExit(), 6) << service.output();
    EXPECT_NE(service.output().find("SvcInit: the instance lock \"" + lockFile +
                                    "\" is a FIFO, not a regular file\n"),
              std::string::npos)
        << service.output();
    EXPECT_NE(service.output().find("SvcInit: Taking the instance lock failed with 6\n"), std::string::npos)
        << service.output();
    EXPECT_EQ(service.output().find("Hit <Enter>"), std::string::npos);
}

// As root the service serves every user from its runtime folder; one that
// others may write would let them plant or take its socket and lock, so the
// service names what is wrong and does not start.
TEST_F(KSSServiceProcess, RuntimeFolderOthersMayWriteEndsTheStartAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service checks its folder only as root";
    const std::string run = env.path("run");
    const std::string good = env.path("good");
    ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
    const struct {
        const char* name;
        std::function<void()> make;
        std::string problem;
    } rows[] = {
        {"1777", [&] { ASSERT_EQ(chmod(run.c_str(), 01777), 0); },
         " is writable by every user (mode 1777); it must be owned by root with mode 0755"},
        {"0775", [&] { ASSERT_EQ(chmod(run.c_str(), 0775), 0); },
         " is writable by its group (mode 0775); it must be owned by root with mode 0755"},
        {"another user's", [&] { ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0); },
         " belongs to user 65534; it must be owned by root with mode 0755"},
        {"a link", [&] {
             std::filesystem::remove_all(run);
             ASSERT_EQ(symlink(good.c_str(), run.c_str()), 0);
         },
         " is a symbolic link; it must be a directory owned by root with mode 0755"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(run);
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        row.make();
        std::filesystem::remove(env.path("events.log"));
        Service service({"/console"}, environment());   // its input stays open
        EXPECT_EQ(service.waitForExit(), 5) << service.output();
        const std::string problem = "SvcInit: the runtime folder \"" + run + "\"" + row.problem;
        EXPECT_NE(service.output().find(problem + "\n"), std::string::npos) << service.output();
        EXPECT_NE(service.output().find("SvcInit: Checking the runtime folder failed with 5\n"), std::string::npos)
            << service.output();
        EXPECT_EQ(service.output().find("Hit <Enter>"), std::string::npos);
        EXPECT_EQ(events(), "KSSController: " + problem +
                                "\nKSSController: SvcInit: Checking the runtime folder failed with 5\n");
        EXPECT_FALSE(std::filesystem::exists(good + "/KSSControllerMutex")) << "nothing made through the link";
    }
}

// A missing runtime folder is made, writable by root only.
TEST_F(KSSServiceProcess, MissingRuntimeFolderIsMadeForRootAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the service makes its folder only as root";
    const std::string run = env.path("run");
    std::filesystem::remove_all(run);
    const mode_t old = umask(0);
    Service service({"/console"}, environment());
    umask(old);
    ASSERT_TRUE(service.waitForOutput("Hit <Enter> to exit.\n")) << service.output();
    struct stat st{};
    ASSERT_EQ(lstat(run.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat((run + "/KSSControllerMutex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    service.write("\n");
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
}

// `KSSService /console | head -2`: once the reader has gone, the echo
// fails; the service goes on and, at Enter, stops the manager in order and
// writes its last lines to the log.
TEST_F(KSSServiceProcess, ConsoleWhoseOutputReaderWentAwayStopsInOrder)
{
    Service service({"/console", "/diag", "1"}, environment());
    ASSERT_TRUE(service.waitForOutput("Hit <Enter> to exit.\n")) << service.output();
    service.closeOutput();
    service.write("\n");
    EXPECT_EQ(service.waitForExit(), 0);
    EXPECT_NE(log().find("KSSService stopping....\n"), std::string::npos) << log();
    EXPECT_NE(log().find("KSSService stopped.\n"), std::string::npos) << log();
}

TEST_F(KSSServiceProcess, ConsoleRunEndsWhenItsInputDoesOrAtSignals)
{
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int signal;   // 0: end the input instead
    } rows[] = {
        {"input closed at once", {"/console"}, 0},
        {"SIGTERM", {"/console", "/diag"}, SIGTERM},
        {"SIGINT", {"--console"}, SIGINT},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(env.path("tmp/KSSController.log"));
        Service service(row.args, environment());
        if (row.signal == 0) {
            service.closeInput();
        } else {
            ASSERT_TRUE(service.waitForOutput("Hit <Enter> to exit.\n")) << row.name << service.output();
            service.signal(row.signal);
        }
        EXPECT_EQ(service.waitForExit(), 0) << row.name << service.output();
        EXPECT_NE(log().find("KSSService stopped.\n"), std::string::npos) << row.name << log();
    }
}

TEST_F(KSSServiceProcess, UnderSystemdReportsReadyAndStopsAtSigterm)
{
    std::string path = env.path("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto next = [&]() -> std::string {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    };

    Service service({}, environment(path));
    EXPECT_EQ(next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(next(), "READY=1\nSTATUS=Running");
    service.signal(SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(next(), "STATUS=Stopped");
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
    EXPECT_EQ(service.output(), "");   // a service does not talk to its console
    EXPECT_NE(log().find("KSSService started ver 2.16.0.0. Timestamps in UTC.\n"), std::string::npos) << log();
    EXPECT_NE(log().find("KSSService stopped.\n"), std::string::npos) << log();
    close(fd);
}

TEST_F(KSSServiceProcess, CommandLinesThatEndBeforeRunning)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string output;   // the exact output
        std::string event;    // the event log's content afterwards
    } rows[] = {
        {{}, 0, "", "KSSController: StartServiceCtrlDispatcher failed with 1063\n"},
        {{"/diag", "3"}, 0, "", "KSSController: StartServiceCtrlDispatcher failed with 1063\n"},
        {{"/console", "/exit"}, 0, "", ""},
        {{"/log", "/" + std::string(259, 'a'), "/console"}, 206,
         "KSSController: Log file name too long; at most 259 characters.\n", ""},
        // The unit directory is the test's own, and not there.
        {{"/install"}, 3, "Unable to open service manager. Please run as administrator. (OpenSCManager WinErr(3))\n",
         "KSSController: ServiceControl: OpenSCManager failed: " + env.path("systemd-units") + ": no such directory (3)\n"},
        {{"/bogus", "/console"}, 1, "", ""},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(env.path("events.log"));
        Service service(row.args, environment());
        service.closeInput();
        EXPECT_EQ(service.waitForExit(), row.exitCode) << service.output();
        if (row.exitCode == 1) {
            EXPECT_EQ(service.output().rfind("KSSController: Invalid switch.\nKSSController: Vivi Zadezuv Controller Service\n", 0), 0u)
                << service.output();
        } else {
            EXPECT_EQ(service.output(), row.output);
        }
        EXPECT_EQ(events(), row.event);
    }
}

// Numbers above 255 reach the shell as statuses of their own, never as
// their low byte (1722 would be 186, 1060 would be 36); the output keeps the
// full number.
TEST_F(KSSServiceProcess, ExitStatusOfANumberAboveTwoHundredFiftyFive)
{
    std::vector<std::string> e = environment();
    e.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env.path("no-bus"));
    e.push_back("KSS_SYSTEMD_BUS=unix:path=" + env.path("no-bus"));
    Service service({"/start"}, e);
    service.closeInput();
    EXPECT_EQ(service.waitForExit(), 250) << service.output();
    EXPECT_EQ(service.output(), "OpenSCManager failed (1722)\n");
    EXPECT_NE(events().find("(1722)"), std::string::npos) << events();
}

// The shell takes the quotes away; a /log path with blanks still arrives
// whole through the program's real argument vector.
TEST_F(KSSServiceProcess, LogPathWithBlanksFromARealCommandLine)
{
    const std::string path = env.path("my logs/k s.log");
    Service service({"/log", path, "/persist", "/exit"}, environment());
    service.closeInput();
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
    EXPECT_EQ(service.output(), "");
    char16_t stored[kss::MAX_PATH_UNITS] = {};
    ASSERT_TRUE(kss::Reg::getValue(kss::RV_LOG_FILE, nullptr, stored, sizeof stored));
    EXPECT_EQ(platform::toUtf8(stored), path);
}

} // namespace
