// Station devices on Windows: a HID device opened for overlapped I/O
// (ReadFile and WriteFile with an event each, CancelIo), or one TCP
// connection to a simulated station whose file in the station directory
// holds its port on 127.0.0.1; and the listening side of that transport for
// the virtual station. A socket's readiness reaches the waits through
// WSAEventSelect on an event of the device's own.
#include "platform/StationDevice.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

using win32::handleToInt;
using win32::intToHandle;

uint32_t answer(uint32_t code)
{
    SetLastError(code);
    return code;
}

// Winsock is started once, for the life of the process.
bool winsockReady()
{
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

// Socket errors are the system's numbers already; a few mean what the rest
// of the system calls them.
uint32_t socketFailure(const char* call, int error)
{
    win32::recordFailure(call, static_cast<uint32_t>(error));
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAESHUTDOWN:
    case WSAENOTCONN:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return static_cast<uint32_t>(error);
    }
}

std::wstring wide(const std::string& text) { return win32::wideFromUtf8(text); }

// The port a TCP station's file holds: decimal digits, perhaps a line end.
uint32_t readPortFile(const std::string& path, uint16_t& port)
{
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win32::recordFailure("CreateFile");
    char text[16];
    DWORD n = 0;
    const BOOL ok = ReadFile(h, text, sizeof text, &n, nullptr);
    const uint32_t error = ok ? 0 : GetLastError();
    CloseHandle(h);
    if (!ok)
        return win32::recordFailure("ReadFile", error);
    size_t length = n;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text, text + length, value);
    if (length == 0 || ec != std::errc() || end != text + length || value == 0 || value > 65535)
        return ERROR_INVALID_DATA;
    port = static_cast<uint16_t>(value);
    return ERROR_SUCCESS;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void noDelay(SOCKET s)
{
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Connects to a TCP station; a port nobody listens on is a station that
// went away and left its file behind: "not found".
uint32_t connectTcp(uint16_t port, SOCKET& out)
{
    out = INVALID_SOCKET;
    if (!winsockReady())
        return win32::recordFailure("WSAStartup", ERROR_NOT_READY);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return socketFailure("socket", WSAGetLastError());
    const sockaddr_in addr = loopback(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = WSAGetLastError();
        closesocket(s);
        socketFailure("connect", error);
        return error == WSAECONNREFUSED ? ERROR_FILE_NOT_FOUND : static_cast<uint32_t>(error);
    }
    noDelay(s);
    out = s;
    return ERROR_SUCCESS;
}

// A connected socket shared by a station's write and read handles; closed
// when the last of them goes.
struct SharedSocket {
    explicit SharedSocket(SOCKET s) : socket(s) {}
    ~SharedSocket()
    {
        if (socket != INVALID_SOCKET)
            closesocket(socket);
    }
    SOCKET socket;
};

// A file's identity, so a listener removes only the file it made.
bool fileIdentity(const std::string& path, uint64_t& volume, uint64_t& index)
{
    HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok)
        return false;
    volume = info.dwVolumeSerialNumber;
    index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

bool badPath(const std::string& path) { return path.empty() || path.find('\0') != std::string::npos; }

bool separator(char c) { return c == '\\' || c == '/'; }

} // namespace

// Everything a device needs beyond its wait handle.
struct StationDevice::Io {
    // A simulated station.
    std::shared_ptr<SharedSocket> socket;
    HANDLE socketEvent = nullptr;       // WSAEventSelect's, for reads and hang-ups; fd_ is this one
    // The station closed its end. Winsock tells it once: from then on the
    // event is kept set, so every wait wakes and the read reports it.
    bool peerClosed = false;
    // A HID device.
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;         // the overlapped read's; fd_ is this one
    HANDLE writeEvent = nullptr;
    OVERLAPPED readOv{};
    uint8_t readBuffer[STATION_TRANSFER_BYTES];   // the overlapped read's own; copied out when it ends

    ~Io()
    {
        if (file != INVALID_HANDLE_VALUE) {
            CancelIo(file);
            DWORD n = 0;
            if (readEvent)
                GetOverlappedResult(file, &readOv, &n, TRUE);   // the read must end before its buffer goes
            CloseHandle(file);
        }
        if (socketEvent)
            WSACloseEvent(socketEvent);
        if (readEvent)
            CloseHandle(readEvent);
        if (writeEvent)
            CloseHandle(writeEvent);
    }
};

StationTransport defaultStationTransport() { return StationTransport::Tcp; }

bool isSimulatedStationPath(const std::string& path)
{
    std::string dir = stationDir();
    while (dir.size() > 1 && separator(dir.back()))
        dir.pop_back();
    if (dir.empty() || badPath(path) || path.size() <= dir.size() + 1)
        return false;
    if (path.compare(0, dir.size(), dir) != 0 || !separator(path[dir.size()]))
        return false;
    const std::string name = path.substr(dir.size() + 1);
    return name.find_first_of("\\/") == std::string::npos && name != "." && name != "..";
}

