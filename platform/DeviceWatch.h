// Finding stations and hearing about changes: the HID device interfaces
// present now, and one waitable that wakes on device arrival or removal
// (udev hidraw events, changes in the simulated-station directory) and on
// system suspend and resume (logind's PrepareForSleep).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace platform {

struct DeviceInterface {
    std::string hardwareId;    // e.g. HID\VID_04D8&PID_A59C&REV_0100, or a simulated station's file name
    std::string path;          // /dev/hidrawN, or the socket's full path
};

// Every present HID device interface: hidraw devices with the hardware id
// of their parent HID device, then the sockets of the simulated-station
// directory. A failure ends the enumeration; what was found is returned.
std::vector<DeviceInterface> enumerateHidInterfaces();

// The hardware id text of a hidraw device's HID_ID ("0003:000004D8:0000A59C"
// gives "HID\VID_04D8&PID_A59C"); empty when it does not parse.
std::string hardwareIdFromHidId(const std::string& hidId);

class DeviceWatch final : public Waitable {
public:
    enum Notice : uint32_t { DeviceChange = 1, Suspend = 2, Resume = 3 };

    // Sets up every source it can; a source that fails is skipped and named
    // in failures().
    DeviceWatch();
    ~DeviceWatch() override;
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Sources that could not be set up, one text each ("udev monitor: ...").
    const std::vector<std::string>& failures() const { return failures_; }
    // Whether arrivals and removals of devices or simulated stations are heard.
    bool watchingDevices() const;

    // Take everything that has arrived, in order (device changes coalesced
    // into one notice per call). Never waits.
    std::vector<Notice> take();

    int waitDescriptor() const override { return waitFd_; }

    // Called by the power source while take() processes it.
    void notePowerChange(bool suspending) { powerNotices_.push_back(suspending ? Suspend : Resume); }

    struct Sources;   // the platform's own (udev, inotify and the bus; or Windows' notifications)

private:
    int waitFd_ = -1;                  // the one object a wait watches; written once in the constructor
    std::unique_ptr<Sources> sources_; // owner thread only
    std::vector<Notice> powerNotices_; // filled by the power source during take(); owner thread only
    std::vector<std::string> failures_;  // written once in the constructor
};

} // namespace platform
