// The service runtime with a fake station manager: SvcInit in the console
// and as the service, the instance mutex, status reports as the service
// manager receives them, the stop control, and event-log reports.
#include "config/Err.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceNotify.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "service/ServiceRuntime.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kss;

// logLines cuts exactly this many characters off the front of every line at least this long, so
// the assertions compare only the message text; shorter lines are kept whole.
constexpr size_t kStampChars = 21;   // "YYYY/MM/DD HH:MM:SS  "

// The station manager's side as SvcInit drives it.
class FakeManager final : public IKMSSMain {
public:
    // Records "made" followed by each byte of the options block as a decimal number, so a test can
    // assert the exact options SvcInit passes without naming the struct's fields; the expected
    // "made 1 1 0 0 1 1" therefore pins down six bytes.
    FakeManager(const ManagerOptions* options, std::vector<std::string>& calls, std::mutex& lock,
                std::function<void()> onStop = {})
        : calls_(calls), lock_(lock), onStop_(std::move(onStop))
    {
        // Every byte is read, so options must not be null.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(options);
        std::string o = "made";
        for (size_t i = 0; i < sizeof(ManagerOptions); ++i)
            o += " " + std::to_string(b[i]);
        add(o);
    }
    // Destruction is recorded so the tests can check that the runtime releases its manager after
    // stopping it, giving the order made, start, stop, destroyed.
    ~FakeManager() override { add("destroyed"); }
    void start() override { add("start"); }
    // The call is recorded before the hook runs, so a hook that blocks, as in the second-stop
    // test, still leaves "stop" visible to the test thread.
    void stop() override
    {
        add("stop");
        if (onStop_)
            onStop_();
    }
    // The remaining overrides do nothing or report failure; the tests here assert only on the
    // recorded made, start, stop and destroyed sequence.
    bool isConnected() override { return true; }
    void markDisconnected() override {}
    bool getServerURL(char16_t*, uint32_t) override { return false; }
    bool setServerURL(const char16_t*) override { return false; }
    bool getSetting(uint32_t, uint32_t&) override { return false; }
    bool setSetting(uint32_t, uint32_t) override { return false; }
    void retryRegistration() override {}
    void resetStations() override {}
    bool getLogFilePath(char16_t*, uint32_t) override { return false; }
    bool addListener(uint32_t, bool) override { return false; }
    bool removeListener(uint32_t) override { return false; }
    bool getStation(int32_t, StationStatus&, bool) override { return false; }
    bool getEvent(uint32_t, ManagerEvent&) override { return false; }

private:
    // Appends under the shared mutex because the constructor, start and stop can run on the
    // service thread while the test thread reads calls().
    void add(const std::string& call)
    {
        std::lock_guard g(lock_);
        calls_.push_back(call);
    }
    // These are references to the fixture's vector and mutex, so the fixture must outlive every
    // FakeManager its factory makes.
    std::vector<std::string>& calls_;
    std::mutex& lock_;
    std::function<void()> onStop_;   // runs inside stop, on the service thread
};

// A notification socket standing in for systemd.
class NotifySocket {
public:
    // Removes any stale socket file first, because bind fails on a path that exists, then binds a
    // datagram socket and points NOTIFY_SOCKET at it so the runtime's status messages arrive here.
    // A failed socket or bind is only recorded as a test failure; construction goes on.
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zero-initialised and at most size minus one bytes are copied, so an over-long
        // path is cut but stays terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            ADD_FAILURE() << "notify socket: " << std::strerror(errno);
        setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket()
    {
        // The variable is removed before the socket closes, so nothing read later in the test
        // finds a path with no reader behind it.
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }
    // The next message, or "" when none comes within the (generous) limit.
    std::string next(int limitMs = 30000)
    {
        // Anything but exactly one ready descriptor, whether a timeout or a poll error, gives "",
        // so next(0) checks that no message is already queued.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, limitMs) != 1)
            return "";
        char buf[4096];
        // Each recv takes one whole datagram, that is one status report; a message longer than the
        // buffer would be cut.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

class ServiceRuntimeTest : public ::testing::Test {
protected:
    // Every test sends event-log reports to events.log in its temporary directory, starts without
    // NOTIFY_SOCKET so no status is sent unless a NotifySocket is made, and starts with no log
    // path and echo off.
    ServiceRuntimeTest()
    {
        setenv("KSS_EVENT_LOG", env.path("events.log").c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        Log::setPath(u"");
        Log::setEcho(false);
    }
    // Log settings are process-wide and outlive the runtime, so they are reset here for the next
    // test.
    ~ServiceRuntimeTest() override
    {
        Log::setPath(u"");
        Log::setEcho(false);
        Log::setLevel(0);
        unsetenv("KSS_EVENT_LOG");
    }

    // Each manager shares calls_ and callsLock_ and gets a copy of onStop_ taken when it is made,
    // so onStop_ must be set before the runtime creates its manager.
    ManagerFactory factory()
    {
        return [this](const ManagerOptions* options) {
            return std::make_unique<FakeManager>(options, calls_, callsLock_, onStop_);
        };
    }
    // Returns a copy made under the lock, so the caller can inspect it while the service thread
    // may still append.
    std::vector<std::string> calls()
    {
        std::lock_guard g(callsLock_);
        return calls_;
    }
    std::u16string logPath() { return platform::fromUtf8(env.path("svc.log")); }
    std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(env.path("svc.log")));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() >= kStampChars ? line.substr(kStampChars) : line);
        return out;
    }

