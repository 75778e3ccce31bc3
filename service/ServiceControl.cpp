// The control actions on the installed service "KSSController", step by
// step as the service program has always done them, over the platform's
// service manager. Each failure prints its one line with the error number;
// the cause behind the number (a D-Bus error name, a file) goes to the log.
#include "service/ServiceControl.h"

#include "config/Err.h"
#include "platform/Clock.h"
#include "platform/EventLog.h"
#include "platform/Host.h"
#include "platform/ServiceManager.h"
#include "platform/WinError.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kss {

namespace {

using platform::ServiceManager;
using platform::ServiceStatus;

// The name under which the service is opened, created and deleted, and the event source that
// logCause reports under; the display name below is the same string.
const char kServiceName[] = "KSSController";
const char kDisplayName[] = "KSSController";
const char kDescription[] =
    "Required to manage Kavex Sync Stations plugged into a USB port. If disabled Sync Stations will not be operable.";

// One budget for the whole of stopService, counted from its first line and stretched by scaledMs.
// It covers the wait on a stop already pending and the wait after the stop control together, not
// each one separately.
constexpr uint64_t kStopTimeLimitMs = 30000;
// pollInterval keeps its result within these bounds, so a service reporting a tiny or huge wait
// hint is still polled between once a second and once every ten seconds.
constexpr uint32_t kMinPollMs = 1000;
constexpr uint32_t kMaxPollMs = 10000;
// A stopping service reports no wait hint; the loop after the stop control
// looks again after this much rather than asking the bus without pause.
constexpr uint32_t kMinStopWaitMs = 100;

// Flushed after every line so that progress such as "Stopping service..." shows up before the next
// sleep, even when stdout is a pipe and not a terminal.
void say(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    std::fflush(stdout);
}

// The cause of a failure, for whoever reads the log afterwards.
void logCause(const char* step, uint32_t code, const std::string& cause)
{
    // For example, step "OpenService" with cause "x" gives "ServiceControl: OpenService failed:
    // x". The event-log copy also carries the code in brackets, because reportErrorEvent gets only
    // text.
    std::string text = std::string("ServiceControl: ") + step + " failed";
    if (!cause.empty())
        text += ": " + cause;
    Log::write(0, text, code);
    platform::reportErrorEvent(kServiceName, text + " (" + std::to_string(code) + ")");
}

// Callers return code(lastError()) as the program's exit code, so a failure that left no error
// number must not come back as 0, which would read as success.
uint32_t lastError()
{
    uint32_t e = platform::getLastError();
    return e != 0 ? e : static_cast<uint32_t>(platform::ERROR_GEN_FAILURE);
}

// Narrows to int for the %d formats and for the int results of the public actions.
int code(uint32_t e) { return static_cast<int>(e); }

// Real milliseconds a delay of `ms` lasts once scaled.
uint64_t scaledMs(uint64_t ms)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(platform::scaledDelay(ms)).count());
}

// The poll is a tenth of the service's wait hint, clamped. A hint of 30000 gives 3000; 5000 gives
// 500, raised to 1000; 200000 gives 20000, cut to 10000; a hint of 0 gives 1000.
uint32_t pollInterval(const ServiceStatus& s)
{
    uint32_t wait = s.waitHint / 10;
    return wait < kMinPollMs ? kMinPollMs : wait > kMaxPollMs ? kMaxPollMs : wait;
}

std::unique_ptr<ServiceManager> openManager(uint32_t access)
{
    auto manager = ServiceManager::open(access);
    if (!manager) {
        uint32_t e = lastError();
        logCause("OpenSCManager", e, ServiceManager::openFailure());
        // logCause writes the log and the event log, which may overwrite the last error, so the
        // error is put back for callers that read lastError() after a null result.
        platform::setLastError(e);
    }
    return manager;
}

} // namespace

const char* serviceDescription() { return kDescription; }

