// Status reports to the service manager, in the shape of SetServiceStatus.
// Under systemd (NOTIFY_SOCKET set) each report becomes an sd_notify
// message; started any other way a report is a no-op.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Service states.
enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
};

constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
constexpr uint32_t SERVICE_CONTROL_STOP = 0x1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 0x4;

struct ServiceStatus {
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;          // milliseconds the next step may take
};

// Started by the service manager (systemd gave us a notification socket).
bool startedByServiceManager();

// The notification text a status becomes: READY=1 when running, STOPPING=1
// when stop pending, STATUS= always, EXTEND_TIMEOUT_USEC= for a wait hint of
// a pending state.
std::string serviceNotifyText(const ServiceStatus& status);

// Sends the status. True when sent, or when there is no service manager to
// send it to; false with the last error set when sending failed.
bool setServiceStatus(const ServiceStatus& status);

} // namespace platform