    // A pipe whose read end is the console's input.
    struct Pipe {
        // fd[0] becomes the console input; the write end stays open until closeWrite, so a console
        // run waiting on input sees end of file only after that.
        Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
        ~Pipe() { closeWrite(); if (fd[0] >= 0) close(fd[0]); }
        void write(const std::string& s) { EXPECT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
        // Setting -1 keeps the destructor from closing the write end a second time.
        void closeWrite() { if (fd[1] >= 0) close(fd[1]); fd[1] = -1; }
        int fd[2] = {-1, -1};
    };

    test::TempEnv env;
    std::mutex callsLock_;
    std::vector<std::string> calls_;
    std::function<void()> onStop_;   // what the manager's stop does besides being recorded
};

// The text is the name, " failed with " and the error printed as signed, cut to 79 characters: a
// 100-character name leaves 79 n's, and a 70-character name plus " failed with 183" (86
// characters) keeps its first 79, ending in " failed w".
TEST(EventText, IsNameFailedWithErrorCutAt79)
{
    EXPECT_EQ(eventText("StartServiceCtrlDispatcher", 1063), "StartServiceCtrlDispatcher failed with 1063");
    EXPECT_EQ(eventText("SvcInit: Another controller is already running", 183),
              "SvcInit: Another controller is already running failed with 183");
    // 0xFFFFFFFF read as a signed 32-bit number is -1.
    EXPECT_EQ(eventText("X", 0xFFFFFFFFu), "X failed with -1");   // the number as %d has it
    std::string longName(100, 'n');
    EXPECT_EQ(eventText(longName.c_str(), 5), std::string(79, 'n'));
    std::string near(70, 'n');
    EXPECT_EQ(eventText(near.c_str(), 183), near + " failed w");
}

// For each row the report is printed only while the command-line flag is set, is the last log
// line, is appended to events.log with the "KSSController: " prefix, and leaves the last error as
// it was.
TEST_F(ServiceRuntimeTest, ReportEventGoesToLogConsoleAndEventLog)
{
    Log::setPath(logPath());
    ServiceRuntime runtime(factory());
    struct Row {
        bool commandLine;
        uint32_t error;
        const char* name;
    } rows[] = {{true, 5, "SvcInit.CreateEvent"}, {false, 1063, "StartServiceCtrlDispatcher"}};
    std::string events;
    for (const Row& row : rows) {
        runtime.setCommandLineFlag(row.commandLine);
        platform::setLastError(row.error);
        ::testing::internal::CaptureStdout();
        runtime.SvcReportEvent(row.name);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string text = eventText(row.name, row.error);
        EXPECT_EQ(out, row.commandLine ? text + "\n" : "");
        EXPECT_EQ(logLines().back(), text);
        // events.log is not cleared between rows, so the expected content grows by one line per
        // row.
        events += "KSSController: " + text + "\n";
        EXPECT_EQ(test::readFile(env.path("events.log")), events);
        EXPECT_EQ(platform::getLastError(), row.error);
    }
}

// The rows end the console run with Enter alone, with text then Enter, with end of file on empty
// input, and with text but no newline before end of file; level 0 drops the "with log level" part
// of the start line.
TEST_F(ServiceRuntimeTest, ConsoleRunStartsAndStopsTheManagerAtEnter)
{
    struct Row {
        uint32_t level;
        std::string input;
        bool closeInput;
        const char* startLine;
    } rows[] = {
        {3, "\n", false, "KSSService started ver 2.16.0.0 in console mode with log level 3. Timestamps in UTC."},
        {0, "typed then Enter\n", false, "KSSService started ver 2.16.0.0 in console mode. Timestamps in UTC."},
        {1, "", true, "KSSService started ver 2.16.0.0 in console mode with log level 1. Timestamps in UTC."},
        {2, "no newline", true, "KSSService started ver 2.16.0.0 in console mode with log level 2. Timestamps in UTC."},
    };
    for (const Row& row : rows) {
        // Removing the log and clearing calls_ makes each row's comparisons see only that row's
        // run.
        std::filesystem::remove(env.path("svc.log"));
        calls_.clear();
        Pipe input;
        // The input is queued before the run starts, and closing the write end supplies end of
        // file for the rows that have no Enter.
        input.write(row.input);
        if (row.closeInput)
            input.closeWrite();
        ServiceRuntime runtime(factory());
        runtime.setConsoleInput(input.fd[0]);
        ServiceSettings settings;
        settings.logLevel = row.level;
        settings.logFile = logPath();
        ::testing::internal::CaptureStdout();
        int code = runtime.runConsole(settings);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Echo is turned off and the path cleared after the run, so the next row's setup starts
        // from the fixture's state.
        Log::setEcho(false);
        Log::setPath(u"");

        EXPECT_EQ(code, 0);
        EXPECT_EQ(calls(), (std::vector<std::string>{"made 1 1 0 0 1 1", "start", "stop", "destroyed"}));
        EXPECT_EQ(logLines(), (std::vector<std::string>{row.startLine, "KSSService stopping....", "KSSService stopped."}));
        // Log lines are echoed; the opening line is written before the path is set.
        EXPECT_NE(out.find("Opening log file at \"" + env.path("svc.log") + "\"\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string(row.startLine) + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nHit <Enter> to exit.\n"), std::string::npos) << out;
        // The prompt must appear before the stop begins.
        EXPECT_LT(out.find("Hit <Enter> to exit."), out.find("KSSService stopping...."));
        EXPECT_TRUE(runtime.commandLineFlag());
        EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOPPED);
        // The mutex is free again.
        platform::InstanceLock after;
        EXPECT_TRUE(after.acquire(kInstanceMutexName));
    }
}

