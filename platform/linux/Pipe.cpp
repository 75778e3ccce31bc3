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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 256;   // as many waiting clients as the pipe had instances
constexpr uint32_t kBusyRetryMs = 250;   // how long a full backlog is tried again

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

bool pipeSocketPath(std::u16string_view name, std::string& out, const std::string& folder)
{
    size_t cut = name.rfind(u'\\');
    std::u16string_view last = cut == std::u16string_view::npos ? name : name.substr(cut + 1);
    std::string file = narrow(last);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        setLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string dir = folder.empty() ? servingRuntimeDir() : folder;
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

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept : fd_(other.fd_), peer_(other.peer_)
{
    other.fd_ = -1;
    other.peer_ = PeerCredentials{};
}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        peer_ = other.peer_;
        other.fd_ = -1;
        other.peer_ = PeerCredentials{};
    }
    return *this;
}

bool PipeConnection::makePair(PipeConnection& keep, PipeConnection& give)
{
    keep.close();
    give.close();
    int fds[2];
    if (sys().socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        pipeFailure("socketpair", errno);
        return false;
    }
    keep.fd_ = fds[0];
    give.fd_ = fds[1];
    // Both ends carry the credentials of the process that made the pair.
    readPeer(keep.fd_, keep.peer_);
    give.peer_ = keep.peer_;
    return true;
}

bool PipeConnection::tryReadMessage(void* buffer, size_t capacity, size_t& received, PipeConnection* handedOver)
{
    received = 0;
    if (fd_ < 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    static char kSpare;
    iovec iov{capacity ? buffer : &kSpare, capacity};
    // Room for one descriptor: the kernel closes whatever more a sender
    // attached (MSG_CTRUNC), so nobody can fill this process with them.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC answers the message's real length, so a longer one is seen
    // (and dropped whole) rather than read in part.
    ssize_t n = retryOnEintr([&] { return sys().recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            setLastError(ERROR_IO_PENDING);
            return false;
        }
        const int err = errno;
        recordFailure("recvmsg", err);
        // A peer that closed with our messages unread resets the connection.
        setLastError(err == ECONNRESET || err == ENOTCONN || err == EPIPE ? ERROR_BROKEN_PIPE : pipeErrorFromErrno(err));
        return false;
    }
    int passed = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (passed < 0)
                passed = fd;
            else
                closeDescriptor(fd);
        }
    }
    if (passed >= 0) {
        // Only a connected message socket will do as an endpoint (a
        // listening one names its maker as its peer, but carries nothing).
        int type = 0, listening = 1;
        socklen_t len = sizeof type, len2 = sizeof listening;
        PeerCredentials peer;
        if (handedOver && sys().getsockopt(passed, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
            type == SOCK_SEQPACKET && sys().getsockopt(passed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len2) == 0 &&
            listening == 0 && readPeer(passed, peer) && peer.pid != 0) {
            handedOver->close();
            handedOver->fd_ = passed;
            handedOver->peer_ = peer;   // every transfer on it is made without waiting
        } else {
            closeDescriptor(passed);
        }
    }
    if (n == 0 && msg.msg_controllen == 0) {
        // A hang-up carries no credentials; a message, even an empty one, does
        // when the reader asked for them. Without that, 0 bytes from a peer
        // that is still there is an empty message.
        int ready = pollUntil(fd_, POLLRDHUP, Clock::now());
        if (ready > 0 && (ready & (POLLRDHUP | POLLHUP))) {
            setLastError(ERROR_BROKEN_PIPE);
            return false;
        }
    }
    if (static_cast<size_t>(n) > capacity) {
        setLastError(ERROR_MORE_DATA);
        return false;
    }
    received = static_cast<size_t>(n);
    return true;
}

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
    return tryReadMessage(buffer, capacity, received);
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
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A peer that does not read: nobody waits for it.
            recordFailure("send", errno);
            setLastError(ERROR_NO_DATA);
            return false;
        }
        pipeFailure("send", errno);
        return false;
    }
    return true;
}

void PipeConnection::close()
{
    if (fd_ < 0)
        return;
    closeDescriptor(fd_);
    fd_ = -1;
    peer_ = PeerCredentials{};
}

// ---- waiting on many ----

bool waitForPipes(std::span<Waitable* const> objects, uint32_t timeoutMs, std::vector<uint8_t>& ready)
{
    ready.assign(objects.size(), 0);
    std::vector<pollfd> fds(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        int fd = objects[i] ? objects[i]->waitDescriptor() : -1;
        if (fd < 0) {
            setLastError(objects[i] ? objects[i]->unusableReason() : ERROR_INVALID_PARAMETER);
            return false;
        }
        fds[i] = pollfd{fd, POLLIN | POLLRDHUP, 0};
    }
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : deadlineAfter(timeoutMs);
    for (;;) {
        int left = -1;
        if (!forever) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms <= 0 ? 0 : ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms);
        }
        int n = retryOnEintr([&] { return sys().poll(fds.data(), fds.size(), left); });
        if (n < 0) {
            recordFailure("poll", errno);
            return false;
        }
        bool any = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            const short r = fds[i].revents;
            if (r & POLLNVAL) {
                setLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            uint8_t flags = 0;
            if (r & (POLLRDHUP | POLLHUP | POLLERR))
                flags |= PIPE_HUNG_UP;
            if ((r & POLLIN) && objects[i]->consumeSignal())
                flags |= PIPE_READABLE;
            ready[i] = flags;
            any = any || flags != 0;
        }
        if (any || (!forever && Clock::now() >= deadline))
            return true;
    }
}

