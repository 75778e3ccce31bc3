// Station devices on Linux: a hidraw character device, or one connection to
// a simulated station (its SOCK_SEQPACKET socket, or its TCP port on
// 127.0.0.1 named in a file); and their listening side for the virtual
// station. Every call goes through the syscall table.
#include "platform/StationDevice.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/StationPort.h"
#include "platform/linux/Syscalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

namespace platform {

namespace {

constexpr uint32_t kReportBytes = STATION_TRANSFER_BYTES - 1;   // a hidraw report, without its number

// Sets the last error and answers it, so every exit reports alike.
uint32_t answer(uint32_t code)
{
    setLastError(code);
    return code;
}

void closeDescriptor(int fd)
{
    // No retry after EINTR: the descriptor is gone either way on Linux.
    if (fd >= 0 && sys().close(fd) != 0)
        recordFailure("close", errno);
}

// A failed read or write. hidraw answers EIO once its device has been
// unplugged, so there EIO means the station went away.
uint32_t transferFailure(const char* call, int err, bool socket)
{
    uint32_t code = recordFailure(call, err);
    if (!socket && err == EIO)
        code = ERROR_DEVICE_NOT_CONNECTED;
    return answer(code);
}

bool socketAddress(const std::string& path, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool badPath(const std::string& path) { return path.empty() || path.find('\0') != std::string::npos; }

// One non-blocking read of a transfer. 0 with `bytes` set, ERROR_IO_PENDING
// when nothing has arrived, or the error. A socket packet is the whole
// transfer; a hidraw report gets the report number 0 in front.
uint32_t readTransfer(int fd, bool socket, uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    uint8_t* into = socket ? buffer : buffer + 1;
    size_t room = socket ? STATION_TRANSFER_BYTES : kReportBytes;
    ssize_t n = retryOnEintr([&] { return sys().read(fd, into, room); });
    if (n > 0) {
        if (!socket)
            buffer[0] = 0;
        bytes = static_cast<uint32_t>(n) + (socket ? 0 : 1);
        return ERROR_SUCCESS;
    }
    if (n == 0) {
        // End of file: the station closed the connection (a zero-length
        // packet reads the same and is taken the same way).
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return ERROR_IO_PENDING;
    return transferFailure("read", errno, socket);
}

// Milliseconds left until `deadline` for poll(): -1 forever, rounded up so a
// wait never ends early.
int remainingMs(bool forever, std::chrono::steady_clock::time_point deadline)
{
    if (forever)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A transfer cut from a TCP stream: reads what has arrived into `partial`
// until 65 bytes are there. 0 with the transfer in `buffer`,
// ERROR_IO_PENDING while it is not whole, or the error.
uint32_t readStreamTransfer(int fd, uint8_t* partial, uint32_t& partialBytes, uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    for (;;) {
        ssize_t n = retryOnEintr(
            [&] { return sys().read(fd, partial + partialBytes, STATION_TRANSFER_BYTES - partialBytes); });
        if (n > 0) {
            partialBytes += static_cast<uint32_t>(n);
            if (partialBytes < STATION_TRANSFER_BYTES)
                continue;
            std::memcpy(buffer, partial, STATION_TRANSFER_BYTES);
            bytes = STATION_TRANSFER_BYTES;
            partialBytes = 0;
            return ERROR_SUCCESS;
        }
        if (n == 0)
            return ERROR_DEVICE_NOT_CONNECTED;   // the station closed the connection
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ERROR_IO_PENDING;
        return transferFailure("read", errno, true);
    }
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Small transfers go out at once rather than waiting to be joined.
void noDelay(int fd)
{
    int one = 1;
    if (sys().setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        recordFailure("setsockopt", errno);
}

// Connects to a TCP station on 127.0.0.1. 0 with `out` the connection, else
// the error: a port nobody listens on is a station that went away and left
// its file behind, so "not found", as for a socket file.
uint32_t connectTcp(uint16_t port, int& out)
{
    out = -1;
    int fd = sys().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return recordFailure("socket", errno);
    const sockaddr_in addr = loopback(port);
    int rc = retryOnEintr([&] { return sys().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS || err == EALREADY) {
        // On loopback the answer comes at once; the limit only guards
        // against a machine in trouble.
        pollfd p{fd, POLLOUT, 0};
        int n = retryOnEintr([&] { return sys().poll(&p, 1, 5000); });
        socklen_t len = sizeof err;
        if (n < 0)
            err = errno;
        else if (n == 0)
            err = ETIMEDOUT;
        else if (sys().getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
    }
    if (err != 0 && err != EISCONN) {
        uint32_t code = recordFailure("connect", err);
        closeDescriptor(fd);
        return err == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : code;
    }
    noDelay(fd);
    out = fd;
    return ERROR_SUCCESS;
}

} // namespace

uint32_t readStationPortFile(const std::string& path, uint16_t& port)
{
    int fd = retryOnEintr([&] { return sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0); });
    if (fd < 0)
        return recordFailure("open", errno);
    char text[16];
    ssize_t n = retryOnEintr([&] { return sys().read(fd, text, sizeof text); });
    const int err = errno;
    closeDescriptor(fd);
    if (n < 0)
        return recordFailure("read", err);
    size_t length = static_cast<size_t>(n);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text, text + length, value);
    if (length == 0 || ec != std::errc() || end != text + length || value == 0 || value > 65535)
        return ERROR_INVALID_DATA;
    port = static_cast<uint16_t>(value);
    return ERROR_SUCCESS;
}

StationTransport defaultStationTransport() { return StationTransport::Socket; }

bool isSimulatedStationPath(const std::string& path)
{
    std::string dir = stationDir();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty() || badPath(path))
        return false;
    std::string prefix = dir == "/" ? dir : dir + '/';
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string_view name = std::string_view(path).substr(prefix.size());
    return name.find('/') == std::string_view::npos && name != "." && name != "..";
}

// ---- StationDevice ----

// Linux needs nothing beyond the descriptor.
struct StationDevice::Io {};

StationDevice::StationDevice() = default;

// poll() tells readiness as it is: every wake is a real one.
bool StationDevice::consumeSignal() { return true; }

StationDevice::~StationDevice() { close(); }

uint32_t StationDevice::open(const std::string& path, Access access, const StationDevice* sibling)
{
    close();
    if (badPath(path))
        return answer(ERROR_INVALID_NAME);

    if (!isSimulatedStationPath(path)) {
        // A hidraw device: each handle opens it for its own direction.
        int flags = (access == Access::Write ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
        int fd = retryOnEintr([&] { return sys().open(path.c_str(), flags, 0); });
        if (fd < 0)
            return answer(recordFailure("open", errno));
        fd_ = fd;
        return answer(ERROR_SUCCESS);
    }

    if (sibling) {
        // The second handle of a simulated station is the same connection:
        // a station serves one connection at a time. Reads and writes of
        // one connection need no descriptor each, so it borrows the first's.
        if (sibling == this || !sibling->socket_ || sibling->fd_ < 0 || sibling->sibling_)
            return answer(ERROR_INVALID_HANDLE);
        sibling_ = sibling;
        socket_ = true;
        stream_ = sibling->stream_;
        return answer(ERROR_SUCCESS);
    }

    // A regular file names a TCP station by its port.
    struct stat st{};
    if (sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        uint16_t port = 0;
        if (uint32_t code = readStationPortFile(path, port))
            return answer(code);
        int fd = -1;
        if (uint32_t code = connectTcp(port, fd))
            return answer(code);
        fd_ = fd;
        socket_ = true;
        stream_ = true;
        return answer(ERROR_SUCCESS);
    }

    sockaddr_un addr;
    if (!socketAddress(path, addr))
        return answer(ERROR_FILENAME_EXCED_RANGE);
    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer(recordFailure("socket", errno));
    int rc = retryOnEintr([&] { return sys().connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    // A connect interrupted after it took effect reports EISCONN when retried.
    if (rc != 0 && errno != EISCONN) {
        int err = errno;
        uint32_t code = recordFailure("connect", err);
        if (err == ECONNREFUSED) {
            // A socket file nobody listens on is a station that went away
            // and left its file behind: to the worker the same as a device
            // path that no longer exists, so "not found" (the open then
            // ends the worker for good, as for an unplugged device).
            code = ERROR_FILE_NOT_FOUND;
        } else if (err == EAGAIN) {
            // The station's queue of waiting connections is full: it exists
            // but cannot take this one now.
            code = ERROR_NOT_READY;
        }
        closeDescriptor(fd);
        return answer(code);
    }
    fd_ = fd;
    socket_ = true;
    return answer(ERROR_SUCCESS);
}

void StationDevice::close()
{
    closeDescriptor(fd_);   // a borrowed descriptor stays with its owner
    fd_ = -1;
    sibling_ = nullptr;
    socket_ = false;
    stream_ = false;
    partialBytes_ = 0;
    readPending_ = false;
    readCancelled_ = false;
    readDone_ = false;
    doneBytes_ = 0;
}

uint32_t StationDevice::startRead(uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    if (fd() < 0)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer)
        return answer(ERROR_INVALID_PARAMETER);
    readPending_ = false;
    readCancelled_ = false;
    readDone_ = false;
    uint32_t code = stream_ ? readStreamTransfer(fd(), partial_, partialBytes_, buffer, bytes)
                            : readTransfer(fd(), socket_, buffer, bytes);
    if (code == ERROR_IO_PENDING) {
        readPending_ = true;
    } else if (code == ERROR_SUCCESS) {
        // The worker fetches the result of a read that completed at once
        // as it does for one it waited for.
        readDone_ = true;
        doneBytes_ = bytes;
        std::memcpy(done_, buffer, bytes);
    }
    return answer(code);
}

uint32_t StationDevice::finishRead(uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    if (fd() < 0)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer)
        return answer(ERROR_INVALID_PARAMETER);
    if (readDone_) {
        readDone_ = false;
        bytes = doneBytes_;
        std::memcpy(buffer, done_, bytes);
        return answer(ERROR_SUCCESS);
    }
    if (!readPending_) {
        bool cancelled = readCancelled_;
        readCancelled_ = false;
        return answer(cancelled ? ERROR_OPERATION_ABORTED : ERROR_INVALID_PARAMETER);
    }
    for (;;) {
        uint32_t code = stream_ ? readStreamTransfer(fd(), partial_, partialBytes_, buffer, bytes)
                                : readTransfer(fd(), socket_, buffer, bytes);
        if (code != ERROR_IO_PENDING) {
            readPending_ = false;
            return answer(code);
        }
        // Called once the read object was signalled, so this rarely waits;
        // hang-up and error wake it too and the next read reports them.
        pollfd p{fd(), POLLIN, 0};
        int n = retryOnEintr([&] { return sys().poll(&p, 1, -1); });
        if (n < 0) {
            readPending_ = false;
            return answer(recordFailure("poll", errno));
        }
        if (p.revents & POLLNVAL) {
            readPending_ = false;
            return answer(ERROR_INVALID_HANDLE);
        }
    }
}

void StationDevice::cancelIo()
{
    if (readPending_)
        readCancelled_ = true;
    readPending_ = false;
}

uint32_t StationDevice::write(const uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t& written)
{
    written = 0;
    if (fd() < 0)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer || length == 0)
        return answer(ERROR_INVALID_PARAMETER);

    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + scaledDelay(timeoutMs);
    for (;;) {
        // A station that went away must not raise SIGPIPE in the process.
        ssize_t n = socket_ ? retryOnEintr([&] {
            return sys().send(fd(), buffer + written, length - written, MSG_NOSIGNAL);
        })
                            : retryOnEintr([&] { return sys().write(fd(), buffer, length); });
        if (n >= 0) {
            written += static_cast<uint32_t>(n);
            // On a stream the rest of a transfer follows; elsewhere a short
            // count is the caller's to judge.
            if (!stream_ || written >= length)
                return answer(ERROR_SUCCESS);
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return transferFailure(socket_ ? "send" : "write", errno, socket_);
        if (!forever && Clock::now() >= deadline)
            return answer(WAIT_TIMEOUT);
        pollfd p{fd(), POLLOUT, 0};
        int ready = retryOnEintr([&] { return sys().poll(&p, 1, remainingMs(forever, deadline)); });
        if (ready < 0)
            return answer(recordFailure("poll", errno));
        if (ready > 0 && (p.revents & POLLNVAL))
            return answer(ERROR_INVALID_HANDLE);
        // Writable, hung up or failed: the next write tells which.
    }
}

// ---- StationListener ----

StationListener::StationListener() = default;
StationListener::~StationListener() { close(); }

namespace {

// Whether a TCP station's file names a port someone listens on. The probe
// is a connection that the live station sees come and go.
bool tcpStationAlive(const std::string& path)
{
    uint16_t port = 0;
    int fd = -1;
    if (readStationPortFile(path, port) != ERROR_SUCCESS || connectTcp(port, fd) != ERROR_SUCCESS)
        return false;
    closeDescriptor(fd);
    return true;
}

std::string privateNameBeside(const std::string& path, const char* kind)
{
    static std::atomic<unsigned> counter{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    return (dir == "/" ? dir : dir + '/') + kind + std::to_string(::getpid()) + '-' +
           std::to_string(counter.fetch_add(1));
}

} // namespace

uint32_t StationListener::listen(const std::string& path, StationTransport transport)
{
    close();
    if (badPath(path))
        return answer(ERROR_INVALID_NAME);
    if (transport == StationTransport::Tcp)
        return listenTcp(path);
    sockaddr_un addr;
    if (!socketAddress(path, addr))
        return answer(ERROR_FILENAME_EXCED_RANGE);

    // A file already there: a live station keeps its name, a stale one (its
    // station died without removing it) is replaced below. The probe is a
    // connection that the live station sees come and go.
    struct stat st{};
    if (sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && tcpStationAlive(path))
        return answer(ERROR_ALREADY_EXISTS);
    if (sys().stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        int probe = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (probe < 0)
            return answer(recordFailure("socket", errno));
        int rc = retryOnEintr([&] { return sys().connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
        bool live = rc == 0 || errno == EAGAIN || errno == EISCONN;
        closeDescriptor(probe);
        if (live)
            return answer(ERROR_ALREADY_EXISTS);
    }

    // Bind under a private name beside it and rename into place once it
    // listens: a watcher of the directory never meets a socket that refuses.
    std::string temp = privateNameBeside(path, ".kss-bind-");
    sockaddr_un tempAddr;
    const bool direct = !socketAddress(temp, tempAddr);   // no room for the private name: bind in place
    const std::string& bindPath = direct ? path : temp;
    const sockaddr_un& bindAddr = direct ? addr : tempAddr;

    int fd = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer(recordFailure("socket", errno));
    auto failWith = [&](const char* call, int err) {
        uint32_t code = recordFailure(call, err);
        closeDescriptor(fd);
        sys().unlink(bindPath.c_str());
        return answer(code);
    };
    sys().unlink(bindPath.c_str());   // a stale file in the way of bind
    if (sys().bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr) != 0)
        return failWith("bind", errno);
    if (sys().listen(fd, 4) != 0)
        return failWith("listen", errno);
    if (!direct && sys().rename(temp.c_str(), path.c_str()) != 0)
        return failWith("rename", errno);
    if (sys().stat(path.c_str(), &st) != 0)
        return failWith("stat", errno);

    fd_ = fd;
    tcp_ = false;
    path_ = path;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    return answer(ERROR_SUCCESS);
}

uint32_t StationListener::listenTcp(const std::string& path)
{
    // A live station keeps its name, whichever transport it serves.
    struct stat st{};
    if (sys().stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && tcpStationAlive(path))
            return answer(ERROR_ALREADY_EXISTS);
        sockaddr_un addr;
        if (S_ISSOCK(st.st_mode) && socketAddress(path, addr)) {
            int probe = sys().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (probe >= 0) {
                int rc = retryOnEintr(
                    [&] { return sys().connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
                bool live = rc == 0 || errno == EAGAIN || errno == EISCONN;
                closeDescriptor(probe);
                if (live)
                    return answer(ERROR_ALREADY_EXISTS);
            }
        }
    }

    int fd = sys().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer(recordFailure("socket", errno));
    const std::string temp = privateNameBeside(path, ".kss-port-");
    auto failWith = [&](const char* call, int err) {
        uint32_t code = recordFailure(call, err);
        closeDescriptor(fd);
        sys().unlink(temp.c_str());
        return answer(code);
    };
    sockaddr_in addr = loopback(0);   // any free port
    if (sys().bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return failWith("bind", errno);
    if (sys().listen(fd, 4) != 0)
        return failWith("listen", errno);
    socklen_t len = sizeof addr;
    if (sys().getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return failWith("getsockname", errno);

    // The port file is written under a private name and renamed into place
    // once the port listens: a watcher never reads half a number.
    const std::string port = std::to_string(ntohs(addr.sin_port));
    int file = retryOnEintr(
        [&] { return sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); });
    if (file < 0)
        return failWith("open", errno);
    ssize_t n = retryOnEintr([&] { return sys().write(file, port.data(), port.size()); });
    const int writeErr = errno;
    closeDescriptor(file);
    if (n != static_cast<ssize_t>(port.size()))
        return failWith("write", n < 0 ? writeErr : EIO);
    if (sys().rename(temp.c_str(), path.c_str()) != 0)
        return failWith("rename", errno);
    if (sys().stat(path.c_str(), &st) != 0) {
        uint32_t code = recordFailure("stat", errno);
        closeDescriptor(fd);
        return answer(code);
    }
    fd_ = fd;
    tcp_ = true;
    path_ = path;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    return answer(ERROR_SUCCESS);
}

uint32_t StationListener::accept(StationDevice& connection)
{
    if (fd_ < 0)
        return answer(ERROR_INVALID_HANDLE);
    int fd = retryOnEintr([&] { return sys().accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return answer(ERROR_IO_PENDING);
        return answer(recordFailure("accept4", errno));
    }
    connection.close();
    if (tcp_)
        noDelay(fd);
    connection.fd_ = fd;
    connection.socket_ = true;
    connection.stream_ = tcp_;
    return answer(ERROR_SUCCESS);
}

void StationListener::close()
{
    if (fd_ < 0)
        return;
    closeDescriptor(fd_);
    fd_ = -1;
    // Only the file this listener made: another station may have taken the
    // name since.
    struct stat st{};
    if (sys().stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_ &&
        static_cast<uint64_t>(st.st_ino) == inode_ && sys().unlink(path_.c_str()) != 0)
        recordFailure("unlink", errno);
    path_.clear();
    tcp_ = false;
    device_ = inode_ = 0;
}

} // namespace platform