// Each row names a log path that cannot be opened; the run still starts and stops the manager and
// returns 0, with the reason printed and sent to the event log.
TEST_F(ServiceRuntimeTest, LogThatCannotBeWrittenIsSaidOnTheConsole)
{
    struct Row {
        std::string path;
        const char* problem;
    } rows[] = {
        {env.path("tmp"), "it is a directory"},
        {env.path("missing/kss.log"), "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        std::filesystem::remove(env.path("events.log"));
        calls_.clear();
        Pipe input;
        input.write("\n");
        ServiceRuntime runtime(factory());
        runtime.setConsoleInput(input.fd[0]);
        // Console mode, level 0, and the unwritable path from the row.
        runtime.configure(true, 0, platform::fromUtf8(row.path));
        ::testing::internal::CaptureStdout();
        uint32_t code = runtime.SvcInit();
        std::string out = ::testing::internal::GetCapturedStdout();
        Log::setEcho(false);
        Log::setPath(u"");

        const std::string text = "SvcInit: cannot write the log file \"" + row.path + "\": " + row.problem;
        EXPECT_EQ(code, 0u);   // the run goes on without its log file
        EXPECT_NE(out.find(text + "\n"), std::string::npos) << out;
        EXPECT_EQ(test::readFile(env.path("events.log")), "KSSController: " + text + "\n");
        EXPECT_EQ(calls(), (std::vector<std::string>{"made 1 1 0 0 1 1", "start", "stop", "destroyed"}));
    }
}

// The lock is held by another object in this process, so both the console and the service run must
// refuse before any manager is made.
TEST_F(ServiceRuntimeTest, SecondControllerIsRefused)
{
    platform::InstanceLock other;
    ASSERT_TRUE(other.acquire(kInstanceMutexName));
    for (bool console : {true, false}) {
        calls_.clear();
        std::filesystem::remove(env.path("events.log"));
        // A socket per row lets the service row check its Starting and Stopped messages.
        NotifySocket notify(env.path("notify"));
        ServiceRuntime runtime(factory());
        // The write end stays open, so a console run that reached the Enter prompt would block;
        // the refusal has to come before it.
        Pipe input;
        runtime.setConsoleInput(input.fd[0]);
        runtime.configure(console, 0, logPath());
        ::testing::internal::CaptureStdout();
        uint32_t code = console ? runtime.SvcInit() : runtime.ServiceMain();
        std::string out = ::testing::internal::GetCapturedStdout();
        Log::setEcho(false);

        // The holder is named where the system tells it: here, this process.
        const std::string holder = "SvcInit: the instance lock \"" + other.path() + "\" is held by process " +
                                   std::to_string(getpid());
        const std::string text = "SvcInit: Another controller is already running failed with 183";
        // ERROR_ALREADY_EXISTS is the 183 shown in the text.
        EXPECT_EQ(code, platform::ERROR_ALREADY_EXISTS);
        EXPECT_TRUE(calls().empty());
        const std::vector<std::string> lines = logLines();
        // Only the last two log lines are fixed, the holder line and then the failure; earlier
        // lines may precede them.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], holder);
        EXPECT_EQ(lines.back(), text);
        EXPECT_EQ(test::readFile(env.path("events.log")), "KSSController: " + holder + "\nKSSController: " + text + "\n");
        // Printed as itself only while the command-line flag is set: in the console.
        EXPECT_EQ(out.find(text + "\n") != std::string::npos, console) << out;
        EXPECT_EQ(out.find(holder + "\n") != std::string::npos, console) << out;
        EXPECT_EQ(out.find("Hit <Enter>"), std::string::npos);
        EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOPPED);
        if (!console) {
            // Even a refused service start first reports start pending with its 3000 ms hint, sent
            // as EXTEND_TIMEOUT_USEC in microseconds, then stopped.
            EXPECT_EQ(notify.next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
            EXPECT_EQ(notify.next(), "STATUS=Stopped");
        }
    }
}

// Any user can put something in the lock's place in the shared runtime
// directory: the start then ends at once, saying what was found, with an
// error of its own rather than "already running".
TEST_F(ServiceRuntimeTest, InstanceLockThatCannotBeTakenSaysWhatFailed)
{
    const std::string lockFile = env.path("run/KSSControllerMutex");
    struct Row {
        const char* kind;
        std::function<void()> make;
    } rows[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0666), 0); }},
        {"a directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(lockFile)); }},
        {"a symbolic link", [&] { ASSERT_EQ(symlink(env.path("elsewhere").c_str(), lockFile.c_str()), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        // remove_all, since the previous row may have left a directory here.
        std::filesystem::remove_all(lockFile);
        std::filesystem::remove(env.path("events.log"));
        std::filesystem::remove(env.path("svc.log"));
        row.make();
        ServiceRuntime runtime(factory());
        Pipe input;
        runtime.setConsoleInput(input.fd[0]);
        runtime.configure(true, 0, logPath());
        ::testing::internal::CaptureStdout();
        uint32_t code = runtime.SvcInit();
        std::string out = ::testing::internal::GetCapturedStdout();
        Log::setEcho(false);

        const std::string detail =
            "SvcInit: the instance lock \"" + lockFile + "\" is " + row.kind + ", not a regular file";
        // Error 6 is the ERROR_INVALID_HANDLE checked below, unlike the 183 of a lock that is
        // already held.
        const std::string text = "SvcInit: Taking the instance lock failed with 6";
        EXPECT_EQ(code, platform::ERROR_INVALID_HANDLE);
        EXPECT_TRUE(calls().empty());
        const std::vector<std::string> lines = logLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], detail);
        EXPECT_EQ(lines.back(), text);
        EXPECT_EQ(test::readFile(env.path("events.log")), "KSSController: " + detail + "\nKSSController: " + text + "\n");
        EXPECT_NE(out.find(detail + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Hit <Enter>"), std::string::npos);
        EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOPPED);
    }
}

TEST_F(ServiceRuntimeTest, ServiceRunsUntilTheStopControl)
{
    // The stop control arrives from another thread (the control handler
    // call) or as SIGTERM.
    for (bool bySignal : {false, true}) {
        calls_.clear();
        NotifySocket notify(env.path(bySignal ? "notify-signal" : "notify-control"));
        ServiceRuntime runtime(factory());
        runtime.configure(false, 0, logPath());
        uint32_t code = 1;
        // ServiceMain blocks until stopped, so it runs on its own thread; code starts at 1, so 0
        // afterwards proves a successful return.
        std::thread service([&] { code = runtime.ServiceMain(); });

        EXPECT_EQ(notify.next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
        EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
        // Interrogate must send nothing: the next message expected belongs to the stop.
        runtime.controlHandler(platform::SERVICE_CONTROL_INTERROGATE);   // ignored
        if (bySignal)
            kill(getpid(), SIGTERM);
        else
            runtime.controlHandler(platform::SERVICE_CONTROL_STOP);
        // Either way of stopping yields two stop-pending messages before the final stopped.
        EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
        EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
        EXPECT_EQ(notify.next(), "STATUS=Stopped");
        service.join();

        // A stop control that comes late (a second SIGTERM while the
        // service finished) does not take it back to stopping. Status
        // messages are sent before the call returns: none is waiting.
        runtime.controlHandler(platform::SERVICE_CONTROL_STOP);
        // A zero limit polls without waiting.
        EXPECT_EQ(notify.next(0), "");

        EXPECT_EQ(code, 0u);
        EXPECT_EQ(calls(), (std::vector<std::string>{"made 1 1 0 0 1 1", "start", "stop", "destroyed"}));
        EXPECT_EQ(logLines().back(), "KSSService stopped.");
        EXPECT_FALSE(runtime.commandLineFlag());
        // Once stopped, the check point is back to 0 and the exit code is 0.
        platform::ServiceStatus s = runtime.status();
        EXPECT_EQ(s.currentState, platform::SERVICE_STOPPED);
        EXPECT_EQ(s.checkPoint, 0u);
        EXPECT_EQ(s.win32ExitCode, 0u);
    }
    // svc.log now holds both runs; the service-mode start line has no "console mode" part, and
    // level 0 has no level part.
    const std::vector<std::string> lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "KSSService started ver 2.16.0.0. Timestamps in UTC."), lines.end());
}

