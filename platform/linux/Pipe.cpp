// Named pipes on SOCK_SEQPACKET Unix sockets in the runtime directory.
#include "platform/Pipe.h"

#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 256;   // as many waiting clients as the pipe had instances

bool socketAddress(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

void closeDescriptor(int fd)
{
    // A close interrupted by a signal has still released the descriptor.
    if (fd >= 0)
        sys().close(fd);
}

uint32_t pipeFailure(const char* call, int err)
{
    recordFailure(call, err);
    uint32_t code = pipeErrorFromErrno(err);
    setLastError(code);
    return code;
}

// Polls one descriptor until one of `events` shows or the deadline passes.
// Answers the revents (0 on time-out), or -1 with the last error set.
int pollUntil(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        int n = retryOnEintr([&] { return sys().poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30))); });
        if (n < 0) {
            pipeFailure("poll", errno);
            return -1;
        }
        if (n > 0)
            return p.revents;
        if (Clock::now() >= deadline)
            return 0;
    }
}

// Pipe limits guard against a peer that is stuck; they do not pace the
// protocol, so the time factor of tests does not shorten them.
Clock::time_point deadlineAfter(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

bool readPeer(int fd, PeerCredentials& out)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (sys().getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        pipeFailure("getsockopt", errno);
        return false;
    }
    out.pid = static_cast<uint32_t>(cred.pid);
    out.uid = static_cast<uint32_t>(cred.uid);
    out.gid = static_cast<uint32_t>(cred.gid);
    return true;
}

} // namespace

uint32_t currentUid() { return static_cast<uint32_t>(::getuid()); }

PipeOwner PipeOwner::selfOrRoot() { return PipeOwner{currentUid(), true}; }

bool pipeSocketPath(std::u16string_view name, std::string& out)
{
    size_t cut = name.rfind(u'\\');
    std::u16string_view last = cut == std::u16string_view::npos ? name : name.substr(cut + 1);
    std::string file = narrow(last);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string dir = runtimeDir();
    std::string path = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + file;
    sockaddr_un addr;
    if (!socketAddress(path, addr)) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    out = std::move(path);
    return true;
}

// ---- PipeConnection ----

PipeConnection::~PipeConnection() { close(0); }

