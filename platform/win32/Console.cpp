// The console on Windows: Ctrl+C, Ctrl+Break and closing the console window
// set the stop event (SetConsoleCtrlHandler), and a line on standard input
// is read by a helper thread that signals an event, since a pipe or a file
// given as standard input cannot be waited on.
#include "platform/Console.h"

#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace {

std::mutex gStopLock;
std::vector<Event*> gStopEvents;   // under gStopLock; the last one gets the signals

BOOL WINAPI onConsoleControl(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        std::lock_guard g(gStopLock);
        if (gStopEvents.empty())
            return FALSE;
        gStopEvents.back()->set();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

struct StopSignals::Saved {
    Event* stop;
};

StopSignals::StopSignals(Event& stop)
{
    std::lock_guard g(gStopLock);
    if (gStopEvents.empty() && !SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
        win32::recordFailure("SetConsoleCtrlHandler");
        return;
    }
    gStopEvents.push_back(&stop);
    saved_ = std::make_unique<Saved>(Saved{&stop});
}

StopSignals::~StopSignals()
{
    if (!saved_)
        return;
    std::lock_guard g(gStopLock);
    std::erase(gStopEvents, saved_->stop);
    if (gStopEvents.empty())
        SetConsoleCtrlHandler(onConsoleControl, FALSE);
}

// Writes to a pipe whose reader has gone fail with ERROR_NO_DATA on Windows;
// nothing ends the process.
bool ignoreBrokenPipes() { return true; }

uint32_t waitWithStopSignals(std::span<Waitable* const> objects, uint32_t timeoutMs)
{
    return waitForMultipleObjects(objects, timeoutMs);
}

namespace {

// One reader of standard input for the process: it reads until a newline
// or the end of the input, then signals and waits to be asked again.
class LineReader {
public:
    static LineReader& instance()
    {
        static LineReader* reader = new LineReader;   // its thread outlives main's locals
        return *reader;
    }

    // Starts a read when none is under way; the event is set when it ends.
    Event& ask()
    {
        std::lock_guard g(lock_);
        if (!busy_ && !finished_) {
            busy_ = true;
            std::thread([this] { run(); }).detach();
        }
        return done_;
    }

    ConsoleWait outcome()
    {
        std::lock_guard g(lock_);
        const ConsoleWait result = result_;
        finished_ = false;
        return result;
    }

private:
    void run()
    {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        ConsoleWait result = ConsoleWait::EndOfInput;
        uint32_t error = 0;
        if (in && in != INVALID_HANDLE_VALUE) {
            for (;;) {
                char c = 0;
                DWORD n = 0;
                if (!ReadFile(in, &c, 1, &n, nullptr)) {
                    error = GetLastError();
                    result = error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? ConsoleWait::EndOfInput
                                                                                       : ConsoleWait::Failed;
                    break;
                }
                if (n == 0)
                    break;
                if (c == '\n') {
                    result = ConsoleWait::Line;
                    break;
                }
            }
        }
        std::lock_guard g(lock_);
        result_ = result;
        error_ = error;
        busy_ = false;
        finished_ = true;
        done_.set();
    }

    std::mutex lock_;
    Event done_{false};                             // auto reset: one per finished read
    bool busy_ = false;                             // under lock_
    bool finished_ = false;                         // under lock_: a result not yet taken
    ConsoleWait result_ = ConsoleWait::EndOfInput;  // under lock_
    uint32_t error_ = 0;                            // under lock_
};

} // namespace

// `input` other than standard input is not offered on Windows.
ConsoleWait waitForConsoleLine(Waitable* stop, int input)
{
    if (input != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ConsoleWait::Failed;
    }
    LineReader& reader = LineReader::instance();
    Event& done = reader.ask();
    Waitable* objects[] = {&done, stop};
    const uint32_t r = waitForMultipleObjects(std::span<Waitable* const>(objects, stop ? 2 : 1), INFINITE);
    if (r == WAIT_OBJECT_0)
        return reader.outcome();
    if (r == WAIT_OBJECT_0 + 1)
        return ConsoleWait::Stopped;
    return ConsoleWait::Failed;
}

} // namespace platform