TEST_F(ServiceRuntimeTest, ASecondStopWhileTheManagerStopsIsAnsweredAgain)
{
    // The manager's stop waits until the test lets it go on.
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false, release = false;
    // Set before the runtime is made, because the factory copies onStop_ when it creates the
    // manager.
    onStop_ = [&] {
        std::unique_lock g(lock);
        stopping = true;
        changed.notify_all();
        // The 60-second cap keeps a failing test from hanging for good.
        changed.wait_for(g, std::chrono::seconds(60), [&] { return release; });
    };
    NotifySocket notify(env.path("notify-second"));
    ServiceRuntime runtime(factory());
    runtime.configure(false, 0, logPath());
    std::thread service([&] { runtime.ServiceMain(); });
    EXPECT_EQ(notify.next(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Running");
    kill(getpid(), SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
    {
        std::unique_lock g(lock);
        // Waits until the service thread is inside the manager's stop, so the second signal lands
        // during it.
        ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return stopping; }));
    }
    // systemd's stop again, while the manager stops: stop pending again.
    kill(getpid(), SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
    {
        std::lock_guard g(lock);
        // release is set under the lock before notifying, so the waiting predicate cannot miss it.
        release = true;
    }
    changed.notify_all();
    EXPECT_EQ(notify.next(), "STATUS=Stopped");
    service.join();
    EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOPPED);
}

