// The log file on open(2) with O_NOFOLLOW | O_NONBLOCK | O_APPEND, checked by
// fstat() on the descriptor that is written, so nothing can be swapped in
// between the check and the write; rotated once by rename(2) at its limit.
#include "platform/LogFile.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Opens the log file for appending and checks the descriptor: a regular
// file of this process's user. False with the last error and `why` set.
bool openOwnLogFile(const std::string& path, int& fd, struct stat& st, std::string* why)
{
    fd = retryOnEintr([&] { return sys().open(path.c_str(), kFlags, kPrivate); });
    if (fd < 0) {
        int err = errno;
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
    return true;
}

// Makes room in the full log file open as `fd` (`st`): true when the name
// no longer names it (renamed to "<path>.1" here, or by another process
// just now), so the caller opens the name again; false when it was emptied
// in place instead, or could not be, and the caller writes to `fd`.
bool makeRoom(const std::string& path, int fd, const struct stat& st)
{
    struct stat now{};
    if (sys().lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return true;
    // The older file may be replaced only when it is ours: rename(2) does
    // not follow a link at the new name, but it would remove whatever is
    // there, and what another user put there is not ours to remove.
    const std::string older = path + ".1";
    struct stat old{};
    const bool vacant = sys().lstat(older.c_str(), &old) != 0 && errno == ENOENT;
    const bool ours = !vacant && S_ISREG(old.st_mode) && old.st_uid == ::geteuid();
    if ((vacant || ours) && sys().rename(path.c_str(), older.c_str()) == 0)
        return true;
    // Bounded all the same: the lines of this file are given up.
    [[maybe_unused]] int ignored = ::ftruncate(fd, 0);
    return false;
}

} // namespace

uint64_t logFileLimit()
{
    const char* text = std::getenv("KSS_LOG_LIMIT_BYTES");
    if (!text || *text < '0' || *text > '9')
        return LOG_FILE_LIMIT;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value == 0)
        return LOG_FILE_LIMIT;
    return value;
}

bool appendToLogFile(const std::string& path, std::string_view text, std::string* why)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return refuse(why, "it is not a file name", ERROR_INVALID_NAME);
    const uint64_t limit = logFileLimit();
    int fd = -1;
    struct stat st{};
    // A second round opens the file that took the full one's place; a third
    // writes whatever it finds, rather than chase another writer's rotations.
    for (int round = 0;; ++round) {
        if (!openOwnLogFile(path, fd, st, why))
            return false;
        if (round == 2 || text.empty() || static_cast<uint64_t>(st.st_size) < limit || !makeRoom(path, fd, st))
            break;
        sys().close(fd);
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
