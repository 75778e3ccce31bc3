// A station's device, opened by path: a hidraw character device
// (/dev/hidrawN) or a simulated station's socket. Shaped like a file handle
// opened for overlapped I/O: a read is started and completes later (its
// completion object goes into the worker's wait), a write waits for its
// completion at most a given time. Every transfer is 65 bytes: byte 0 the
// report number 0, bytes 1-64 the message.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Event.h"

namespace platform {

constexpr uint32_t STATION_TRANSFER_BYTES = 65;

class StationDevice final : public Waitable {
public:
    enum class Access { Read, Write };

    StationDevice() = default;
    ~StationDevice() override;
    StationDevice(const StationDevice&) = delete;
    StationDevice& operator=(const StationDevice&) = delete;

    // Open the device at `path`. For a simulated station, the write handle
    // connects to its socket and the read handle is a second descriptor of
    // that one connection: pass the open write handle as `sibling`.
    // Answers 0 or the error number (ERROR_FILE_NOT_FOUND, ACCESS_DENIED...).
    uint32_t open(const std::string& path, Access access, const StationDevice* sibling = nullptr);
    void close();
    bool isOpen() const { return fd_ >= 0; }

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
    int waitDescriptor() const override { return fd_; }

private:
    int fd_ = -1;              // worker thread only
    bool socket_ = false;      // a simulated station's connection
    bool readPending_ = false;
};

// Whether a device path names a simulated station (a socket in the
// simulated-station directory) rather than a hidraw device.
bool isSimulatedStationPath(const std::string& path);

} // namespace platform