// Runs silently: it opens the manager directly instead of through openManager, so nothing is
// logged. A failure anywhere just leaves every flag false.
ServiceProbe probeService()
{
    ServiceProbe probe;
    auto manager = ServiceManager::open(platform::SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager)
        return probe;
    using namespace platform;
    const uint32_t attempts[] = {
        SERVICE_READ_CONTROL | SERVICE_START | SERVICE_STOP,
        SERVICE_READ_CONTROL | SERVICE_START,
        SERVICE_READ_CONTROL | SERVICE_STOP,
        SERVICE_READ_CONTROL,
    };
    // Tries the access sets from widest to narrowest. The first one that opens decides both flags;
    // for example, if start and stop is denied but start alone opens, the probe gives installed
    // and mayStart, but not mayStop.
    for (uint32_t access : attempts) {
        auto service = manager->openService(kServiceName, access);
        if (service) {
            probe.installed = true;
            probe.mayStart = (access & SERVICE_START) != 0;
            probe.mayStop = (access & SERVICE_STOP) != 0;
            return probe;
        }
        // Not there, or not reachable: no other access will do better.
        if (platform::getLastError() != ERROR_ACCESS_DENIED)
            return probe;
    }
    return probe;
}

namespace {

// The program's own path, or empty after printing why there is none.
std::string locateSelf()
{
    std::string self = platform::executablePath();
    if (self.empty()) {
        uint32_t e = lastError();
        say("Unable to locate service executable (GetModuleFileName WinErr(%d))\n", code(e));
        platform::setLastError(e);
    }
    return self;
}

// Whether the service can run `self`; prints why not.
int checkProgram(const std::string& self)
{
    // An empty string means the path may serve as the service's program; any other text is the
    // reason it may not.
    const std::string problem = platform::serviceProgramProblem(self);
    if (problem.empty())
        return 0;
    // A fixed code, because the refusal comes from a check on the path and not from a failed
    // system call, so there is no last error to report.
    const uint32_t e = platform::ERROR_BAD_PATHNAME;
    logCause("CreateService", e, self + ": " + problem);
    say("Unable to install %s as the service: %s. Put KSSService where only root can write it, outside /home, "
        "/root, /run/user, /tmp and /var/tmp (for example /usr/local/sbin), and install it from there. "
        "(WinErr(%d))\n",
        self.c_str(), problem.c_str(), code(e));
    return code(e);
}

// Opens the installed service for deleting, printing as the delete does
// when it cannot.
std::unique_ptr<platform::Service> openForDelete(platform::ServiceManager& manager)
{
    // Asks for delete access only; both checkUninstall and uninstallService go through here, so
    // the two print the same way on failure.
    auto service = manager.openService(kServiceName, platform::SERVICE_DELETE);
    if (!service) {
        uint32_t e = lastError();
        // A missing service gets only the short message and is not logged, unlike every other open
        // failure.
        if (e == platform::ERROR_SERVICE_DOES_NOT_EXIST) {
            say("Service is not installed\n");
        } else {
            logCause("OpenService", e, manager.detail());
            say("Unable to open service; check service is installed and access rights. (OpenService WinErr(%d))\n",
                code(e));
        }
        platform::setLastError(e);
    }
    return service;
}

// A delete that was refused, or would be.
int deleteRefused(platform::ServiceManager& manager, platform::Service& service)
{
    // Reads the error left by the refused call, whether deletable() or deleteService(), before
    // logCause can change it.
    uint32_t e = lastError();
    logCause("DeleteService", e, manager.detail());
    // Only the message differs for a package-owned unit; the code returned is the same in both
    // branches.
    if (service.packageInstalled()) {
        // The package manager owns that unit; deleting it here would
        // leave the package broken.
        say("Service was installed by a package (%s); remove the package to uninstall it\n",
            service.unitPath().c_str());
        return code(e);
    }
    say("Unable to delete service; check access rights. (DeleteService WinErr(%d))\n", code(e));
    return code(e);
}

std::unique_ptr<ServiceManager> openManagerToChange()
{
    // Install and uninstall both ask for create-service access, so a user who cannot create
    // services gets the same "run as administrator" message for either.
    auto manager = openManager(platform::SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
        uint32_t e = lastError();
        say("Unable to open service manager. Please run as administrator. (OpenSCManager WinErr(%d))\n", code(e));
        platform::setLastError(e);
    }
    return manager;
}

} // namespace