// Trace: start pending gives check points 1 and 2, running resets to 0, stop pending continues at
// 3, and stopped is 0 again; running and later states accept stop.
TEST_F(ServiceRuntimeTest, StatusReportsCountCheckPoints)
{
    ServiceRuntime runtime(factory());
    runtime.configure(true, 0, u"");   // the console sends nothing
    struct Row {
        uint32_t state;
        uint32_t hint;
        uint32_t accepted;
        uint32_t checkPoint;
    } rows[] = {
        {platform::SERVICE_START_PENDING, 3000, 0, 1},
        {platform::SERVICE_START_PENDING, 3000, 0, 2},
        {platform::SERVICE_RUNNING, 0, platform::SERVICE_ACCEPT_STOP, 0},
        {platform::SERVICE_STOP_PENDING, 0, platform::SERVICE_ACCEPT_STOP, 3},
        {platform::SERVICE_STOPPED, 0, platform::SERVICE_ACCEPT_STOP, 0},
    };
    for (const Row& row : rows) {
        runtime.ReportSvcStatus(row.state, row.hint);
        platform::ServiceStatus s = runtime.status();
        // The service type stays own-process in every report.
        EXPECT_EQ(s.serviceType, platform::SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(s.currentState, row.state);
        EXPECT_EQ(s.waitHint, row.hint);
        EXPECT_EQ(s.controlsAccepted, row.accepted);
        EXPECT_EQ(s.checkPoint, row.checkPoint);
    }
    // A stop while starting is held back.
    runtime.ReportSvcStatus(platform::SERVICE_START_PENDING, 3000);
    // The control is sent while start is pending and must not change the state.
    runtime.controlHandler(platform::SERVICE_CONTROL_STOP);
    EXPECT_EQ(runtime.status().currentState, platform::SERVICE_START_PENDING);
    // Once running it is taken: stop pending, twice, with the next check points.
    runtime.ReportSvcStatus(platform::SERVICE_RUNNING, 0);
    runtime.controlHandler(platform::SERVICE_CONTROL_STOP);
    EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOP_PENDING);
    // The start pending report above took check point 4, and the two stop-pending reports from the
    // control took 5 and 6.
    EXPECT_EQ(runtime.status().checkPoint, 6u);
}

