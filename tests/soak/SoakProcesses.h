// The two processes of the soak: the local sync server, which can be
// stopped and started again on the same port with the state it keeps in a
// file, and KSSService in the console with its output in a file (a pipe
// the test forgot to read would block it), its threads and descriptors
// counted through /proc. Both are always ended by their destructors.
#pragma once

#include "tests/e2e/SyncServerProcess.h"

#include <curl/curl.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kss::soak {

using Clock = std::chrono::steady_clock;

inline pid_t spawnProcess(const std::vector<std::string>& args, int in, int out, int err,
                          const std::vector<std::string>* env = nullptr)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    std::vector<char*> envp;
    if (env) {
        envStore = *env;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child to end within `limit`; its wait status, or none.
inline std::optional<int> waitForChild(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 || Clock::now() > end)
            return std::nullopt;
        poll(nullptr, 0, 10);
    }
}

class SyncServer {
public:
    SyncServer(const std::string& script, const std::string& dir) : script_(script), dir_(dir)
    {
        cert_ = dir + "/c.pem";
        key_ = dir + "/k.pem";
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1"
                                 " -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" +
                                 key_ + "' -out '" + cert_ + "' >'" + dir + "/openssl.out' 2>&1";
        if (std::system(make.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificate");
        // No bytecode cache next to the script: the test writes only in its own folder.
        setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
        start();
        if (!running())
            throw std::runtime_error("the sync server did not start; see " + dir + "/server.log");
    }
    ~SyncServer() { stop(); }
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // Starts the server: the first time on a free port, later on the same.
    // False when it did not say it was listening.
    bool start()
    {
        if (pid_ > 0)
            return true;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        const int err = open((dir_ + "/server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = spawnProcess({"python3", script_, "--port", std::to_string(port_), "--cert", cert_, "--key", key_,
                             "--log", dir_ + "/server.log", "--state", dir_ + "/server.state", "--tap", tapFile()},
                            -1, out[1], err >= 0 ? err : out[1]);
        if (err >= 0)
            close(err);
        close(out[1]);
        out_ = out[0];
        if (pid_ <= 0) {
            close(out_);
            out_ = -1;
            return false;
        }
        const std::string url = readListeningLine(out_);
        if (url.empty()) {
            stop();
            return false;
        }
        url_ = url;
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        ++starts_;
        return true;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        if (!waitForChild(pid_, std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        close(out_);
        out_ = -1;
    }
    bool running() const { return pid_ > 0; }
    int starts() const { return starts_; }

    const std::string& url() const { return url_; }
    const std::string& certFile() const { return cert_; }
    std::string tapFile() const { return dir_ + "/server.tap"; }

    // One control request (JSON body, or GET without one); the HTTP status,
    // 0 when the request failed.
    long control(const std::string& path, const std::string& json, std::string& body) const
    {
        body.clear();
        return pid_ > 0 ? test::syncServerControl(url_, cert_, path, json, body) : 0;
    }
    std::string state() const
    {
        std::string body;
        control("/control/state", "", body);
        return body;
    }

private:
    static std::string readListeningLine(int fd) { return test::readSyncServerListeningLine(fd); }

    const std::string script_;
    const std::string dir_;
    std::string cert_;
    std::string key_;
    std::string url_;
    int port_ = 0;
    int starts_ = 0;
    pid_t pid_ = -1;
    int out_ = -1;   // the child's output, kept open while it runs
};

class ServiceProcess {
public:
    ServiceProcess(const std::string& program, const std::vector<std::string>& args, const std::string& outputFile)
        : outputFile_(outputFile)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawnProcess(argv, in[0], out, out);
        close(in[0]);
        if (out >= 0)
            close(out);
        input_ = in[1];
        if (pid_ <= 0)
            throw std::runtime_error("KSSService could not be started");
    }
    ~ServiceProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            close(input_);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    int threads() const { return countEntries("/proc/" + std::to_string(pid_) + "/task"); }
    int descriptors() const { return countEntries("/proc/" + std::to_string(pid_) + "/fd"); }
    // Every descriptor with what it points to, for a failure message.
    std::string describeDescriptors() const
    {
        std::string text;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.')
                    continue;
                char target[512] = {};
                const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
                text += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
            }
            closedir(d);
        }
        return text;
    }

    void freeze() { kill(pid_, SIGSTOP); }
    void thaw() { kill(pid_, SIGCONT); }

    // Enter ends the console run; the exit status, or none when it did not
    // end within the limit (then it is killed).
    std::optional<int> stop(std::chrono::seconds limit)
    {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, SIGCONT);
        (void)!write(input_, "\n", 1);
        auto status = waitForChild(pid_, limit);
        if (!status) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return status;
    }
    const std::string& outputFile() const { return outputFile_; }

private:
    static int countEntries(const std::string& dir)
    {
        int n = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }

    const std::string outputFile_;
    pid_t pid_ = -1;
    int input_ = -1;   // the service's standard input: Enter stops it
};

} // namespace kss::soak
