// Station discovery and change notices on Linux: libudev for hidraw devices,
// inotify for the simulated-station directory, sd-bus for logind's
// PrepareForSleep signal. All three descriptors sit behind one epoll
// descriptor, so the manager's thread has a single object to wait on.
#include "platform/DeviceWatch.h"

#include "platform/Paths.h"
#include "platform/linux/StationPort.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <libudev.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// sd-bus calls return a negated errno, which their callers flip before passing it here.
std::string errnoText(const char* what, int err)
{
    return std::string(what) + ": " + std::strerror(err);
}

// Run by sd-bus from within sd_bus_process, which take() drives; the signal's boolean is true as
// sleep begins and false on resume, and a message it cannot be read from is ignored.
int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    int suspending = 0;
    if (sd_bus_message_read(m, "b", &suspending) < 0)
        return 0;
    // userdata is the DeviceWatch that passed itself to sd_bus_match_signal.
    static_cast<DeviceWatch*>(userdata)->notePowerChange(suspending != 0);
    return 0;
}

// Level-triggered EPOLLIN: the epoll descriptor stays readable until take() has drained the
// source.
bool addToEpoll(int epollFd, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

// Hardware stations come first, from hidraw nodes whose parent HID device has a HID_ID a hardware
// id can be built from; simulated stations follow, sorted by path. When udev fails, only the
// simulated ones are returned.
std::vector<DeviceInterface> enumerateHidInterfaces()
{
    std::vector<DeviceInterface> found;

    if (udev* u = udev_new()) {
        if (udev_enumerate* e = udev_enumerate_new(u)) {
            udev_enumerate_add_match_subsystem(e, "hidraw");
            if (udev_enumerate_scan_devices(e) >= 0) {
                udev_list_entry* entry;
                udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
                {
                    // dev holds the reference; the parent found from it belongs to dev and goes
                    // with its unref below.
                    udev_device* dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
                    if (!dev)
                        continue;
                    const char* node = udev_device_get_devnode(dev);
                    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
                    const char* hidId = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
                    if (node && hidId) {
                        std::string hw = hardwareIdFromHidId(hidId);
                        if (!hw.empty())
                            found.push_back({hw, node});
                    }
                    udev_device_unref(dev);
                }
            }
            udev_enumerate_unref(e);
        }
        udev_unref(u);
    }

    std::string dir = stationDir();
    if (!dir.empty()) {
        if (DIR* d = ::opendir(dir.c_str())) {
            std::vector<DeviceInterface> sims;
            while (dirent* de = ::readdir(d)) {
                // A station's socket, or the port file of a TCP station;
                // names beginning with a dot are stations still being made.
                if (de->d_name[0] == '.')
                    continue;
                std::string path = dir + "/" + de->d_name;
                struct stat st{};
                uint16_t port = 0;
                // lstat, so a symbolic link is never taken for a socket or a port file; a regular
                // file counts only when its port can be read.
                if (::lstat(path.c_str(), &st) == 0 &&
                    (S_ISSOCK(st.st_mode) || (S_ISREG(st.st_mode) && readStationPortFile(path, port) == 0)))
                    sims.push_back({de->d_name, path});
            }
            ::closedir(d);
            // Directory order is arbitrary; scans should see stations in a stable order.
            std::sort(sims.begin(), sims.end(), [](auto& a, auto& b) { return a.path < b.path; });
            found.insert(found.end(), sims.begin(), sims.end());
        }
    }
    return found;
}

// The three sources behind one epoll descriptor.
struct DeviceWatch::Sources {
    // The library handles are kept as void* and cast back where used; -1 or null marks a source
    // that could not be set up.
    int epollFd = -1;
    void* udev = nullptr;              // struct udev*
    void* monitor = nullptr;           // struct udev_monitor*
    int udevFd = -1;
    int inotifyFd = -1;
    void* bus = nullptr;               // sd_bus*
    void* slot = nullptr;              // sd_bus_slot*
    int busFd = -1;
};

// Each source that cannot be set up adds a line to failures_ and the rest are still tried; only a
// failed epoll_create1 ends the constructor early, with no source at all.
DeviceWatch::DeviceWatch() : sources_(std::make_unique<Sources>())
{
    Sources& src = *sources_;
    src.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (src.epollFd < 0) {
        failures_.push_back(errnoText("epoll", errno));
        return;
    }
    waitFd_ = src.epollFd;

    // udev monitor for hidraw add/remove.
    udev* u = udev_new();
    udev_monitor* mon = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (mon && udev_monitor_filter_add_match_subsystem_devtype(mon, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(mon) >= 0) {
        src.udevFd = udev_monitor_get_fd(mon);
        src.udev = u;
        src.monitor = mon;
        // A monitor that cannot join epoll is kept anyway: take() still drains it, but nothing
        // wakes the waiter for it.
        if (!addToEpoll(src.epollFd, src.udevFd))
            failures_.push_back(errnoText("udev monitor", errno));
    } else {
        failures_.push_back("udev monitor: not available");
        if (mon)
            udev_monitor_unref(mon);
        if (u)
            udev_unref(u);
    }

    // inotify on the simulated-station directory.
    std::string dir = stationDir();
    if (!dir.empty()) {
        // Non-blocking so the read loop in take() ends with EAGAIN once the queue is empty.
        src.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (src.inotifyFd < 0 ||
            ::inotify_add_watch(src.inotifyFd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0 ||
            !addToEpoll(src.epollFd, src.inotifyFd)) {
            // errno comes from whichever of the three calls failed.
            failures_.push_back(errnoText(("station directory " + dir).c_str(), errno));
            if (src.inotifyFd >= 0)
                ::close(src.inotifyFd);
            src.inotifyFd = -1;
        }
    }

    // logind's PrepareForSleep on the system bus, when there is one.
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
        sd_bus_slot* slot = nullptr;
        // The slot is released first in the destructor, which ends the match before this object
        // goes away.
        r = sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, this);
        if (r >= 0) {
            src.busFd = sd_bus_get_fd(bus);
            if (src.busFd >= 0 && addToEpoll(src.epollFd, src.busFd)) {
                src.bus = bus;
                src.slot = slot;
            } else {
                src.busFd = -1;
                failures_.push_back("system bus: cannot watch");
                sd_bus_slot_unref(slot);
                sd_bus_unref(bus);
            }
        } else {
            failures_.push_back(errnoText("system bus match", -r));
            sd_bus_unref(bus);
        }
    } else {
        failures_.push_back(errnoText("system bus", -r));
    }
}

DeviceWatch::~DeviceWatch()
{
    Sources& src = *sources_;
    // Slot before bus, then the monitor before its udev context, then the descriptors, epoll last.
    if (src.slot)
        sd_bus_slot_unref(static_cast<sd_bus_slot*>(src.slot));
    if (src.bus)
        sd_bus_flush_close_unref(static_cast<sd_bus*>(src.bus));
    if (src.monitor)
        udev_monitor_unref(static_cast<udev_monitor*>(src.monitor));
    if (src.udev)
        udev_unref(static_cast<udev*>(src.udev));
    if (src.inotifyFd >= 0)
        ::close(src.inotifyFd);
    if (src.epollFd >= 0)
        ::close(src.epollFd);
}

// The bus is not counted: only the sources of device changes.
bool DeviceWatch::watchingDevices() const { return sources_->udevFd >= 0 || sources_->inotifyFd >= 0; }

// Every source is read until empty, since a level-triggered epoll would otherwise wake again at
// once. Any number of udev or inotify events collapse into one DeviceChange, and power notices
// follow it in arrival order.
std::vector<DeviceWatch::Notice> DeviceWatch::take()
{
    Sources& src = *sources_;
    bool deviceChange = false;

    if (src.monitor) {
        while (udev_device* dev = udev_monitor_receive_device(static_cast<udev_monitor*>(src.monitor))) {
            deviceChange = true;
            udev_device_unref(dev);
        }
    }
    if (src.inotifyFd >= 0) {
        // Only whether anything arrived matters, so the events are never parsed.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(src.inotifyFd, buf, sizeof buf);
            if (n > 0) {
                deviceChange = true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    }

    // Cleared before sd_bus_process may run onPrepareForSleep.
    powerNotices_.clear();
    if (src.bus) {
        auto* bus = static_cast<sd_bus*>(src.bus);
        // sd_bus_process returns a positive value while it handled something and 0 once nothing is
        // pending; a negative error also ends the loop.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
    }

    std::vector<Notice> notices;
    if (deviceChange)
        notices.push_back(DeviceChange);
    notices.insert(notices.end(), powerNotices_.begin(), powerNotices_.end());
    return notices;
}

} // namespace platform
