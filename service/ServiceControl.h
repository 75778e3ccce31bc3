// The service program's control actions on the installed service
// "KSSController": create and delete it, open it up to Everyone, stop and
// start it. Each prints its progress and errors on standard output and
// answers 0 or the error code that ends the program.
#pragma once

namespace kss {

// What the caller may do with the installed service; the desktop's tray menu
// asks this every time it opens, so it never prints and never waits long.
struct ServiceProbe {
    bool installed = false;
    bool mayStart = false;
    bool mayStop = false;
};
ServiceProbe probeService();

// The service's description, as installed.
const char* serviceDescription();

int installService();
int uninstallService();
// What /install and /uninstall check before anything changes: whether this
// program can be the service's program, and whether the installed service
// is one /uninstall may delete. Each prints why not and answers its code.
int checkInstall();
int checkUninstall();
// Lets Everyone start and/or stop the service.
int grantAccess(bool start, bool stop);
// Quiet: no word when the service is not installed or already stopped.
int stopService(bool quiet);
int startService();

} // namespace kss
