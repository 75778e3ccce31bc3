// Service status on sd_notify.
#include "platform/ServiceNotify.h"

#include "platform/WinError.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace platform {

bool startedByServiceManager()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // An empty NOTIFY_SOCKET counts the same as an unset one.
    return socket && *socket;
}

// Pending states may add a wait hint in milliseconds, scaled to microseconds: a waitHint of 3000
// gives EXTEND_TIMEOUT_USEC=3000000.
std::string serviceNotifyText(const ServiceStatus& status)
{
    std::string text;
    bool pending = false;
    switch (status.currentState) {
    case SERVICE_START_PENDING:
        text = "STATUS=Starting";
        pending = true;
        break;
    case SERVICE_RUNNING:
        text = "READY=1\nSTATUS=Running";
        break;
    case SERVICE_STOP_PENDING:
        text = "STOPPING=1\nSTATUS=Stopping";
        pending = true;
        break;
    case SERVICE_STOPPED:
        text = "STATUS=Stopped";
        // A nonzero exit code is appended, e.g. exit code 5 gives "STATUS=Stopped (error 5)".
        if (status.win32ExitCode != 0)
            text += " (error " + std::to_string(status.win32ExitCode) + ")";
        break;
    default:
        // Any other state is reported only by its raw number.
        text = "STATUS=State " + std::to_string(status.currentState);
        break;
    }
    // The wait hint asks for time beyond the unit's own time-out.
    if (pending && status.waitHint != 0)
        text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.waitHint} * 1000);
    return text;
}

bool setServiceStatus(const ServiceStatus& status)
{
    // With no service manager to tell, there is nothing to fail.
    if (!startedByServiceManager())
        return true;
    int r = sd_notify(0, serviceNotifyText(status).c_str());
    // sd_notify answers a negative errno, so it is negated before becoming the last error.
    if (r < 0) {
        setLastErrorFromErrno(-r);
        return false;
    }
    return true;
}

} // namespace platform