// Opens no service manager and changes nothing: only the program's own path is checked.
int checkInstall()
{
    const std::string self = locateSelf();
    if (self.empty())
        return code(lastError());
    return checkProgram(self);
}

// Takes the same steps as uninstallService as far as opening the service, then asks deletable()
// where uninstallService would delete.
int checkUninstall()
{
    if (locateSelf().empty())
        return code(lastError());
    auto manager = openManagerToChange();
    if (!manager)
        return code(lastError());
    auto service = openForDelete(*manager);
    if (!service)
        return code(lastError());
    // Asked before the stop that comes first: a service that will not be
    // deleted is left running.
    if (!service->deletable())
        return deleteRefused(*manager, *service);
    return 0;
}

int installService()
{
    const std::string self = locateSelf();
    if (self.empty())
        return code(lastError());
    // The path check comes before the manager is opened, so a program in an unsuitable place is
    // refused with its reason even for a user without rights on the manager.
    if (int r = checkProgram(self); r != 0)
        return r;
    auto manager = openManagerToChange();
    if (!manager)
        return code(lastError());
    // The installed service will run the program at the path found by locateSelf, which is the one
    // now running.
    platform::ServiceConfig config{kServiceName, kDisplayName, kDescription, self};
    auto service = manager->createService(config);
    if (!service) {
        uint32_t e = lastError();
        logCause("CreateService", e, manager->detail());
        if (e == platform::ERROR_SERVICE_EXISTS)
            say("Service is already installed; use /uninstall if you wish to re-install\n");
        else
            say("CreateService failed WinErr(%d)\n", code(e));
        // Answers 1, not the error code, so the two messages above share one exit value.
        return 1;
    }
    say("Service installed successfully\n");
    return 0;
}

int uninstallService()
{
    if (locateSelf().empty())
        return code(lastError());
    auto manager = openManagerToChange();
    if (!manager)
        return code(lastError());
    auto service = openForDelete(*manager);
    if (!service)
        return code(lastError());
    if (!service->deleteService())
        return deleteRefused(*manager, *service);
    say("Service deleted successfully\n");
    return 0;
}

// Changes only what Everyone may do with the service. With start and stop both false it writes
// back the rights it just read, unchanged.
int grantAccess(bool start, bool stop)
{
    using namespace platform;
    auto manager = openManager(SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        say("OpenSCManager failed (%d)\n", code(lastError()));
        return code(lastError());
    }
    auto service = manager->openService(kServiceName, SERVICE_READ_CONTROL | SERVICE_WRITE_DAC);
    if (!service) {
        uint32_t e = lastError();
        logCause("OpenService", e, manager->detail());
        say("OpenService failed (%d)\n", code(e));
        return code(e);
    }
    uint32_t rights = 0;
    bool unreadable = false;
    // unreadable tells which of the two steps inside the query failed, and so which name goes to
    // the log and the console.
    if (!service->queryEveryoneRights(rights, unreadable)) {
        uint32_t e = lastError();
        logCause(unreadable ? "GetSecurityDescriptorDacl" : "QueryServiceObjectSecurity", e, manager->detail());
        if (unreadable)
            say("GetSecurityDescriptorDacl failed(%d)\n", code(e));
        else
            say("QueryServiceObjectSecurity failed (%d)\n", code(e));
        return code(e);
    }
    // Merged with what was granted before.
    if (start)
        rights |= SERVICE_START;
    if (stop)
        rights |= SERVICE_STOP;
    if (!service->setEveryoneRights(rights)) {
        uint32_t e = lastError();
        logCause("SetServiceObjectSecurity", e, manager->detail());
        say("SetServiceObjectSecurity failed(%d)\n", code(e));
        return code(e);
    }
    say("Service DACL updated successfully\n");
    return 0;
}

