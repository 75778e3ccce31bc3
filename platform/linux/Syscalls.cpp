// The layer's table of system calls, filled with the real ones, and the
// per-thread record of the last call that failed.
#include "platform/linux/Syscalls.h"

#include "platform/WinError.h"

#include <fcntl.h>
#include <stdio.h>   // rename
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

namespace {

// Constant-initialised, so it is ready before any static constructor runs.
constinit Syscalls gSyscalls = {
    .open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = [](int fd) { return ::close(fd); },
    .read = [](int fd, void* buf, size_t count) { return ::read(fd, buf, count); },
    .write = [](int fd, const void* buf, size_t count) { return ::write(fd, buf, count); },
    .poll = [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); },
    .eventfd = [](unsigned initval, int flags) { return ::eventfd(initval, flags); },
    .timerfd_create = [](int clockid, int flags) { return ::timerfd_create(clockid, flags); },
    .timerfd_settime = [](int fd, int flags, const itimerspec* value, itimerspec* old) {
        return ::timerfd_settime(fd, flags, value, old);
    },
    .socket = [](int domain, int type, int protocol) { return ::socket(domain, type, protocol); },
    .connect = [](int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); },
    .getifaddrs = [](ifaddrs** list) { return ::getifaddrs(list); },
    .freeifaddrs = [](ifaddrs* list) { ::freeifaddrs(list); },
    .gethostname = [](char* name, size_t len) { return ::gethostname(name, len); },
    .readlink = [](const char* path, char* buf, size_t size) { return ::readlink(path, buf, size); },
    .mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
    .chmod = [](const char* path, mode_t mode) { return ::chmod(path, mode); },
    .stat = [](const char* path, struct stat* st) { return ::stat(path, st); },
    // Answers its error instead of setting errno; adapted to the table's rule.
    .clock_nanosleep = [](clockid_t clock, int flags, const timespec* request, timespec* remain) {
        // clock_nanosleep answers the error number itself and leaves errno untouched; 0 means the
        // sleep ran to its end.
        int err = ::clock_nanosleep(clock, flags, request, remain);
        if (err == 0)
            return 0;
        // Copying the answer into errno and returning -1 gives this entry the table's convention.
        // That way retryOnEintr sees EINTR from a sleep cut short by a signal and calls again, and
        // recordFailure can take errno here as it does for any other entry.
        errno = err;
        return -1;
    },
    .dup = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); },
    .send = [](int fd, const void* buf, size_t count, int flags) { return ::send(fd, buf, count, flags); },
    .bind = [](int fd, const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len); },
    .listen = [](int fd, int backlog) { return ::listen(fd, backlog); },
    .accept4 = [](int fd, sockaddr* addr, socklen_t* len, int flags) { return ::accept4(fd, addr, len, flags); },
    .unlink = [](const char* path) { return ::unlink(path); },
    .rename = [](const char* from, const char* to) { return ::rename(from, to); },
    .recv = [](int fd, void* buf, size_t count, int flags) { return ::recv(fd, buf, count, flags); },
    .getsockopt = [](int fd, int level, int name, void* value, socklen_t* len) {
        return ::getsockopt(fd, level, name, value, len);
    },
    .lstat = [](const char* path, struct stat* st) { return ::lstat(path, st); },
    .getrlimit = [](int resource, rlimit* limit) { return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit); },
    .setrlimit = [](int resource, const rlimit* limit) {
        // glibc declares getrlimit and setrlimit with its own resource enum type under C++, while
        // the table passes a plain int such as RLIMIT_NOFILE. The cast bridges the two without
        // changing the value, and the getrlimit entry above does the same.
        return ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
    },
    .access = [](const char* path, int mode) { return ::access(path, mode); },
    .fsync = [](int fd) { return ::fsync(fd); },
    .socketpair = [](int domain, int type, int protocol, int fds[2]) { return ::socketpair(domain, type, protocol, fds); },
    .sendmsg = [](int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); },
    .recvmsg = [](int fd, msghdr* msg, int flags) { return ::recvmsg(fd, msg, flags); },
    .setsockopt = [](int fd, int level, int name, const void* value, socklen_t len) {
        return ::setsockopt(fd, level, name, value, len);
    },
};

// One record per thread, so a failure on one thread never overwrites what another thread is about
// to report. It stays {nullptr, 0} until that thread's first recordFailure.
thread_local SysFailure tLastFailure;

} // namespace

// Hands out the one shared table by reference. This is what lets ScopedSyscall and FailNth
// overwrite an entry in place, so that every later call on every thread goes through the
// replacement.
Syscalls& sys() { return gSyscalls; }

// Answers a copy of the calling thread's record. Its `call` is the pointer that was given to
// recordFailure, not a copy of the text, so that text must outlive any reader of the record.
SysFailure lastSysFailure() { return tLastFailure; }

uint32_t recordFailure(const char* call, int err)
{
    // The raw errno is kept before mapping because the mapping loses detail: EPERM, EACCES, EISDIR
    // and EROFS all become ERROR_ACCESS_DENIED.
    tLastFailure = SysFailure{call, err};
    // Maps with the general table, not the pipe rows. It sets this thread's last error and answers
    // the same number, so a failing call site can return recordFailure's result directly.
    return setLastErrorFromErrno(err);
}

} // namespace platform
