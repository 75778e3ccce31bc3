// Every system call the layer makes goes through one replaceable table, so a
// test can make the Nth read, poll or connect fail with any errno (a station
// unplugged mid-transfer, a signal) without hardware and without sleeps.
// EINTR is retried in one place, retryOnEintr, used by every call site.
//
// Convention: every entry answers -1 and sets errno on failure, like the
// plain system call (clock_nanosleep, which answers its error, is adapted).
// Adding a call: a member here, its initializer in Syscalls.cpp.
#pragma once

#include <ifaddrs.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace platform {

struct Syscalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
    int (*eventfd)(unsigned initval, int flags);
    int (*timerfd_create)(int clockid, int flags);
    int (*timerfd_settime)(int fd, int flags, const itimerspec* value, itimerspec* old);
    int (*socket)(int domain, int type, int protocol);
    int (*connect)(int fd, const sockaddr* addr, socklen_t len);
    int (*getifaddrs)(ifaddrs** list);
    void (*freeifaddrs)(ifaddrs* list);
    int (*gethostname)(char* name, size_t len);
    ssize_t (*readlink)(const char* path, char* buf, size_t size);
    int (*mkdir)(const char* path, mode_t mode);
    int (*chmod)(const char* path, mode_t mode);
    int (*stat)(const char* path, struct stat* st);
    int (*clock_nanosleep)(clockid_t clock, int flags, const timespec* request, timespec* remain);
    // Station transports.
    int (*dup)(int fd);   // a close-on-exec duplicate (F_DUPFD_CLOEXEC)
    ssize_t (*send)(int fd, const void* buf, size_t count, int flags);
    int (*bind)(int fd, const sockaddr* addr, socklen_t len);
    int (*listen)(int fd, int backlog);
    int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    // Pipes.
    ssize_t (*recv)(int fd, void* buf, size_t count, int flags);
    int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
    int (*lstat)(const char* path, struct stat* st);
    // Process limits.
    int (*getrlimit)(int resource, rlimit* limit);
    int (*setrlimit)(int resource, const rlimit* limit);
    // Unit and rule files.
    int (*access)(const char* path, int mode);
    int (*fsync)(int fd);
    // Pipe endpoints handed between processes.
    int (*socketpair)(int domain, int type, int protocol, int fds[2]);
    ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags);
    ssize_t (*recvmsg)(int fd, msghdr* msg, int flags);
    int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
};

// The one table all layer code calls through. Replace entries only while no
// other thread uses the layer (tests do it before starting their threads).
Syscalls& sys();

// Runs `call` again for as long as it fails with EINTR. `call` is re-invoked
// from scratch, so a call with a time-out recomputes what is left.
template <typename Call>
auto retryOnEintr(Call&& call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// The last failed call of this thread and its errno, recorded before the
// errno is mapped onto the system's numbers.
struct SysFailure {
    const char* call = nullptr;
    int err = 0;
};
SysFailure lastSysFailure();

// Record that `call` failed with `err` and set the last error from it;
// answers the mapped number.
uint32_t recordFailure(const char* call, int err);

// ---- test helpers ----

namespace detail {

template <auto Entry>
using EntryType = std::remove_reference_t<decltype(std::declval<Syscalls&>().*Entry)>;

template <auto Entry, typename Fn>
struct Fault;

// Per-entry state of a FailNth; static because the table holds plain
// function pointers. Set up before the calls it affects, from one thread.
template <auto Entry, typename R, typename... Args>
struct Fault<Entry, R (*)(Args...)> {
    static_assert(!std::is_void_v<R>, "only calls that can fail can be made to fail");
    static inline R (*original)(Args...) = nullptr;
    static inline std::atomic<unsigned> calls{0};
    static inline unsigned first = 0;
    static inline unsigned times = 0;   // 0: every call from `first` on
    static inline int err = 0;

    static R call(Args... args)
    {
        unsigned n = calls.fetch_add(1) + 1;
        if (n >= first && (times == 0 || n - first < times)) {
            errno = err;
            return static_cast<R>(-1);
        }
        return original(args...);
    }
};

} // namespace detail

// Replaces one entry of the table for the life of the object.
template <auto Entry>
class ScopedSyscall {
public:
    using Fn = detail::EntryType<Entry>;
    explicit ScopedSyscall(Fn replacement) : saved_(sys().*Entry) { sys().*Entry = replacement; }
    ~ScopedSyscall() { sys().*Entry = saved_; }
    ScopedSyscall(const ScopedSyscall&) = delete;
    ScopedSyscall& operator=(const ScopedSyscall&) = delete;

private:
    Fn saved_;
};

// Makes the `nth` call (counting from 1) of one entry, and the `times - 1`
// calls after it, fail with `err`; times 0 fails every call from the nth on.
// One FailNth per entry at a time.
//   FailNth<&Syscalls::poll> fail(1, EINTR);
template <auto Entry>
class FailNth {
    using State = detail::Fault<Entry, detail::EntryType<Entry>>;

public:
    FailNth(unsigned nth, int err, unsigned times = 1)
    {
        assert(State::original == nullptr && "one FailNth per entry at a time");
        State::original = sys().*Entry;
        State::calls = 0;
        State::first = nth;
        State::times = times;
        State::err = err;
        sys().*Entry = &State::call;
    }
    ~FailNth()
    {
        sys().*Entry = State::original;
        State::original = nullptr;
    }
    FailNth(const FailNth&) = delete;
    FailNth& operator=(const FailNth&) = delete;

    // Calls of the entry seen so far, failed ones included.
    unsigned calls() const { return State::calls.load(); }
};

} // namespace platform
