// The named mutex on flock(): the lock file lives in the folder this process
// serves from with mode 0600. Whatever sits at the lock file's place is
// still looked at before it is trusted (a folder made by an older version,
// or one set by KSS_RUNTIME_DIR, may have been open to others), and nothing
// done here can block on it.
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

// Only the owner opens the file: any descriptor of it can take the lock.
constexpr mode_t kPrivate = 0600;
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
// without O_CREAT, so one made by another process between the two opens is
// opened rather than failing.
int openLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = retryOnEintr([&] { return sys().open(path.c_str(), kOpenFlags, 0); });
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = retryOnEintr([&] { return sys().open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kPrivate); });
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else between the two opens: open theirs.
    }
    errno = EEXIST;
    return -1;
}

// Looks up a flock() on the file `st` describes, as the kernel lists it in
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"), leaving
// out the locks of process `skip`. True when one is listed; `pid` gets its
// process. /proc/locks lists only the holders this process can see (the same
// pid namespace), and nothing without /proc.
bool findFlock(const struct stat& st, long skip, long& pid)
{
    pid = 0;
    int fd = retryOnEintr([] { return sys().open("/proc/locks", O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0)
        return false;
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
        long owner = 0;
        unsigned maj = 0, min = 0;
        uintmax_t ino = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%" SCNuMAX, type, mode, access, &owner, &maj,
                        &min, &ino) != 7)
            continue;
        if (std::strcmp(type, "FLOCK") == 0 && maj == wantMajor && min == wantMinor &&
            ino == static_cast<uintmax_t>(st.st_ino) && owner != skip) {
            pid = owner > 0 ? owner : 0;
            return true;
        }
    }
    return false;
}

// The process holding a flock() on the file `st` describes; 0 when the
// system does not tell.
long flockHolder(const struct stat& st)
{
    long pid = 0;
    findFlock(st, -1, pid);
    return pid;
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
    const std::string dir = servingRuntimeDir();
    // Made as the service's folder (others may look at the lock's file) or
    // as the user's own; never open for others to write.
    if (!makeDirectories(dir, dir == runtimeDir() ? RUNTIME_DIR_MODE : USER_RUNTIME_DIR_MODE)) {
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
    // A file of another user at the name was put there to be held by them:
    // any descriptor of it takes the lock.
    if (st.st_uid != ::geteuid()) {
        sys().close(fd);
        setLastError(ERROR_ACCESS_DENIED);
        return fail(shown + " belongs to user " + std::to_string(st.st_uid) + ", not to this process's user");
    }
    // Ours alone; a file left open to others by an older version is closed
    // to them before it is locked.
    if ((st.st_mode & 07777) != kPrivate && ::fchmod(fd, kPrivate) != 0)
        return failWith("fchmod", errno, "cannot make " + shown + " private");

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

bool InstanceLock::heldByAnother(std::string_view name, long* holder)
{
    if (holder)
        *holder = 0;
    std::string file;
    if (!fileNameOf(name, file))
        return false;
    const std::string dir = runtimeDir();
    const std::string path = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + file;
    // Its device and inode are all that /proc/locks needs; a link is not
    // followed to some other file's locks.
    struct stat st{};
    if (sys().lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    long pid = 0;
    if (!findFlock(st, static_cast<long>(::getpid()), pid))
        return false;
    if (holder)
        *holder = pid;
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
