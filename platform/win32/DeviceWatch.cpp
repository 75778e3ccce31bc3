// Station discovery and change notices on Windows: SetupAPI lists the
// present HID interfaces with their hardware ids, and the simulated-station
// directory is listed for port files and watched with a change
// notification. Device arrival and removal and power notices come to the
// manager's hidden window (RegisterDeviceNotification, WM_POWERBROADCAST),
// which is not part of this watch.
#include "platform/DeviceWatch.h"

#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <setupapi.h>
extern "C" {   // mingw's hidsdi.h declares without C linkage
#include <hidsdi.h>
}

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

// A TCP station's file: a short plain file holding a port number.
bool holdsPort(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char text[16];
    DWORD n = 0;
    const BOOL ok = ReadFile(h, text, sizeof text, &n, nullptr);
    CloseHandle(h);
    size_t length = ok ? n : 0;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text, text + length, value);
    return length > 0 && ec == std::errc() && end == text + length && value > 0 && value <= 65535;
}

void addHidInterfaces(std::vector<DeviceInterface>& found)
{
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        win32::recordFailure("SetupDiGetClassDevs");
        return;
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &iface))
            break;   // ERROR_NO_MORE_ITEMS, or a failure that ends the list
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<unsigned char> buffer(needed);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, needed, nullptr, &device))
            continue;
        // The first of the device's hardware ids, e.g. HID\VID_04D8&PID_A59C&REV_0100.
        wchar_t ids[1024] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - sizeof(wchar_t), nullptr))
            continue;
        found.push_back({win32::utf8FromWide(ids, wcslen(ids)), win32::utf8FromWide(detail->DevicePath,
                                                                                     wcslen(detail->DevicePath))});
    }
    SetupDiDestroyDeviceInfoList(set);
}

void addSimulatedStations(std::vector<DeviceInterface>& found)
{
    const std::string dir = stationDir();
    if (dir.empty())
        return;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(win32::wideFromUtf8(dir + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    std::vector<DeviceInterface> sims;
    do {
        // Names beginning with a dot are stations still being made.
        if (entry.cFileName[0] == L'.' || (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        const std::string name = win32::utf8FromWide(entry.cFileName, wcslen(entry.cFileName));
        const std::string path = dir + "\\" + name;
        if (holdsPort(win32::wideFromUtf8(path)))
            sims.push_back({name, path});
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    // Directory order is arbitrary; scans should see stations in a stable order.
    std::sort(sims.begin(), sims.end(), [](auto& a, auto& b) { return a.path < b.path; });
    found.insert(found.end(), sims.begin(), sims.end());
}

} // namespace

std::vector<DeviceInterface> enumerateHidInterfaces()
{
    std::vector<DeviceInterface> found;
    addHidInterfaces(found);
    addSimulatedStations(found);
    return found;
}

struct DeviceWatch::Sources {
    HANDLE change = INVALID_HANDLE_VALUE;   // the station directory's change notification
    HANDLE idle = nullptr;                  // never signalled: what a wait watches when there is no directory
};

DeviceWatch::DeviceWatch() : sources_(std::make_unique<Sources>())
{
    Sources& src = *sources_;
    const std::string dir = stationDir();
    if (!dir.empty()) {
        src.change = FindFirstChangeNotificationW(win32::wideFromUtf8(dir).c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
        if (src.change == INVALID_HANDLE_VALUE)
            failures_.push_back("station directory " + dir + ": error " + std::to_string(GetLastError()));
    }
    if (src.change != INVALID_HANDLE_VALUE) {
        waitFd_ = win32::handleToInt(src.change);
        return;
    }
    src.idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!src.idle)
        failures_.push_back("event: error " + std::to_string(GetLastError()));
    waitFd_ = win32::handleToInt(src.idle);
}

DeviceWatch::~DeviceWatch()
{
    Sources& src = *sources_;
    if (src.change != INVALID_HANDLE_VALUE)
        FindCloseChangeNotification(src.change);
    if (src.idle)
        CloseHandle(src.idle);
}

bool DeviceWatch::watchingDevices() const { return sources_->change != INVALID_HANDLE_VALUE; }

std::vector<DeviceWatch::Notice> DeviceWatch::take()
{
    Sources& src = *sources_;
    std::vector<Notice> notices;
    if (src.change != INVALID_HANDLE_VALUE && WaitForSingleObject(src.change, 0) == WAIT_OBJECT_0) {
        notices.push_back(DeviceChange);
        if (!FindNextChangeNotification(src.change))
            win32::recordFailure("FindNextChangeNotification");
    }
    notices.insert(notices.end(), powerNotices_.begin(), powerNotices_.end());
    powerNotices_.clear();
    return notices;
}

} // namespace platform
