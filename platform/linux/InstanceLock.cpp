// The machine-wide named mutex on flock(): the lock file lives in the
// runtime directory with mode 0666, so the service and the desktop program of
// any user exclude each other. The directory is writable by everyone, so
// whatever sits at the lock file's place is looked at before it is trusted,
// and nothing done here can block on it.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

constexpr mode_t kEveryone = 0666;
// Never waits on what is found at the name (a FIFO would wait for a writer)
// and never follows a link, so a planted symlink cannot turn the mode change
// onto another file.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The file name a mutex name stands for: its last backslash element.
bool fileNameOf(std::string_view name, std::string& out)
{
    size_t cut = name.rfind('\\');
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == ".." || last.find('/') != std::string_view::npos ||
        last.find('\0') != std::string_view::npos)
        return false;
    out.assign(last);
    return true;
}

// A name as it can stand in a log line: control characters shown as '?'.
std::string printable(std::string_view text)
{
    std::string out;
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    return out;
}

const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "of an unknown kind";
}

// Opens the lock file, creating it when missing. An existing file is opened
// without O_CREAT: in a sticky, world-writable directory the kernel refuses
// O_CREAT on a file another user made (protected_regular), and the file made
// by the desktop program must serve the service too.
int openLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = retryOnEintr([&] { return sys().open(path.c_str(), kOpenFlags, 0); });
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = retryOnEintr([&] { return sys().open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kEveryone); });
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else between the two opens: open theirs.
    }
    errno = EEXIST;
    return -1;
}

// The process holding a flock() on the file `st` describes, as the kernel
// lists it in /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF");
// 0 when it lists none (another pid namespace, no /proc).
long flockHolder(const struct stat& st)
{
    int fd = retryOnEintr([] { return sys().open("/proc/locks", O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0)
        return 0;
    std::string text;
    char buf[8192];
    // Bounded: a machine with a million locks is not worth the wait.
    while (text.size() < (4u << 20)) {
        ssize_t n = retryOnEintr([&] { return sys().read(fd, buf, sizeof buf); });
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    sys().close(fd);

    const unsigned wantMajor = major(st.st_dev), wantMinor = minor(st.st_dev);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // "->" marks a process waiting for the lock, not holding it.
        if (line.find("->") != std::string::npos)
            continue;
        char type[16] = {}, mode[16] = {}, access[16] = {};
        long pid = 0;
        unsigned maj = 0, min = 0;
        uintmax_t ino = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%" SCNuMAX, type, mode, access, &pid, &maj, &min,
                        &ino) != 7)
            continue;
        if (std::strcmp(type, "FLOCK") == 0 && maj == wantMajor && min == wantMinor &&
            ino == static_cast<uintmax_t>(st.st_ino) && pid > 0)
            return pid;
    }
    return 0;
}

} // namespace

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::fail(std::string text)
{
    failure_ = std::move(text);
    return false;
}

bool InstanceLock::acquire(std::string_view name)
{
    release();
    failure_.clear();
    holder_ = 0;
    std::string file;
    if (!fileNameOf(name, file)) {
        setLastError(ERROR_INVALID_NAME);
        return fail("the instance lock name \"" + printable(name) + "\" is not a file name");
    }
    const std::string dir = runtimeDir();
    // The runtime directory is shared by every user, as /tmp is.
    if (!makeDirectories(dir, 01777)) {
        SysFailure why = lastSysFailure();
        return fail("cannot make the runtime directory \"" + printable(dir) + "\" (" + (why.call ? why.call : "mkdir") +
                    ": " + std::strerror(why.err) + ")");
    }
    path_ = dir + (dir.back() == '/' ? "" : "/") + file;
    const std::string shown = "the instance lock \"" + printable(path_) + "\"";
    auto notAFile = [&](mode_t mode) {
        setLastError(ERROR_INVALID_HANDLE);
        return fail(shown + " is " + kindOf(mode) + ", not a regular file");
    };

    // Something other than a file at the name is refused before it is opened:
    // opening a device can do things of its own.
    struct stat st{};
    if (sys().lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return notAFile(st.st_mode);
    int fd = openLockFile(path_);
    if (fd < 0) {
        int err = errno;
        // Put there since the look above: a link, or a socket nobody can open.
        if ((err == ELOOP || err == ENXIO) && sys().lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return notAFile(st.st_mode);
        recordFailure("open", err);
        return fail("cannot open " + shown + ": " + std::strerror(err));
    }
    auto failWith = [&](const char* call, int err, const std::string& what) {
        sys().close(fd);
        recordFailure(call, err);
        return fail(what + ": " + std::strerror(err));
    };

    if (::fstat(fd, &st) != 0)
        return failWith("fstat", errno, "cannot look at " + shown);
    if (!S_ISREG(st.st_mode)) {
        sys().close(fd);
        return notAFile(st.st_mode);
    }
    // Access for Everyone; the umask narrowed the mode of a file we made. A
    // file of another user is theirs to keep open.
    if ((st.st_mode & 07777) != kEveryone && st.st_uid == ::geteuid() && ::fchmod(fd, kEveryone) != 0)
        return failWith("fchmod", errno, "cannot open " + shown + " to everyone");

    if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK) {
            sys().close(fd);
            holder_ = flockHolder(st);
            setLastError(ERROR_ALREADY_EXISTS);
            return fail(shown + " is held by " +
                        (holder_ > 0 ? "process " + std::to_string(holder_) : std::string("another process")));
        }
        return failWith("flock", err, "cannot lock " + shown);
    }
    fd_ = fd;
    return true;
}

void InstanceLock::release()
{
    if (fd_ < 0)
        return;
    // Closing the descriptor drops the lock. The file is left in place: a
    // file removed while another process waits to open it would give two
    // holders of two different files.
    sys().close(fd_);
    fd_ = -1;
}

} // namespace platform