// Run outside a service manager, runService's dispatcher call fails with 1063, which goes only to
// the event log; no manager is made and the run still returns 0.
TEST_F(ServiceRuntimeTest, OutsideTheServiceManagerTheDispatcherFails)
{
    ServiceRuntime runtime(factory());
    ServiceSettings settings;
    settings.logFile = logPath();
    ::testing::internal::CaptureStdout();
    int code = runtime.runService(settings);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "");   // the command-line flag is off by then
    EXPECT_FALSE(runtime.commandLineFlag());
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(test::readFile(env.path("events.log")), "KSSController: StartServiceCtrlDispatcher failed with 1063\n");
}

TEST_F(ServiceRuntimeTest, EventThatCannotBeMadeEndsTheStart)
{
    // Makes an eventfd call fail with EMFILE, so SvcInit cannot create its stop event.
    platform::FailNth<&platform::Syscalls::eventfd> fail(1, EMFILE, 0);
    ServiceRuntime runtime(factory());
    runtime.configure(false, 0, logPath());
    uint32_t code = runtime.SvcInit();
    // The expected code comes from the same errno mapping as the runtime's rather than a fixed
    // number.
    const uint32_t tooMany = platform::winErrorFromErrno(EMFILE);
    EXPECT_EQ(code, tooMany);
    // The failure is logged under the name SvcInit.CreateEvent, before any manager is made, and
    // leaves the status stopped.
    EXPECT_EQ(logLines().back(), "SvcInit.CreateEvent failed with " + std::to_string(tooMany));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(runtime.status().currentState, platform::SERVICE_STOPPED);
}

// EXTEND_TIMEOUT_USEC is added only for pending states with a nonzero hint, in microseconds:
// 4294967295 ms times 1000 gives 4294967295000, which does not fit 32 bits. Running ignores its
// hint, and stopped adds the exit code only when it is nonzero.
TEST(ServiceNotifyText, FollowsTheState)
{
    struct Row {
        uint32_t state;
        uint32_t hint;
        uint32_t exitCode;
        const char* text;
    } rows[] = {
        {platform::SERVICE_START_PENDING, 3000, 0, "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000"},
        {platform::SERVICE_START_PENDING, 0, 0, "STATUS=Starting"},
        {platform::SERVICE_RUNNING, 0, 0, "READY=1\nSTATUS=Running"},
        {platform::SERVICE_RUNNING, 500, 0, "READY=1\nSTATUS=Running"},
        {platform::SERVICE_STOP_PENDING, 0, 0, "STOPPING=1\nSTATUS=Stopping"},
        {platform::SERVICE_STOP_PENDING, 4294967295u, 0, "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=4294967295000"},
        {platform::SERVICE_STOPPED, 0, 0, "STATUS=Stopped"},
        {platform::SERVICE_STOPPED, 0, 183, "STATUS=Stopped (error 183)"},
    };
    for (const Row& row : rows) {
        platform::ServiceStatus s;
        s.currentState = row.state;
        s.waitHint = row.hint;
        s.win32ExitCode = row.exitCode;
        EXPECT_EQ(platform::serviceNotifyText(s), row.text);
    }
    // Without NOTIFY_SOCKET the process is not seen as started by the service manager, and setting
    // a status still reports success.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(platform::startedByServiceManager());
    EXPECT_TRUE(platform::setServiceStatus(platform::ServiceStatus{}));
}

} // namespace