// Three phases: read the state, wait out a stop that is already pending, then send the stop
// control and wait for the stopped state. The time limit is checked in both waits.
int stopService(bool quiet)
{
    using namespace platform;
    const uint64_t started = tickCountMs();
    const uint64_t limit = scaledMs(kStopTimeLimitMs);
    auto manager = openManager(SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) {
        say("OpenSCManager failed (%d)\n", code(lastError()));
        return code(lastError());
    }
    auto service = manager->openService(kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!service) {
        uint32_t e = lastError();
        // A service that is not installed counts as stopped: the answer is 0, and quiet also drops
        // the message.
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            if (!quiet)
                say("Service is not installed; run with /install to install service");
            return 0;
        }
        logCause("OpenService", e, manager->detail());
        if (e == ERROR_ACCESS_DENIED) {
            say("You do not have permission to stop this service; run with /grantstop as administrator");
            return code(e);
        }
        say("OpenService failed (%d)\n", code(e));
        return code(e);
    }
    ServiceStatus status;
    // Shared by every status read below. On failure it has already logged and printed, and it
    // leaves the error set for the caller's return.
    auto query = [&] {
        if (service->queryStatus(status))
            return true;
        // Taken before the log is written: a log that cannot be written
        // leaves an error of its own.
        const uint32_t e = lastError();
        logCause("QueryServiceStatusEx", e, manager->detail());
        say("QueryServiceStatusEx failed (%d)\n", code(e));
        platform::setLastError(e);
        return false;
    };
    if (!query())
        return code(lastError());
    if (status.currentState == SERVICE_STOPPED) {
        if (!quiet)
            say("Service is already stopped.\n");
        return 0;
    }
    // A stop that is already under way is waited for, not sent again. If the state leaves stop
    // pending for anything but stopped, the loop ends and the stop control is sent below.
    while (status.currentState == SERVICE_STOP_PENDING) {
        say("Service stop pending...\n");
        sleepMs(pollInterval(status));
        if (!query())
            return code(lastError());
        if (status.currentState == SERVICE_STOPPED) {
            say("Service stopped successfully.\n");
            return 0;
        }
        // The limit is measured from the start of stopService, so time spent opening the manager
        // and the service also counts.
        if (tickCountMs() - started > limit) {
            say("Service stop timed out.\n");
            return code(WAIT_TIMEOUT);
        }
    }
    // The reply to the control is written into status, which the wait below starts from.
    if (!service->control(SERVICE_CONTROL_STOP, status)) {
        uint32_t e = lastError();
        logCause("ControlService", e, manager->detail());
        say("ControlService failed (%d)\n", code(e));
        return code(e);
    }
    say("Stopping service...\n");
    while (status.currentState != SERVICE_STOPPED) {
        // Sleeps the whole wait hint, unlike the clamped tenth used above. A hint of 0 becomes 100
        // ms, and a hint of 20000 means 20 s between reads.
        sleepMs(status.waitHint < kMinStopWaitMs ? kMinStopWaitMs : status.waitHint);
        if (!query())
            return code(lastError());
        if (status.currentState == SERVICE_STOPPED)
            break;
        if (tickCountMs() - started > limit) {
            say("Wait timed out\n");
            return code(WAIT_TIMEOUT);
        }
    }
    say("Service stopped successfully\n");
    return 0;
}

