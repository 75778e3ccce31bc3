// The service runtime: SvcInit, the status reports, the stop control and
// the event-log reports.
#include "service/ServiceRuntime.h"

#include "config/Err.h"
#include "config/HostFacts.h"
#include "platform/Console.h"
#include "platform/EventLog.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace kss {

namespace {

constexpr const char* kEventSource = "KSSController";
constexpr uint32_t kStartWaitHintMs = 3000;

} // namespace

std::string eventText(const char* functionName, uint32_t error)
{
    char text[MAX_EVENT_TEXT + 1];
    std::snprintf(text, sizeof text, "%s failed with %d", functionName ? functionName : "", static_cast<int>(error));
    return text;
}

ServiceRuntime::ServiceRuntime(ManagerFactory factory) : factory_(std::move(factory)) {}

ServiceRuntime::~ServiceRuntime() = default;

void ServiceRuntime::configure(bool console, uint32_t logLevel, std::u16string logFile)
{
    console_.store(console);
    logLevel_ = logLevel;
    logFile_ = std::move(logFile);
}

int ServiceRuntime::runConsole(const ServiceSettings& settings)
{
    configure(true, settings.logLevel, settings.logFile);
    return static_cast<int>(SvcInit());
}

int ServiceRuntime::runService(const ServiceSettings& settings)
{
    configure(false, settings.logLevel, settings.logFile);
    // Reports stop going to the console from here on.
    commandLine_.store(false);
    if (!platform::startedByServiceManager()) {
        // Started by hand, not by the service manager: the same report and
        // exit code as when the dispatcher cannot connect.
        platform::setLastError(platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        SvcReportEvent("StartServiceCtrlDispatcher");
        return 0;
    }
    return static_cast<int>(ServiceMain());
}

CommandActions ServiceRuntime::actions()
{
    CommandActions a = controlActions();
    a.runConsole = [this](const ServiceSettings& s) { return runConsole(s); };
    a.runService = [this](const ServiceSettings& s) { return runService(s); };
    return a;
}

platform::ServiceStatus ServiceRuntime::status() const
{
    std::lock_guard g(statusLock_);
    return status_;
}

// Under statusLock_, so reports leave in the order they were made.
void ServiceRuntime::sendStatus(const platform::ServiceStatus& status)
{
    if (console_.load())
        return;
    if (!platform::setServiceStatus(status))
        Log::write(0, "ServiceRuntime: status report failed", platform::getLastError());
}

uint32_t ServiceRuntime::ServiceMain()
{
    // No handler to register: the stop control arrives as SIGTERM, caught
    // by SvcInit.
    {
        std::lock_guard g(statusLock_);
        status_.serviceType = platform::SERVICE_WIN32_OWN_PROCESS;
        status_.currentState = platform::SERVICE_START_PENDING;
        status_.win32ExitCode = 0;
        status_.serviceSpecificExitCode = 0;
        status_.waitHint = kStartWaitHintMs;
        status_.controlsAccepted = 0;
        status_.checkPoint = checkPoint_++;
        sendStatus(status_);
    }
    return SvcInit();
}

void ServiceRuntime::ReportSvcStatus(uint32_t state, uint32_t waitHint)
{
    std::lock_guard g(statusLock_);
    reportLocked(state, waitHint);
}

void ServiceRuntime::reportLocked(uint32_t state, uint32_t waitHint)
{
    status_.currentState = state;
    status_.win32ExitCode = 0;
    status_.waitHint = waitHint;
    status_.controlsAccepted = state == platform::SERVICE_START_PENDING ? 0 : platform::SERVICE_ACCEPT_STOP;
    status_.checkPoint =
        state == platform::SERVICE_RUNNING || state == platform::SERVICE_STOPPED ? 0 : checkPoint_++;
    sendStatus(status_);
}

void ServiceRuntime::controlHandler(uint32_t control)
{
    // Interrogate and every other control are ignored.
    if (control != platform::SERVICE_CONTROL_STOP)
        return;
    {
        std::lock_guard g(statusLock_);
        // The service manager holds a stop back until the start is through;
        // a service that has stopped does not go back to stopping.
        if ((status_.controlsAccepted & platform::SERVICE_ACCEPT_STOP) == 0 ||
            status_.currentState == platform::SERVICE_STOPPED)
            return;
        status_.currentState = platform::SERVICE_STOP_PENDING;
        status_.win32ExitCode = 0;
        status_.waitHint = 0;
        status_.controlsAccepted = platform::SERVICE_ACCEPT_STOP;
        status_.checkPoint = checkPoint_++;
        sendStatus(status_);
        // Both reports before the service thread can see the event: its
        // "stopped" must be the last word, never followed by "stopping".
        reportLocked(platform::SERVICE_STOP_PENDING, 0);
        if (stopEvent_)
            stopEvent_->set();
    }
}

void ServiceRuntime::SvcReportEvent(const char* functionName)
{
    const uint32_t error = platform::getLastError();
    const std::string text = eventText(functionName, error);
    Log::lock();
    Log::write(0, text);
    if (commandLine_.load()) {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    Log::unlock();
    platform::reportErrorEvent(kEventSource, text);
    // The caller may still want the error it reported.
    platform::setLastError(error);
}

// Waits for the stop event; a stop signal is the stop control.
void ServiceRuntime::waitForStop(platform::Event& signalled)
{
    platform::Event* stop = nullptr;
    {
        std::lock_guard g(statusLock_);
        stop = stopEvent_.get();
    }
    platform::Waitable* objects[] = {stop, &signalled};
    for (;;) {
        uint32_t woke = platform::waitWithStopSignals(objects, platform::INFINITE);
        if (woke == platform::WAIT_OBJECT_0)
            return;
        if (woke == platform::WAIT_OBJECT_0 + 1) {
            signalled.reset();
            controlHandler(platform::SERVICE_CONTROL_STOP);
            continue;
        }
        // A wait that cannot be made is taken as the stop, rather than a
        // service that can never be stopped.
        Log::write(0, "SvcInit: waiting for the stop failed", platform::getLastError());
        return;
    }
}

uint32_t ServiceRuntime::SvcInit()
{
    const bool console = console_.load();
    commandLine_.store(console);
    if (console) {
        // Log lines appear on the console as well.
        Log::setEcho(true);
        Log::write(0, "Opening log file at \"" + platform::narrow(logFile_) + "\"");
    }
    Log::setLevel(logLevel_);
    Log::setPath(logFile_);   // the command line refused names that do not fit

    std::string started = "KSSService started";
    char16_t version[20] = {};
    if (productVersion(version))
        started += " ver " + platform::narrow(version);
    if (console)
        started += " in console mode";
    if (logLevel_ != 0)
        started += " with log level " + std::to_string(logLevel_);
    started += ". Timestamps in UTC.";
    Log::write(0, started);
    // A log that cannot be written (a directory named by /log, a folder
    // without write access, a file someone else put at its name) is said
    // once, on the console and in the event log; the run goes on.
    if (std::string why = Log::fileProblem(); !why.empty()) {
        const std::string text = "SvcInit: cannot write the log file \"" + platform::narrow(logFile_) + "\": " + why;
        Log::write(0, text);
        platform::reportErrorEvent(kEventSource, text);
    }

    // SIGTERM and SIGINT: the stop control of the service, the Enter of
    // the console. Taken only in the waits below; the manager's threads,
    // started after this, leave them to this thread.
    platform::Event signalled(true);
    std::unique_ptr<platform::Event> stop;
    if (!console)
        stop = std::make_unique<platform::Event>(true, false);
    if (!signalled.valid() || (stop && !stop->valid())) {
        uint32_t error = platform::getLastError();
        SvcReportEvent("SvcInit.CreateEvent");
        ReportSvcStatus(platform::SERVICE_STOPPED, 0);
        return error;
    }

    // As root the service serves every user from its runtime folder: a
    // folder others may write lets them plant or take the names in it (the
    // request socket, the lock), so the service says so and does not start.
    if (platform::runningAsRoot()) {
        const std::string dir = platform::runtimeDir();
        // Made when missing; one that cannot be made is then named by the
        // check (a file in its place, a missing parent).
        platform::makeDirectories(dir, platform::RUNTIME_DIR_MODE);
        std::string problem;
        if (!platform::runtimeDirIsSafe(dir, problem)) {
            const std::string detail = "SvcInit: " + problem;
            Log::write(0, detail);
            platform::reportErrorEvent(kEventSource, detail);
            platform::setLastError(platform::ERROR_ACCESS_DENIED);
            SvcReportEvent("SvcInit: Checking the runtime folder");
            ReportSvcStatus(platform::SERVICE_STOPPED, 0);
            return platform::ERROR_ACCESS_DENIED;
        }
    }

    // Taken before the stop signals are held back: a stop must never wait
    // behind a call on a file that any user can put in the lock's place.
    platform::InstanceLock instance;
    if (!instance.acquire(kInstanceMutexName)) {
        const uint32_t error = platform::getLastError();
        // What failed, and who holds the lock when the system tells it,
        // before the report whose text only says that it failed.
        const std::string detail = "SvcInit: " + instance.failure();
        Log::write(0, detail);
        platform::reportErrorEvent(kEventSource, detail);
        platform::setLastError(error);
        SvcReportEvent(error == platform::ERROR_ALREADY_EXISTS ? "SvcInit: Another controller is already running"
                                                               : "SvcInit: Taking the instance lock");
        ReportSvcStatus(platform::SERVICE_STOPPED, 0);
        return error;
    }
    {
        std::lock_guard g(statusLock_);
        stopEvent_ = std::move(stop);
    }
    platform::StopSignals signals(signalled);
    if (!signals.installed())
        Log::write(0, "SvcInit: no stop signal handlers", platform::getLastError());
    ReportSvcStatus(platform::SERVICE_RUNNING, 0);

    std::unique_ptr<IKMSSMain> manager;
    try {
        manager = factory_ ? factory_(&options_) : nullptr;
        if (manager)
            manager->start();
    } catch (Err& e) {
        e.finish();
    } catch (const std::exception& e) {
        Log::write(0, std::string("SvcInit: the station manager failed to start: ") + e.what());
    }

    if (console) {
        Log::lock();
        std::fputs("Hit <Enter> to exit.\n", stdout);
        std::fflush(stdout);
        Log::unlock();
        // A newline, the end of the input, or a stop signal.
        if (platform::waitForConsoleLine(&signalled, consoleInput_) == platform::ConsoleWait::Failed)
            Log::write(0, "SvcInit: reading the console failed", platform::getLastError());
    } else {
        waitForStop(signalled);
    }

    Log::write(0, "KSSService stopping....");
    {
        // A stop control that comes while the manager stops (a second
        // SIGTERM) is answered, as the first was, with stop pending; it
        // would otherwise wait unseen in the event. Answered on a thread of
        // its own, which ends before "stopped" is reported.
        platform::Event stopped(true, false);
        std::thread watcher;
        if (stopped.valid()) {
            watcher = std::thread([&] {
                platform::Waitable* objects[] = {&stopped, &signalled};
                while (platform::waitWithStopSignals(objects, platform::INFINITE) == platform::WAIT_OBJECT_0 + 1) {
                    signalled.reset();
                    controlHandler(platform::SERVICE_CONTROL_STOP);
                }
            });
        }
        if (manager)
            manager->stop();
        Log::write(0, "KSSService stopped.");
        manager.reset();
        stopped.set();
        if (watcher.joinable())
            watcher.join();
    }

    ReportSvcStatus(platform::SERVICE_STOPPED, 0);
    instance.release();
    {
        std::lock_guard g(statusLock_);
        stopEvent_.reset();
    }
    return 0;
}

} // namespace kss
