// Events and one-shot waitable timers as the kernel objects of their names
// (CreateEvent, CreateWaitableTimer), and the wait for any of several
// objects on WaitForMultipleObjects. A Waitable's descriptor is its handle.
#include "platform/Event.h"

#include "platform/Clock.h"
#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <algorithm>
#include <chrono>

namespace platform {

using win32::handleToInt;
using win32::intToHandle;
using win32::recordFailure;

namespace {

using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;   // the timers' 100 ns

bool unusable(uint32_t error)
{
    SetLastError(error ? error : ERROR_INVALID_HANDLE);
    return false;
}

void closeHandle(int handle)
{
    if (handle >= 0 && !CloseHandle(intToHandle(handle)))
        recordFailure("CloseHandle");
}

// Arms a timer to fire after `delay` (at once for zero or less). Arming
// clears a signal the timer holds.
bool armTimer(HANDLE timer, std::chrono::nanoseconds delay)
{
    const int64_t ticks = std::chrono::ceil<Ticks>(delay).count();
    LARGE_INTEGER due;
    due.QuadPart = -(ticks > 0 ? ticks : 1);   // negative: relative to now
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        recordFailure("SetWaitableTimer");
        return false;
    }
    return true;
}

// Disarms a timer and clears its signal. CancelWaitableTimer alone leaves a
// signalled timer signalled, so the timer is first armed far ahead (which
// clears the signal), then cancelled.
bool disarmTimer(HANDLE timer)
{
    LARGE_INTEGER ahead;
    ahead.QuadPart = -(int64_t{365} * 24 * 3600 * 10'000'000);
    if (!SetWaitableTimer(timer, &ahead, 0, nullptr, nullptr, FALSE)) {
        recordFailure("SetWaitableTimer");
        return false;
    }
    if (!CancelWaitableTimer(timer)) {
        recordFailure("CancelWaitableTimer");
        return false;
    }
    return true;
}

} // namespace

// ---- Event ----

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset)
{
    HANDLE h = CreateEventW(nullptr, manualReset ? TRUE : FALSE, initialState ? TRUE : FALSE, nullptr);
    fd_ = handleToInt(h);
    if (fd_ < 0)
        error_ = recordFailure("CreateEvent");
}

Event::~Event() { closeHandle(fd_); }

bool Event::set()
{
    if (fd_ < 0)
        return unusable(error_);
    if (!SetEvent(intToHandle(fd_))) {
        recordFailure("SetEvent");
        return false;
    }
    return true;
}

bool Event::reset()
{
    if (fd_ < 0)
        return unusable(error_);
    if (!ResetEvent(intToHandle(fd_))) {
        recordFailure("ResetEvent");
        return false;
    }
    return true;
}

bool Event::isSet() const
{
    if (fd_ < 0)
        return false;
    const DWORD saved = GetLastError();
    const bool set = WaitForSingleObject(intToHandle(fd_), 0) == WAIT_OBJECT_0;
    // The look took an auto-reset event's signal: give it back.
    if (set && !manualReset_)
        SetEvent(intToHandle(fd_));
    SetLastError(saved);
    return set;
}

// The wait that woke for the event already took an auto-reset signal.
bool Event::consumeSignal() { return true; }

// ---- WaitableTimer ----

WaitableTimer::WaitableTimer(bool manualReset) : manualReset_(manualReset)
{
    HANDLE h = CreateWaitableTimerW(nullptr, manualReset ? TRUE : FALSE, nullptr);
    fd_ = handleToInt(h);
    if (fd_ < 0)
        error_ = recordFailure("CreateWaitableTimer");
}

WaitableTimer::~WaitableTimer()
{
    if (group_)
        leaveGroup();
    else
        closeHandle(fd_);
}

bool WaitableTimer::setRelative(uint64_t ms)
{
    if (group_)
        return setRelativeInGroup(ms);
    if (fd_ < 0)
        return unusable(error_);
    return armTimer(intToHandle(fd_), scaledDelay(ms));
}

bool WaitableTimer::cancel()
{
    if (group_)
        return cancelInGroup();
    if (fd_ < 0)
        return unusable(error_);
    return disarmTimer(intToHandle(fd_));
}

bool WaitableTimer::consumeSignal()
{
    if (group_)
        return consumeSignalInGroup();
    // The wait took an auto-reset timer's signal; a manual-reset one stays
    // signalled until it is armed again or cancelled.
    return true;
}

// ---- TimerGroup ----

TimerGroup::TimerGroup()
{
    // Manual reset: signalled from the earliest due time until the group is
    // re-armed, so every timer of the group that is due can be found.
    HANDLE h = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    fd_ = handleToInt(h);
    if (fd_ < 0)
        error_ = recordFailure("CreateWaitableTimer");
}

TimerGroup::~TimerGroup() { closeHandle(fd_); }

// Manual reset: re-arming the group clears its signal, so nothing to take.
void TimerGroup::takeSignalLocked() {}

bool TimerGroup::rearmLocked()
{
    Clock::time_point earliest;
    const bool any = earliestLocked(earliest);
    HANDLE timer = intToHandle(fd_);
    if (!any)
        return disarmTimer(timer);
    return armTimer(timer, earliest - Clock::now());
}

// ---- waits ----

uint32_t waitForMultipleObjects(std::span<Waitable* const> objects, uint32_t timeoutMs)
{
    if (objects.data() == nullptr || objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // WaitForMultipleObjects refuses the same handle twice, and the timers
    // of a group share one: wait on each handle once, and map a wake back to
    // the objects behind it, lowest index first.
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    size_t slotOf[MAXIMUM_WAIT_OBJECTS];   // object index -> handle slot
    DWORD count = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        const int d = objects[i]->waitDescriptor();
        if (d < 0) {
            SetLastError(objects[i]->unusableReason());
            return WAIT_FAILED;
        }
        HANDLE h = intToHandle(d);
        DWORD slot = 0;
        while (slot < count && handles[slot] != h)
            ++slot;
        if (slot == count)
            handles[count++] = h;
        slotOf[i] = slot;
    }

    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + scaledDelay(timeoutMs);
    // Whole milliseconds left, rounded up so a wait never ends early.
    auto remainingMs = [&]() -> DWORD {
        if (forever)
            return INFINITE;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left <= 0 ? 0 : left >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
    };

    for (;;) {
        const DWORD r = WaitForMultipleObjects(count, handles, FALSE, remainingMs());
        if (r == WAIT_TIMEOUT) {
            if (!forever && Clock::now() >= deadline)
                return WAIT_TIMEOUT;
            continue;
        }
        if (r == WAIT_FAILED) {
            recordFailure("WaitForMultipleObjects");
            return WAIT_FAILED;
        }
        // An abandoned mutex counts as signalled, as for the caller's own wait.
        const DWORD slot = r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + count ? r - WAIT_ABANDONED_0 : r - WAIT_OBJECT_0;
        if (slot >= count) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (slotOf[i] == slot && objects[i]->consumeSignal())
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
        // The handle woke for none of its objects (a group timer whose due
        // timer went away): wait on with what is left.
        if (!forever && Clock::now() >= deadline)
            return WAIT_TIMEOUT;
    }
}

uint32_t waitForSingleObject(Waitable& object, uint32_t timeoutMs)
{
    Waitable* one[] = {&object};
    return waitForMultipleObjects(one, timeoutMs);
}

} // namespace platform
