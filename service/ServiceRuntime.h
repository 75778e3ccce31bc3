// The service program's life as a service and in the console: status
// reports, the single instance on the computer, the station manager from
// start to stop, and reports of failed calls to the event log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "records/IKMSSMain.h"
#include "platform/Event.h"
#include "platform/ServiceNotify.h"
#include "service/CommandLine.h"

namespace kss {

// Makes the station manager; the program's makes a KMSSMain, tests a fake.
using ManagerFactory = std::function<std::unique_ptr<IKMSSMain>(const ManagerOptions*)>;

// The name of the machine-wide mutex, shared with the desktop program.
inline constexpr const char* kInstanceMutexName = "Global\\KSSControllerMutex";
// Most characters of an event report text.
constexpr size_t MAX_EVENT_TEXT = 79;

// "<function> failed with <error>", cut at 79 characters.
std::string eventText(const char* functionName, uint32_t error);

// One per process. SvcInit and ServiceMain run on the main thread; the
// control handler may be called from any thread.
class ServiceRuntime {
public:
    explicit ServiceRuntime(ManagerFactory factory);
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    // The settings of the command line SvcInit works with.
    void configure(bool console, uint32_t logLevel, std::u16string logFile);
    // Where the console mode reads its Enter from (standard input unless set).
    void setConsoleInput(int descriptor) { consoleInput_ = descriptor; }

    // The command line's last two steps: run in the console, or hand over to
    // the service manager. Both answer the program's exit code.
    int runConsole(const ServiceSettings& settings);
    int runService(const ServiceSettings& settings);
    // Every action of the command line, bound to this runtime.
    CommandActions actions();

    // As the service: start pending, then SvcInit; answers its result.
    uint32_t ServiceMain();
    // Runs the manager until the stop (Enter in the console); 0 or the error
    // that kept it from running.
    uint32_t SvcInit();
    void ReportSvcStatus(uint32_t state, uint32_t waitHint);
    // Reports a failed call with the calling thread's last error: the log,
    // standard output while the command-line flag is set, and the event log.
    void SvcReportEvent(const char* functionName);
    // The control handler: only the stop control does anything.
    void controlHandler(uint32_t control);

    bool commandLineFlag() const { return commandLine_.load(); }
    void setCommandLineFlag(bool set) { commandLine_.store(set); }
    platform::ServiceStatus status() const;

private:
    void sendStatus(const platform::ServiceStatus& status);
    // ReportSvcStatus with the status lock held.
    void reportLocked(uint32_t state, uint32_t waitHint);
    void waitForStop(platform::Event& signalled);

    const ManagerFactory factory_;
    const ManagerOptions options_{1, 1, 0, 0, 1, 1};   // hosted by the service, pipe server on
    std::atomic<bool> commandLine_{true};   // from program start until the dispatcher starts
    std::atomic<bool> console_{false};      // set by configure before SvcInit
    uint32_t logLevel_ = 0;                 // main thread only
    std::u16string logFile_;                // main thread only
    int consoleInput_ = 0;                  // main thread only

    mutable std::mutex statusLock_;         // the three below
    platform::ServiceStatus status_;
    uint32_t checkPoint_ = 1;               // next check point
    std::unique_ptr<platform::Event> stopEvent_;   // service mode, while SvcInit runs
};

} // namespace kss
