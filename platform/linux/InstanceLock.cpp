// The machine-wide named mutex on flock(): the lock file lives in the
// runtime directory with mode 0666, so the service and the desktop program of
// any user exclude each other.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t kEveryone = 0666;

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

// Opens the lock file, creating it when missing. An existing file is opened
// without O_CREAT: in a sticky, world-writable directory the kernel refuses
// O_CREAT on a file another user made (protected_regular), and the file made
// by the desktop program must serve the service too. Never follows a link,
// so a planted symlink cannot turn the mode change onto another file.
int openLockFile(const std::string& path)
{
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = retryOnEintr([&] { return sys().open(path.c_str(), kFlags, 0); });
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = retryOnEintr([&] { return sys().open(path.c_str(), kFlags | O_CREAT | O_EXCL, kEveryone); });
        if (fd >= 0 || errno != EEXIST)
            return fd;
        // Made by someone else between the two opens: open theirs.
    }
    errno = EEXIST;
    return -1;
}

} // namespace

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::acquire(std::string_view name)
{
    release();
    std::string file;
    if (!fileNameOf(name, file)) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    const std::string dir = runtimeDir();
    // The runtime directory is shared by every user, as /tmp is.
    if (!makeDirectories(dir, 01777))
        return false;
    path_ = dir + (dir.back() == '/' ? "" : "/") + file;

    int fd = openLockFile(path_);
    if (fd < 0) {
        recordFailure("open", errno);
        return false;
    }
    auto fail = [&](const char* call, int err) {
        sys().close(fd);
        recordFailure(call, err);
        return false;
    };

    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return fail("fstat", errno);
    if (!S_ISREG(st.st_mode))
        return fail("open", EINVAL);
    // Access for Everyone; the umask narrowed the mode of a file we made. A
    // file of another user is theirs to keep open.
    if ((st.st_mode & 07777) != kEveryone && st.st_uid == ::geteuid() && ::fchmod(fd, kEveryone) != 0)
        return fail("fchmod", errno);

    if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        int err = errno;
        sys().close(fd);
        if (err == EWOULDBLOCK) {
            setLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        recordFailure("flock", err);
        return false;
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