bool PipeConnection::readMessage(void* buffer, size_t capacity, size_t& received, uint32_t limitMs)
{
    received = 0;
    if (fd_ < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    int ready = pollUntil(fd_, POLLIN, deadlineAfter(limitMs));
    if (ready < 0)
        return false;
    if (ready == 0) {
        setLastError(ERROR_SEM_TIMEOUT);
        return false;
    }
    // MSG_TRUNC answers the message's real length, so a longer one is seen
    // (and dropped whole) rather than read in part.
    ssize_t n = retryOnEintr([&] { return sys().recv(fd_, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT); });
    if (n < 0) {
        pipeFailure("recv", errno);
        return false;
    }
    if (static_cast<size_t>(n) > capacity) {
        setLastError(ERROR_MORE_DATA);
        return false;
    }
    received = static_cast<size_t>(n);
    return true;
}

bool PipeConnection::writeMessage(const void* data, size_t length)
{
    if (fd_ < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    static const char kNothing = 0;
    ssize_t n = retryOnEintr(
        [&] { return sys().send(fd_, length ? data : &kNothing, length, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer's queue is full: give it the default time to make room.
        int ready = pollUntil(fd_, POLLOUT, deadlineAfter(PIPE_DEFAULT_TIMEOUT_MS));
        if (ready <= 0) {
            if (ready == 0)
                setLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        n = retryOnEintr(
            [&] { return sys().send(fd_, length ? data : &kNothing, length, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
    if (n < 0) {
        pipeFailure("send", errno);
        return false;
    }
    replied_ = true;
    return true;
}

void PipeConnection::close(uint32_t limitMs)
{
    if (fd_ < 0)
        return;
    if (replied_ && limitMs > 0) {
        // Until the client has closed (it read the reply) or the limit passed;
        // anything else it sends meanwhile is not read.
        auto deadline = deadlineAfter(limitMs);
        for (;;) {
            int ready = pollUntil(fd_, POLLRDHUP, deadline);
            if (ready != 0)
                break;   // closed, failed or out of time
            if (Clock::now() >= deadline)
                break;
        }
    }
    closeDescriptor(fd_);
    fd_ = -1;
    replied_ = false;
    peer_ = PeerCredentials{};
}

// ---- PipeListener ----

PipeListener::~PipeListener() { close(); }

bool PipeListener::create(std::u16string_view name, unsigned mode)
{
    close();
    std::string path;
    if (!pipeSocketPath(name, path))
        return false;
    const std::string dir = runtimeDir();
    // Shared by every user, as /tmp is.
    if (!makeDirectories(dir, 01777))
        return false;
    sockaddr_un addr;
    socketAddress(path, addr);

    // A file already there: a live listener keeps its name, a stale socket
    // (its owner died without removing it) is replaced below, anything else
    // is left alone. The probe is a connection the live owner sees come and go.
    struct stat st{};
    if (sys().lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            setLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        int probe = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0) {
            pipeFailure("socket", errno);
            return false;
        }
        int rc = retryOnEintr(
            [&] { return sys().connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
        bool live = rc == 0 || errno == EAGAIN || errno == EISCONN;
        closeDescriptor(probe);
        if (live) {
            setLastError(ERROR_PIPE_BUSY);
            return false;
        }
    }

    // Bind under a private name beside it, set the mode, listen, and rename
    // into place: no client ever meets the name with the wrong mode or
    // refusing connections.
    static std::atomic<unsigned> counter{0};
    std::string temp = dir + (dir.back() == '/' ? "" : "/") + ".kss-pipe-" + std::to_string(::getpid()) + '-' +
                       std::to_string(counter.fetch_add(1));
    sockaddr_un tempAddr;
    const bool direct = !socketAddress(temp, tempAddr);   // no room for the private name: bind in place
    const std::string& bindPath = direct ? path : temp;
    const sockaddr_un& bindAddr = direct ? addr : tempAddr;

    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pipeFailure("socket", errno);
        return false;
    }
    auto failWith = [&](const char* call, int err) {
        recordFailure(call, err);
        closeDescriptor(fd);
        sys().unlink(bindPath.c_str());
        return false;
    };
    if (direct)
        sys().unlink(path.c_str());   // the stale socket found above
    if (sys().bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr) != 0)
        return failWith("bind", errno);
    if (sys().chmod(bindPath.c_str(), static_cast<mode_t>(mode)) != 0)
        return failWith("chmod", errno);
    if (sys().listen(fd, kBacklog) != 0)
        return failWith("listen", errno);
    if (!direct && sys().rename(temp.c_str(), path.c_str()) != 0)
        return failWith("rename", errno);
    if (sys().lstat(path.c_str(), &st) != 0)
        return failWith("lstat", errno);

    fd_ = fd;
    path_ = path;
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool PipeListener::grantEveryoneAccess()
{
    if (fd_ < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (sys().chmod(path_.c_str(), 0666) != 0) {
        recordFailure("chmod", errno);
        return false;
    }
    return true;
}

void PipeListener::close()
{
    if (fd_ < 0)
        return;
    closeDescriptor(fd_);
    fd_ = -1;
    // Only the file this listener made: another process may have taken the
    // name since.
    struct stat st{};
    if (sys().lstat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev_ &&
        static_cast<uint64_t>(st.st_ino) == ino_ && sys().unlink(path_.c_str()) != 0)
        recordFailure("unlink", errno);
    path_.clear();
    dev_ = ino_ = 0;
}

bool PipeListener::accept(PipeConnection& out)
{
    out.close(0);
    if (fd_ < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    int fd = retryOnEintr([&] { return sys().accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            setLastError(ERROR_IO_PENDING);
            return false;
        }
        recordFailure("accept4", errno);
        return false;
    }
    PeerCredentials peer;
    if (!readPeer(fd, peer)) {
        closeDescriptor(fd);
        return false;
    }
    out.fd_ = fd;
    out.peer_ = peer;
    out.replied_ = false;
    return true;
}

// ---- who listens ----

bool pipeListenerUid(std::u16string_view name, uint32_t& uid)
{
    uid = 0xFFFFFFFFu;
    std::string path;
    if (!pipeSocketPath(name, path))
        return false;
    sockaddr_un addr;
    socketAddress(path, addr);
    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pipeFailure("socket", errno);
        return false;
    }
    int rc = retryOnEintr([&] { return sys().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    const int err = errno;
    bool listening = false;
    if (rc == 0 || err == EISCONN) {
        PeerCredentials listener;
        listening = true;
        if (readPeer(fd, listener))
            uid = listener.uid;
    } else if (err == EAGAIN) {
        listening = true;   // there, and busy
    } else {
        pipeFailure("connect", err);
    }
    closeDescriptor(fd);
    return listening;
}

// ---- the transact call ----

bool callNamedPipe(std::u16string_view name, const void* request, size_t length, void* reply, size_t capacity,
                   size_t& received, const PipeOwner& owner, uint32_t replyLimitMs)
{
    received = 0;
    std::string path;
    if (!pipeSocketPath(name, path))
        return false;
    sockaddr_un addr;
    socketAddress(path, addr);

    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        pipeFailure("socket", errno);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { closeDescriptor(fd); }
    } closer{fd};

    // Non-blocking: a Unix socket connects at once or not at all (EAGAIN
    // when its backlog is full), so nothing here waits for the pipe.
    int rc = retryOnEintr([&] { return sys().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    if (rc != 0 && errno != EISCONN) {
        pipeFailure("connect", errno);
        return false;
    }
    PeerCredentials listener;
    if (!readPeer(fd, listener))
        return false;
    if (!owner.accepts(listener.uid)) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }

    static const char kNothing = 0;
    ssize_t n = retryOnEintr(
        [&] { return sys().send(fd, length ? request : &kNothing, length, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0) {
        pipeFailure("send", errno);
        return false;
    }

    int ready = pollUntil(fd, POLLIN | POLLRDHUP, deadlineAfter(replyLimitMs));
    if (ready < 0)
        return false;
    if (ready == 0) {
        setLastError(ERROR_SEM_TIMEOUT);
        return false;
    }
    // A server that wrote a reply waits for us to close, so a hang-up seen
    // together with a 0-byte read means it closed without replying.
    const bool hungUp = (ready & (POLLRDHUP | POLLHUP)) != 0;
    n = retryOnEintr([&] { return sys().recv(fd, reply, capacity, MSG_TRUNC | MSG_DONTWAIT); });
    if (n < 0) {
        pipeFailure("recv", errno);
        return false;
    }
    if (n == 0 && hungUp) {
        setLastError(ERROR_PIPE_NOT_CONNECTED);
        return false;
    }
    if (static_cast<size_t>(n) > capacity) {
        setLastError(ERROR_MORE_DATA);
        return false;
    }
    received = static_cast<size_t>(n);
    return true;
}

} // namespace platform