// ---- StationDevice ----

StationDevice::StationDevice() = default;
StationDevice::~StationDevice() { close(); }

uint32_t StationDevice::open(const std::string& path, Access access, const StationDevice* sibling)
{
    close();
    if (badPath(path))
        return answer(ERROR_INVALID_NAME);
    auto io = std::make_unique<Io>();

    if (!isSimulatedStationPath(path)) {
        // A HID device: each handle opens it for its own direction.
        io->file = CreateFileW(wide(path).c_str(), access == Access::Write ? GENERIC_WRITE : GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                               nullptr);
        if (io->file == INVALID_HANDLE_VALUE)
            return answer(win32::recordFailure("CreateFile"));
        io->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        io->writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!io->readEvent || !io->writeEvent)
            return answer(win32::recordFailure("CreateEvent"));
        fd_ = handleToInt(io->readEvent);
        io_ = std::move(io);
        return answer(ERROR_SUCCESS);
    }

    if (sibling) {
        // The second handle of a simulated station is the same connection.
        if (!sibling->socket_ || !sibling->io_ || !sibling->io_->socket)
            return answer(ERROR_INVALID_HANDLE);
        io->socket = sibling->io_->socket;
    } else {
        uint16_t port = 0;
        if (uint32_t code = readPortFile(path, port))
            return answer(code);
        SOCKET s = INVALID_SOCKET;
        if (uint32_t code = connectTcp(port, s))
            return answer(code);
        io->socket = std::make_shared<SharedSocket>(s);
    }
    // The handle opened last gets the socket's readiness (one event per
    // socket): the read handle, which is the one waited on.
    io->socketEvent = WSACreateEvent();
    if (io->socketEvent == WSA_INVALID_EVENT) {
        io->socketEvent = nullptr;
        return answer(socketFailure("WSACreateEvent", WSAGetLastError()));
    }
    if (WSAEventSelect(io->socket->socket, io->socketEvent, FD_READ | FD_CLOSE) != 0)
        return answer(socketFailure("WSAEventSelect", WSAGetLastError()));
    fd_ = handleToInt(io->socketEvent);
    socket_ = true;
    stream_ = true;
    io_ = std::move(io);
    return answer(ERROR_SUCCESS);
}

void StationDevice::close()
{
    io_.reset();
    fd_ = -1;
    socket_ = false;
    stream_ = false;
    partialBytes_ = 0;
    readPending_ = false;
    readCancelled_ = false;
    readDone_ = false;
    doneBytes_ = 0;
}

namespace {

// Takes what Winsock recorded for the socket, clearing its event: data
// that arrives later sets it again (each recv re-enables the notice). A
// close is remembered and keeps the event set.
void takeNetworkEvents(StationDevice::Io& io)
{
    WSANETWORKEVENTS seen{};
    if (WSAEnumNetworkEvents(io.socket->socket, io.socketEvent, &seen) == 0 && (seen.lNetworkEvents & FD_CLOSE))
        io.peerClosed = true;
    if (io.peerClosed)
        SetEvent(io.socketEvent);
}

// A transfer cut from the stream, as on every platform: what has arrived
// goes into `partial` until 65 bytes are there.
uint32_t readStreamTransfer(StationDevice::Io& io, uint8_t* partial, uint32_t& partialBytes, uint8_t* buffer,
                            uint32_t& bytes)
{
    bytes = 0;
    takeNetworkEvents(io);
    const SOCKET s = io.socket->socket;
    for (;;) {
        const int n = recv(s, reinterpret_cast<char*>(partial + partialBytes),
                           static_cast<int>(STATION_TRANSFER_BYTES - partialBytes), 0);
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
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return ERROR_IO_PENDING;
        return socketFailure("recv", error);
    }
}

} // namespace

uint32_t StationDevice::startRead(uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    if (fd_ < 0 || !io_)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer)
        return answer(ERROR_INVALID_PARAMETER);
    readPending_ = false;
    readCancelled_ = false;
    readDone_ = false;
    uint32_t code = 0;
    if (socket_) {
        code = readStreamTransfer(*io_, partial_, partialBytes_, buffer, bytes);
    } else {
        io_->readOv = OVERLAPPED{};
        io_->readOv.hEvent = io_->readEvent;
        ResetEvent(io_->readEvent);
        DWORD n = 0;
        if (ReadFile(io_->file, io_->readBuffer, STATION_TRANSFER_BYTES, &n, &io_->readOv)) {
            std::memcpy(buffer, io_->readBuffer, n);
            bytes = n;
            code = ERROR_SUCCESS;
        } else {
            code = GetLastError();
            if (code != ERROR_IO_PENDING)
                win32::recordFailure("ReadFile", code);
        }
    }
    if (code == ERROR_IO_PENDING) {
        readPending_ = true;
    } else if (code == ERROR_SUCCESS) {
        // Handed out again by finishRead, as a read that was waited for.
        readDone_ = true;
        doneBytes_ = bytes;
        std::memcpy(done_, buffer, bytes);
    }
    return answer(code);
}

