// The log file on open(2) with O_NOFOLLOW | O_NONBLOCK | O_APPEND, checked by
// fstat() on the descriptor that is written, so nothing can be swapped in
// between the check and the write.
#include "platform/LogFile.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kPrivate = 0600;

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a directory";
    if (S_ISFIFO(mode))
        return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode))
        return "it is a socket, not a regular file";
    if (S_ISLNK(mode))
        return "it is a symbolic link";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device, not a regular file";
    return "it is not a regular file";
}

bool refuse(std::string* why, std::string reason, uint32_t code)
{
    if (why)
        *why = std::move(reason);
    setLastError(code);
    return false;
}

} // namespace

bool appendToLogFile(const std::string& path, std::string_view text, std::string* why)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return refuse(why, "it is not a file name", ERROR_INVALID_NAME);
    int fd = retryOnEintr([&] { return sys().open(path.c_str(), kFlags, kPrivate); });
    if (fd < 0) {
        int err = errno;
        struct stat st{};
        // ELOOP: a link at the name; ENXIO: a FIFO nobody reads or a
        // socket; EISDIR: a directory. Named by what is there.
        if ((err == ELOOP || err == ENXIO || err == EISDIR) && sys().lstat(path.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
            return refuse(why, kindOf(st.st_mode), ERROR_ACCESS_DENIED);
        recordFailure("open", err);
        if (why)
            *why = std::strerror(err);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        sys().close(fd);
        recordFailure("fstat", err);
        if (why)
            *why = std::strerror(err);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        sys().close(fd);
        return refuse(why, kindOf(st.st_mode), ERROR_ACCESS_DENIED);
    }
    // A file someone else made at the name would give them the trace.
    if (st.st_uid != ::geteuid()) {
        sys().close(fd);
        return refuse(why, "it belongs to user " + std::to_string(st.st_uid), ERROR_ACCESS_DENIED);
    }
    // One write: lines of several threads and processes do not mix.
    ssize_t n = text.empty() ? 0 : retryOnEintr([&] { return sys().write(fd, text.data(), text.size()); });
    int err = n < 0 ? errno : ENOSPC;
    sys().close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        recordFailure("write", err);
        if (why)
            *why = std::strerror(err);
        return false;
    }
    return true;
}

bool writeNewPrivateFile(const std::string& path, std::string_view data, std::string* why)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return refuse(why, "it is not a file name", ERROR_INVALID_NAME);
    int fd = retryOnEintr([&] {
        return sys().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kPrivate);
    });
    if (fd < 0) {
        int err = errno;
        recordFailure("open", err);
        if (why)
            *why = err == EEXIST ? "something is already at that name" : std::strerror(err);
        return false;
    }
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
        ssize_t n = retryOnEintr([&] { return sys().write(fd, data.data() + done, data.size() - done); });
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (sys().close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        recordFailure("write", err);
        if (why)
            *why = std::strerror(err);
        return false;
    }
    return true;
}

} // namespace platform
