// A child program with its output on a pipe, for the process-level tests of
// the link: spawned with an environment of the test's choosing (and,
// optionally, under another uid), its output read as it comes, always
// ended by the destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kss::test {

// This process's environment with `extra` entries added or replaced.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extra = {})
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0)
                replaced = true;
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Starts `program` with `args` and exactly `env`, its standard input from
// `stdinFd` and its output and errors to `outFd`; as `asUid` with that gid
// and no supplementary groups (through setpriv) when not -1. Answers the
// error of posix_spawn (0 on success) and the child's pid in `pid`.
inline int spawnChild(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, int stdinFd, int outFd, int asUid = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    std::vector<std::string> argStore;
    if (asUid >= 0)
        argStore = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUid), "--regid=" + std::to_string(asUid),
                    "--clear-groups"};
    argStore.push_back(program);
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
    const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

class ChildProcess {
public:
    // `asUid`: run the program as that uid and gid with no supplementary
    // groups (through setpriv), when not -1.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, int asUid = -1)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        const int err = spawnChild(pid_, program, args, env, in[0], out[1], asUid);
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (err != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(err));
    }
    ~ChildProcess()
    {
        if (!exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        closeInput();
        close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
    void closeInput()
    {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }
    void signal(int sig) { kill(pid_, sig); }

    // Reads output until it holds `text` from `from` on; false after the limit.
    bool waitForOutput(const std::string& text, size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || readSome(50) < 0)
                return find(text, from) != std::string::npos;
        }
        return true;
    }
    size_t find(const std::string& text, size_t from = 0) const
    {
        return from > text_.size() ? std::string::npos : text_.find(text, from);
    }
    // The exit code, or none when it did not end within the limit or ended by a signal.
    std::optional<int> waitForExit(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exitCode_ && std::chrono::steady_clock::now() < end) {
            readSome(10);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
                while (readSome(0) > 0) {
                }
            }
        }
        if (exitCode_ && *exitCode_ >= 1000)
            return std::nullopt;
        return exitCode_;
    }
    const std::string& output()
    {
        while (readSome(0) > 0) {
        }
        return text_;
    }

private:
    // Takes what is there within `ms`: 1 when something came, 0 when
    // nothing did, -1 at the end of the output.
    int readSome(int ms)
    {
        pollfd p{output_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return 0;
        char buf[4096];
        ssize_t n = read(output_, buf, sizeof buf);
        if (n <= 0)
            return -1;
        text_.append(buf, static_cast<size_t>(n));
        return 1;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string text_;
    std::optional<int> exitCode_;
};

// Runs a program to its end; answers its exit code (-1 when it did not end)
// and its output.
inline std::pair<int, std::string> runToEnd(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<std::string>& env, int asUid = -1)
{
    ChildProcess p(program, args, env, asUid);
    p.closeInput();
    auto code = p.waitForExit();
    return {code ? *code : -1, p.output()};
}

} // namespace kss::test
