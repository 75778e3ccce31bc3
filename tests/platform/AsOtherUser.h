// Runs a piece of a test as an ordinary user (uid and gid 65534, no
// supplementary groups) in a forked child, and hands back what it answered.
// Only root can change its user: callers skip when not root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace kss::test {

constexpr uid_t kOtherUid = 65534;

// The text `body` answered in the child; none when the child could not
// change its user or did not end normally.
inline std::optional<std::string> asOtherUser(const std::function<std::string()>& body)
{
    int out[2];
    if (pipe(out) != 0)
        return std::nullopt;
    pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
            setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
            _exit(3);
        const std::string answer = body();
        size_t done = 0;
        while (done < answer.size()) {
            ssize_t n = write(out[1], answer.data() + done, answer.size() - done);
            if (n <= 0)
                _exit(4);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return answer;
}

} // namespace kss::test