// ---- PipeListener ----

PipeListener::~PipeListener() { close(); }

bool PipeListener::create(std::u16string_view name, unsigned mode)
{
    close();
    const std::string dir = servingRuntimeDir();
    std::string path;
    if (!pipeSocketPath(name, path, dir))
        return false;
    // The service's folder is written by root alone; a user's own folder
    // by that user alone. Nobody else can then plant or replace a name here.
    if (!makeDirectories(dir, dir == runtimeDir() ? 0755 : 0700))
        return false;
    struct stat folder{};
    const bool privateFolder = sys().lstat(dir.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                               folder.st_uid == ::geteuid() && (folder.st_mode & 022) == 0;
    sockaddr_un addr;
    socketAddress(path, addr);

    // A file already there: a live listener keeps its name, a stale socket
    // (its owner died without removing it) is replaced below, and so is
    // anything else in a folder only this user may write (nobody else can
    // have put it there). The probe is a connection the live owner sees come
    // and go.
    struct stat st{};
    bool replace = false;
    if (sys().lstat(path.c_str(), &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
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
        } else if (!privateFolder || S_ISDIR(st.st_mode)) {
            setLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        replace = true;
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
    if (direct && replace)
        sys().unlink(path.c_str());   // what was found above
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
    out.close();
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
    return true;
}

// ---- the transact call ----

namespace {

// One try of the transact call on the socket at `path`.
bool callSocket(const std::string& path, const void* request, size_t length, void* reply, size_t capacity,
                size_t& received, const PipeOwner& owner, uint32_t replyLimitMs, const PipeConnection* handOver,
                int handOverFd)
{
    received = 0;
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
    // The sender's credentials come with every message: an empty reply
    // carries them, a hang-up does not.
    const int on = 1;
    if (sys().setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        pipeFailure("setsockopt", errno);
        return false;
    }

    // Non-blocking: a Unix socket connects at once or not at all (EAGAIN
    // when its backlog is full). A server that accepts everything at once
    // empties its backlog in moments, so a full one is tried again for a
    // short while before the pipe counts as busy.
    const auto busyUntil = deadlineAfter(kBusyRetryMs);
    for (uint32_t pause = 1;; pause = std::min<uint32_t>(pause * 2, 20)) {
        int rc = retryOnEintr(
            [&] { return sys().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
        if (rc == 0 || errno == EISCONN)
            break;
        if (errno != EAGAIN || Clock::now() >= busyUntil) {
            pipeFailure("connect", errno);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    PeerCredentials listener;
    if (!readPeer(fd, listener))
        return false;
    if (!owner.accepts(listener.uid)) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }

    static const char kNothing = 0;
    iovec iov{const_cast<void*>(length ? request : &kNothing), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (handOver) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &handOverFd, sizeof handOverFd);
    }
    ssize_t n = retryOnEintr([&] { return sys().sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (n < 0) {
        pipeFailure("sendmsg", errno);
        return false;
    }

    int ready = pollUntil(fd, POLLIN | POLLRDHUP, deadlineAfter(replyLimitMs));
    if (ready < 0)
        return false;
    if (ready == 0) {
        setLastError(ERROR_SEM_TIMEOUT);
        return false;
    }
    iovec in{capacity ? reply : const_cast<char*>(&kNothing), capacity};
    alignas(cmsghdr) char creds[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    msghdr back{};
    back.msg_iov = &in;
    back.msg_iovlen = 1;
    back.msg_control = creds;
    back.msg_controllen = sizeof creds;
    n = retryOnEintr([&] { return sys().recvmsg(fd, &back, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (n < 0) {
        pipeFailure("recvmsg", errno);
        return false;
    }
    bool message = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&back); c; c = CMSG_NXTHDR(&back, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS)
            message = true;
        else if (c->cmsg_type == SCM_RIGHTS) {
            // Nothing is ever handed to a client: whatever came goes.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                closeDescriptor(passed);
            }
        }
    }
    if (n == 0 && !message) {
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

} // namespace

bool callNamedPipe(std::u16string_view name, const void* request, size_t length, void* reply, size_t capacity,
                   size_t& received, const PipeOwner& owner, uint32_t replyLimitMs, const PipeConnection* handOver)
{
    received = 0;
    if (handOver && !handOver->valid()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    const int handOverFd = handOver ? handOver->fd_ : -1;
    // The service's folder first; then, when nobody listens there, the
    // user's own (a desktop controller of this user).
    std::string first, second;
    if (!pipeSocketPath(name, first, runtimeDir()))
        return false;
    const std::string userDir = userRuntimeDir();
    if (!userDir.empty() && userDir != runtimeDir() && !pipeSocketPath(name, second, userDir))
        second.clear();
    if (callSocket(first, request, length, reply, capacity, received, owner, replyLimitMs, handOver, handOverFd))
        return true;
    const uint32_t error = getLastError();
    const bool nobodyThere = error == ERROR_FILE_NOT_FOUND || lastSysFailure().err == ECONNREFUSED;
    if (second.empty() || !nobodyThere)
        return false;
    if (callSocket(second, request, length, reply, capacity, received, owner, replyLimitMs, handOver, handOverFd))
        return true;
    if (getLastError() == ERROR_FILE_NOT_FOUND)
        setLastError(error);   // the service's answer says more than the user folder's absence
    return false;
}

} // namespace platform