// Any state other than stopped or stop pending, including start pending, counts as already running
// and answers 0.
int startService()
{
    using namespace platform;
    auto manager = openManager(SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) {
        say("OpenSCManager failed (%d)\n", code(lastError()));
        return code(lastError());
    }
    auto service = manager->openService(kServiceName, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!service) {
        uint32_t e = lastError();
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            // Unlike stopService, a missing service is an error here, because nothing can be
            // started.
            say("Service is not installed; use /install to install service first.\n");
            return code(e);
        }
        logCause("OpenService", e, manager->detail());
        if (e == ERROR_ACCESS_DENIED) {
            say("You do not have permission to start this service; run with /grantstart as administrator");
            return code(e);
        }
        say("OpenService failed (%d)\n", code(e));
        return code(e);
    }
    ServiceStatus status;
    auto query = [&] {
        if (service->queryStatus(status))
            return true;
        // Taken before the log is written: a log that cannot be written
        // leaves an error of its own.
        const uint32_t e = lastError();
        logCause("QueryServiceStatusEx", e, manager->detail());
        say("QueryServiceStatusEx failed (%d)\n", code(e));
        platform::setLastError(e);
        return false;
    };
    if (!query())
        return code(lastError());
    if (status.currentState != SERVICE_STOPPED && status.currentState != SERVICE_STOP_PENDING) {
        say("Cannot start the service because it is already running\n");
        return 0;
    }

    // The timeout is measured against progress and not the total time. For example, with a wait
    // hint of 3000 and a checkpoint that never rises, it fails once more than the scaled 3000 ms
    // has passed since the last rise.
    uint64_t noted = tickCountMs();
    uint32_t checkPoint = status.checkPoint;
    while (status.currentState == SERVICE_STOP_PENDING) {
        sleepMs(pollInterval(status));
        if (!query())
            return code(lastError());
        if (status.checkPoint > checkPoint) {
            noted = tickCountMs();
            checkPoint = status.checkPoint;
        } else if (tickCountMs() - noted > scaledMs(status.waitHint)) {
            say("Timeout waiting for service to stop\n");
            return code(WAIT_TIMEOUT);
        }
    }

    if (!service->start()) {
        uint32_t e = lastError();
        logCause("StartService", e, manager->detail());
        say("StartService failed (%d)\n", code(e));
        return code(e);
    }
    say("Service start pending...\n");
    // Read again after the start so that the progress clock starts from the checkpoint the
    // starting service first reports.
    if (!query())
        return code(lastError());
    noted = tickCountMs();
    checkPoint = status.checkPoint;
    int result = 0;
    while (status.currentState == SERVICE_START_PENDING) {
        sleepMs(pollInterval(status));
        // Not the query lambda: a failed read here does not return at once. It drops to the state
        // report below, keeping its code as the result.
        if (!service->queryStatus(status)) {
            result = code(lastError());
            logCause("QueryServiceStatusEx", static_cast<uint32_t>(result), manager->detail());
            say("QueryServiceStatusEx failed (%d)\n", result);
            break;
        }
        if (status.checkPoint > checkPoint) {
            noted = tickCountMs();
            checkPoint = status.checkPoint;
        } else if (tickCountMs() - noted > scaledMs(status.waitHint)) {
            // A start that stalls ends the wait with WAIT_TIMEOUT, but the service's last reported
            // state is still printed below.
            result = code(WAIT_TIMEOUT);
            break;
        }
    }
    // Success means only the running state; a service that went from start pending to stopped
    // falls through to the report.
    if (status.currentState == SERVICE_RUNNING) {
        say("Service started successfully.\n");
        return 0;
    }
    say("Service not started. \n");
    say("  Current State: %d\n", code(status.currentState));
    say("  Exit Code: %d\n", code(status.win32ExitCode));
    say("  Check Point: %d\n", code(status.checkPoint));
    say("  Wait Hint: %d\n", code(status.waitHint));
    // A service that stopped again did not start: its exit code, or "not
    // started", never 0.
    if (result == 0)
        result = status.win32ExitCode != 0 ? code(status.win32ExitCode) : code(ERROR_SERVICE_NOT_ACTIVE);
    return result;
}

} // namespace kss
