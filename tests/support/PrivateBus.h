// A private D-Bus daemon standing in for the system bus, with mocked
// services from python3-dbusmock on it. The test's process (and its
// children) see it through DBUS_SYSTEM_BUS_ADDRESS.
//
//   PrivateBus bus(env.dir());
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   ASSERT_TRUE(bus.startMock("polkitd", "org.freedesktop.PolicyKit1"));
//   bus.call({"org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
//             "org.freedesktop.DBus.Mock", "SetAllowed", "as", "1", "some.action"});
//
// Debian's dbusmock is a module of the system interpreter, so it runs
// under /usr/bin/python3 whatever python3 comes first on the PATH.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kss::test {

class PrivateBus {
public:
    // `dir` must exist; the bus socket and its configuration go there.
    explicit PrivateBus(const std::string& dir)
        : socket_(dir + "/system_bus_socket"), address_("unix:path=" + dir + "/system_bus_socket")
    {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
            error_ = "dbus-daemon is not installed (Debian package dbus)";
            return;
        }
        const std::string config = dir + "/bus.conf";
        std::ofstream(config) <<
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=" << socket_ << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
        daemon_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config});
        if (daemon_ <= 0) {
            error_ = "cannot start dbus-daemon";
            return;
        }
        // The socket file appears at bind, before the daemon listens: wait
        // until a connection is taken, or the first client is refused.
        if (!waitFor([&] { return accepts(socket_); })) {
            error_ = "dbus-daemon did not listen on " + socket_;
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        ok_ = true;
    }

    ~PrivateBus()
    {
        for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it)
            stopChild(*it);
        if (daemon_ > 0)
            stopChild(daemon_);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return ok_; }

    static bool accepts(const std::string& path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path))
            return false;
        path.copy(addr.sun_path, path.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return connected;
    }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // Start `python3 -m dbusmock --system --template <template>` (a
    // template name of dbusmock or the path of a template file) and wait
    // until `busName` is owned. `parameters` is the template's JSON text.
    bool startMock(const std::string& templ, const std::string& busName, const std::string& parameters = "")
    {
        if (!ok_)
            return false;
        std::vector<std::string> args{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", templ};
        if (!parameters.empty()) {
            args.push_back("--parameters");
            args.push_back(parameters);
        }
        // The mock logs every call on its standard output; errors still
        // reach standard error.
        pid_t pid = spawn(args, false, true);
        if (pid <= 0)
            return false;
        mocks_.push_back(pid);
        return waitFor([&] { return call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetNameOwner", "s", busName}, true); });
    }

    // busctl call on this bus: destination, path, interface, method, then
    // the signature and arguments as busctl takes them. True when busctl
    // exits with 0.
    bool call(const std::vector<std::string>& callArgs, bool quiet = false) const
    {
        std::vector<std::string> args{"/usr/bin/busctl", "--address=" + address_, "call"};
        args.insert(args.end(), callArgs.begin(), callArgs.end());
        pid_t pid = spawn(args, quiet);
        if (pid <= 0)
            return false;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    static pid_t spawn(const std::vector<std::string>& args, bool quiet = false, bool quietOutput = false)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (quiet || quietOutput) {
                int devnull = ::open("/dev/null", O_WRONLY);
                if (devnull >= 0) {
                    ::dup2(devnull, 1);
                    if (quiet)
                        ::dup2(devnull, 2);
                }
            }
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }

    static void stopChild(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Poll for a condition, up to 20 s: the daemon and python start slowly
    // on a loaded machine.
    template <typename F>
    static bool waitFor(F condition)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (condition())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string socket_;
    std::string address_;
    std::string error_;
    bool ok_ = false;
    pid_t daemon_ = -1;
    std::vector<pid_t> mocks_;
};

} // namespace kss::test
