// The control actions. Installing, access lists and start/stop through
// systemd are not there yet: each action says so and fails with
// ERROR_NOT_SUPPORTED, so no script mistakes it for done.
#include "service/ServiceControl.h"

#include "platform/WinError.h"

#include <cstdio>

namespace kss {

namespace {

int notSupported(const char* action)
{
    std::printf("KSSService: %s is not supported yet on this system\n", action);
    std::fflush(stdout);
    return static_cast<int>(platform::ERROR_NOT_SUPPORTED);
}

} // namespace

int installService() { return notSupported("/install"); }
int uninstallService() { return notSupported("/uninstall"); }
int grantAccess(bool start, bool stop)
{
    return notSupported(start && stop ? "/grantall" : start ? "/grantstart" : "/grantstop");
}
ServiceProbe probeService() { return {}; }
int stopService(bool) { return notSupported("/stop"); }
int startService() { return notSupported("/start"); }

} // namespace kss