uint32_t StationDevice::finishRead(uint8_t* buffer, uint32_t& bytes)
{
    bytes = 0;
    if (fd_ < 0 || !io_)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer)
        return answer(ERROR_INVALID_PARAMETER);
    if (readDone_) {
        readDone_ = false;
        bytes = doneBytes_;
        std::memcpy(buffer, done_, bytes);
        if (!socket_)
            ResetEvent(io_->readEvent);
        return answer(ERROR_SUCCESS);
    }
    if (!readPending_) {
        const bool cancelled = readCancelled_;
        readCancelled_ = false;
        return answer(cancelled ? ERROR_OPERATION_ABORTED : ERROR_INVALID_PARAMETER);
    }
    if (!socket_) {
        DWORD n = 0;
        readPending_ = false;
        if (!GetOverlappedResult(io_->file, &io_->readOv, &n, TRUE))
            return answer(win32::recordFailure("GetOverlappedResult"));
        std::memcpy(buffer, io_->readBuffer, n);
        bytes = n;
        return answer(ERROR_SUCCESS);
    }
    for (;;) {
        uint32_t code = readStreamTransfer(*io_, partial_, partialBytes_, buffer, bytes);
        if (code != ERROR_IO_PENDING) {
            readPending_ = false;
            return answer(code);
        }
        // Called once the read object was signalled, so this rarely waits.
        if (WaitForSingleObject(io_->socketEvent, INFINITE) == WAIT_FAILED) {
            readPending_ = false;
            return answer(win32::recordFailure("WaitForSingleObject"));
        }
    }
}

bool StationDevice::consumeSignal()
{
    if (!socket_ || !io_)
        return true;
    // The event may have outlived what it announced (the data was read by
    // the call that cleared it): wake only for data or a close.
    takeNetworkEvents(*io_);
    u_long available = 0;
    if (io_->peerClosed || ioctlsocket(io_->socket->socket, FIONREAD, &available) != 0 || available > 0)
        return true;
    return false;
}

void StationDevice::cancelIo()
{
    if (readPending_) {
        readCancelled_ = true;
        if (io_ && !socket_) {
            CancelIo(io_->file);
            DWORD n = 0;
            GetOverlappedResult(io_->file, &io_->readOv, &n, TRUE);
            ResetEvent(io_->readEvent);
        }
    }
    readPending_ = false;
}

uint32_t StationDevice::write(const uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t& written)
{
    written = 0;
    if (fd_ < 0 || !io_)
        return answer(ERROR_INVALID_HANDLE);
    if (!buffer || length == 0)
        return answer(ERROR_INVALID_PARAMETER);
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + scaledDelay(timeoutMs);

    if (!socket_) {
        OVERLAPPED ov{};
        ov.hEvent = io_->writeEvent;
        ResetEvent(io_->writeEvent);
        DWORD n = 0;
        if (!WriteFile(io_->file, buffer, length, &n, &ov)) {
            const uint32_t error = GetLastError();
            if (error != ERROR_IO_PENDING)
                return answer(win32::recordFailure("WriteFile", error));
            const auto left = forever ? 0 : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const DWORD wait = WaitForSingleObject(io_->writeEvent,
                                                   forever ? INFINITE : static_cast<DWORD>(left < 0 ? 0 : left));
            if (wait != WAIT_OBJECT_0) {
                CancelIo(io_->file);
                GetOverlappedResult(io_->file, &ov, &n, TRUE);
                return answer(WAIT_TIMEOUT);
            }
            if (!GetOverlappedResult(io_->file, &ov, &n, FALSE))
                return answer(win32::recordFailure("GetOverlappedResult"));
        }
        written = n;
        return answer(ERROR_SUCCESS);
    }

    SOCKET s = io_->socket->socket;
    while (written < length) {
        const int n = send(s, reinterpret_cast<const char*>(buffer + written), static_cast<int>(length - written), 0);
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            continue;
        }
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            return answer(socketFailure("send", error));
        if (!forever && Clock::now() >= deadline)
            return answer(WAIT_TIMEOUT);
        // Writable again, or the time is up.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        const auto left = forever ? 1000 : std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        if (select(0, nullptr, &writable, nullptr, &tv) == SOCKET_ERROR)
            return answer(socketFailure("select", WSAGetLastError()));
    }
    return answer(ERROR_SUCCESS);
}

// ---- StationListener ----

