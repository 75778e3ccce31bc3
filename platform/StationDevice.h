// A station's device, opened by path: a hidraw character device
// (/dev/hidrawN) or a simulated station: a socket file, or a file holding
// the TCP port on 127.0.0.1 where the station listens. Shaped like a file handle
// opened for overlapped I/O: a read is started and completes later (its
// completion object goes into the worker's wait), a write waits for its
// completion at most a given time. Every transfer is 65 bytes: byte 0 the
// report number 0, bytes 1-64 the message. Also the station side of the
// simulated transport, for the virtual station.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Event.h"

namespace platform {

constexpr uint32_t STATION_TRANSFER_BYTES = 65;

// How a virtual station is reached. Socket: a SOCK_SEQPACKET socket file
// (one packet per transfer). Tcp: a file named like the socket holding the
// decimal TCP port on 127.0.0.1 where the station listens; the stream
// carries exactly 65 bytes per transfer. Tcp serves programs that cannot
// reach local sockets (Windows programs under Wine).
enum class StationTransport { Socket, Tcp };
// What a virtual station of this platform listens on by default.
StationTransport defaultStationTransport();

class StationDevice final : public Waitable {
public:
    enum class Access { Read, Write };

    StationDevice();
    ~StationDevice() override;
    StationDevice(const StationDevice&) = delete;
    StationDevice& operator=(const StationDevice&) = delete;

    // Open the device at `path`. For a simulated station, the write handle
    // connects to its socket and the read handle uses that one connection
    // (its descriptor, not a copy of it, so a station costs one descriptor
    // fewer): pass the open write handle as `sibling`, which must stay in
    // place while this handle is open; once it is closed this handle
    // answers ERROR_INVALID_HANDLE.
    // Answers 0 or the error number (ERROR_FILE_NOT_FOUND, ACCESS_DENIED...).
    uint32_t open(const std::string& path, Access access, const StationDevice* sibling = nullptr);
    void close();
    bool isOpen() const { return fd() >= 0; }

    // Start an overlapped read of one transfer into `buffer` (65 bytes).
    // 0: completed at once, `bytes` set. ERROR_IO_PENDING: wait on this
    // object, then call finishRead. Anything else: the read failed.
    uint32_t startRead(uint8_t* buffer, uint32_t& bytes);
    // Fetch the result of a pending read, waiting for it (0 or an error:
    // ERROR_DEVICE_NOT_CONNECTED when the station went away).
    uint32_t finishRead(uint8_t* buffer, uint32_t& bytes);
    // Cancel a pending read (CancelIo).
    void cancelIo();

    // Write one transfer, waiting at most `timeoutMs` (scaled by the clock)
    // for it to complete. 0 with `written` set, WAIT_TIMEOUT, or an error.
    uint32_t write(const uint8_t* buffer, uint32_t length, uint32_t timeoutMs, uint32_t& written);

    // The read-completion object: signalled while a read can complete.
    int waitDescriptor() const override { return fd(); }
    // False when the object woke with nothing to read (a socket's readiness
    // on Windows is an event that may outlast what it announced).
    bool consumeSignal() override;

    bool readPending() const { return readPending_; }

    struct Io;   // the platform's own I/O state (Windows: the handles and the overlapped read)

private:
    friend class StationListener;   // hands accepted connections over

    std::unique_ptr<Io> io_;   // none on Linux, where the descriptor is all

    // The descriptor this handle reads or writes: its own, or its sibling's.
    int fd() const { return sibling_ ? sibling_->fd_ : fd_; }

    int fd_ = -1;              // worker thread only (as every member); owned
    const StationDevice* sibling_ = nullptr;   // the write handle whose connection this read handle uses
    bool socket_ = false;      // a simulated station's connection
    bool stream_ = false;      // ... over TCP: transfers are cut from the stream
    uint32_t partialBytes_ = 0;                  // of a transfer not yet whole
    uint8_t partial_[STATION_TRANSFER_BYTES];    // that transfer's bytes so far
    bool readPending_ = false;
    bool readCancelled_ = false;   // cancelIo met a pending read
    bool readDone_ = false;        // startRead completed at once; finishRead hands it out again
    uint32_t doneBytes_ = 0;
    uint8_t done_[STATION_TRANSFER_BYTES];   // that read's transfer
};

// A simulated station's listening socket. Signalled while a connection is
// waiting to be accepted. One thread only (the virtual station's).
class StationListener final : public Waitable {
public:
    StationListener();
    ~StationListener() override;   // stops listening and removes the file
    StationListener(const StationListener&) = delete;
    StationListener& operator=(const StationListener&) = delete;

    // Listen at `path`. The file appears only once connections are accepted,
    // so a watcher never finds a station that refuses them. A stale file that
    // nobody listens on is replaced; a live one answers ERROR_ALREADY_EXISTS.
    uint32_t listen(const std::string& path, StationTransport transport = defaultStationTransport());
    // Take the next waiting connection into `connection`, closing whatever
    // it held. 0, ERROR_IO_PENDING when none is waiting, or an error.
    uint32_t accept(StationDevice& connection);
    // Stop listening; remove the socket file when it is still this one's.
    void close();
    bool isListening() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    int waitDescriptor() const override { return fd_; }

private:
    uint32_t listenTcp(const std::string& path);

    std::unique_ptr<StationDevice::Io> io_;   // as StationDevice's (Windows: the listening socket)

    int fd_ = -1;
    bool tcp_ = false;           // listening on a TCP port named in the file
    std::string path_;
    uint64_t device_ = 0;      // identity of the file made by listen()
    uint64_t inode_ = 0;
};

// Whether a device path names a simulated station (a file in the
// simulated-station directory) rather than a hidraw device.
bool isSimulatedStationPath(const std::string& path);

} // namespace platform
