// The hardware id text of a Linux HID_ID, here because it is plain text
// work that tests of every platform may run.
#include "platform/DeviceWatch.h"

#include <cstdio>

namespace platform {

std::string hardwareIdFromHidId(const std::string& hidId)
{
    unsigned bus = 0, vendor = 0, product = 0;
    char tail = 0;
    if (std::sscanf(hidId.c_str(), "%x:%x:%x%c", &bus, &vendor, &product, &tail) != 3)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "HID\\VID_%04X&PID_%04X", vendor & 0xFFFF, product & 0xFFFF);
    return text;
}

} // namespace platform