StationListener::StationListener() = default;
StationListener::~StationListener() { close(); }

uint32_t StationListener::listen(const std::string& path, StationTransport transport)
{
    close();
    if (badPath(path))
        return answer(ERROR_INVALID_NAME);
    // Windows programs reach stations over TCP only.
    if (transport != StationTransport::Tcp)
        return answer(ERROR_NOT_SUPPORTED);
    return listenTcp(path);
}

uint32_t StationListener::listenTcp(const std::string& path)
{
    // A live station keeps its name; a stale file is replaced below.
    uint16_t oldPort = 0;
    if (readPortFile(path, oldPort) == ERROR_SUCCESS) {
        SOCKET probe = INVALID_SOCKET;
        if (connectTcp(oldPort, probe) == ERROR_SUCCESS) {
            closesocket(probe);
            return answer(ERROR_ALREADY_EXISTS);
        }
    }
    if (!winsockReady())
        return answer(win32::recordFailure("WSAStartup", ERROR_NOT_READY));

    auto io = std::make_unique<StationDevice::Io>();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return answer(socketFailure("socket", WSAGetLastError()));
    io->socket = std::make_shared<SharedSocket>(s);
    sockaddr_in addr = loopback(0);   // any free port
    int len = sizeof addr;
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return answer(socketFailure("listen", WSAGetLastError()));
    io->socketEvent = WSACreateEvent();
    if (io->socketEvent == WSA_INVALID_EVENT) {
        io->socketEvent = nullptr;
        return answer(socketFailure("WSACreateEvent", WSAGetLastError()));
    }
    if (WSAEventSelect(s, io->socketEvent, FD_ACCEPT) != 0)
        return answer(socketFailure("WSAEventSelect", WSAGetLastError()));

    // The port file is written under a private name and moved into place
    // once the port listens: a watcher never reads half a number.
    static std::atomic<unsigned> counter{0};
    const size_t slash = path.find_last_of("\\/");
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const std::string temp = dir + "\\.kss-port-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(counter.fetch_add(1));
    const std::string port = std::to_string(ntohs(addr.sin_port));
    HANDLE file = CreateFileW(wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return answer(win32::recordFailure("CreateFile"));
    DWORD n = 0;
    const BOOL wrote = WriteFile(file, port.data(), static_cast<DWORD>(port.size()), &n, nullptr) && n == port.size();
    const uint32_t writeError = wrote ? 0 : GetLastError();
    CloseHandle(file);
    if (!wrote || !MoveFileExW(wide(temp).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const uint32_t error = wrote ? GetLastError() : (writeError ? writeError : ERROR_WRITE_FAULT);
        DeleteFileW(wide(temp).c_str());
        return answer(win32::recordFailure(wrote ? "MoveFileEx" : "WriteFile", error));
    }
    if (!fileIdentity(path, device_, inode_))
        device_ = inode_ = 0;
    fd_ = handleToInt(io->socketEvent);
    tcp_ = true;
    path_ = path;
    io_ = std::move(io);
    return answer(ERROR_SUCCESS);
}

uint32_t StationListener::accept(StationDevice& connection)
{
    if (fd_ < 0 || !io_)
        return answer(ERROR_INVALID_HANDLE);
    WSANETWORKEVENTS seen{};
    WSAEnumNetworkEvents(io_->socket->socket, io_->socketEvent, &seen);
    SOCKET s = ::accept(io_->socket->socket, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return answer(ERROR_IO_PENDING);
        return answer(socketFailure("accept", error));
    }
    connection.close();
    noDelay(s);
    auto io = std::make_unique<StationDevice::Io>();
    io->socket = std::make_shared<SharedSocket>(s);
    // An accepted socket takes the listener's event selection: give it its own.
    io->socketEvent = WSACreateEvent();
    if (io->socketEvent == WSA_INVALID_EVENT) {
        io->socketEvent = nullptr;
        return answer(socketFailure("WSACreateEvent", WSAGetLastError()));
    }
    if (WSAEventSelect(s, io->socketEvent, FD_READ | FD_CLOSE) != 0)
        return answer(socketFailure("WSAEventSelect", WSAGetLastError()));
    connection.fd_ = handleToInt(io->socketEvent);
    connection.socket_ = true;
    connection.stream_ = true;
    connection.io_ = std::move(io);
    return answer(ERROR_SUCCESS);
}

void StationListener::close()
{
    if (fd_ < 0)
        return;
    io_.reset();
    fd_ = -1;
    // Only the file this listener made: another station may have taken the
    // name since.
    uint64_t volume = 0, index = 0;
    if (fileIdentity(path_, volume, index) && volume == device_ && index == inode_)
        DeleteFileW(wide(path_).c_str());
    path_.clear();
    tcp_ = false;
    device_ = inode_ = 0;
}

} // namespace platform
