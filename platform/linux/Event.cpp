// Events on eventfd, one-shot waitable timers on timerfd (CLOCK_MONOTONIC),
// and the wait for any of several objects on poll().
#include "platform/Event.h"

#include "platform/Clock.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform {

namespace {

// Takes whatever signal the descriptor holds. An eventfd read answers the
// whole count and zeroes it, so one read clears any number of set() calls;
// a timerfd read zeroes its expiry count. True when a signal was taken;
// `empty` tells "nothing to take" (EAGAIN) apart from a failure.
bool takeSignal(int fd, bool& empty)
{
    empty = false;
    uint64_t count = 0;
    ssize_t n = retryOnEintr([&] { return sys().read(fd, &count, sizeof count); });
    if (n == static_cast<ssize_t>(sizeof count))
        return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        empty = true;
        return false;
    }
    recordFailure("read", n < 0 ? errno : EIO);
    return false;
}

// Clears a pending signal; true unless the read failed.
bool drain(int fd)
{
    bool empty = false;
    return takeSignal(fd, empty) || empty;
}

// A call on an object that could not be made fails with the reason it
// could not (running out of descriptors, say), not with a vague "invalid".
bool unusable(uint32_t error)
{
    setLastError(error ? error : ERROR_INVALID_HANDLE);
    return false;
}

void closeDescriptor(int fd)
{
    // No retry after EINTR: the descriptor is gone either way on Linux.
    if (fd >= 0 && sys().close(fd) != 0)
        recordFailure("close", errno);
}

} // namespace

// ---- Event ----

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset)
{
    fd_ = sys().eventfd(initialState ? 1u : 0u, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        error_ = recordFailure("eventfd", errno);
}

Event::~Event() { closeDescriptor(fd_); }

bool Event::set()
{
    if (fd_ < 0)
        return unusable(error_);
    uint64_t one = 1;
    ssize_t n = retryOnEintr([&] { return sys().write(fd_, &one, sizeof one); });
    if (n == static_cast<ssize_t>(sizeof one))
        return true;
    // EAGAIN: the count is at its limit, so the event is set already.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;
    recordFailure("write", n < 0 ? errno : EIO);
    return false;
}

bool Event::reset()
{
    if (fd_ < 0)
        return unusable(error_);
    return drain(fd_);
}

bool Event::isSet() const
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int n = retryOnEintr([&] { return sys().poll(&p, 1, 0); });
    if (n < 0) {
        recordFailure("poll", errno);
        return false;
    }
    return n > 0 && (p.revents & POLLIN) != 0;
}

bool Event::consumeSignal()
{
    if (manualReset_)
        return true;
    bool empty = false;
    return takeSignal(fd_, empty);
}

// ---- WaitableTimer ----

namespace {

bool setTimer(int fd, int64_t ns)
{
    itimerspec due{};   // zero interval: one-shot; zero value: disarmed
    due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (sys().timerfd_settime(fd, 0, &due, nullptr) != 0) {
        recordFailure("timerfd_settime", errno);
        return false;
    }
    return true;
}

} // namespace

WaitableTimer::WaitableTimer(bool manualReset) : manualReset_(manualReset)
{
    fd_ = sys().timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        error_ = recordFailure("timerfd_create", errno);
}

WaitableTimer::~WaitableTimer()
{
    if (group_)
        leaveGroup();
    else
        closeDescriptor(fd_);
}

bool WaitableTimer::setRelative(uint64_t ms)
{
    if (group_)
        return setRelativeInGroup(ms);
    if (fd_ < 0)
        return unusable(error_);
    // Disarm and drain before arming: an expiry of the old arming must not
    // count as the new one, and a new one that fires at once must not be
    // drained away.
    if (!cancel())
        return false;
    int64_t ns = ms == 0 ? 1 : scaledDelay(ms).count();   // a zero value would disarm
    return setTimer(fd_, ns);
}

bool WaitableTimer::cancel()
{
    if (group_)
        return cancelInGroup();
    if (fd_ < 0)
        return unusable(error_);
    return setTimer(fd_, 0) && drain(fd_);
}

bool WaitableTimer::consumeSignal()
{
    if (group_)
        return consumeSignalInGroup();
    // A manual-reset timer stays readable until it is armed again or cancelled.
    if (manualReset_)
        return true;
    bool empty = false;
    return takeSignal(fd_, empty);
}

// ---- TimerGroup ----

TimerGroup::TimerGroup()
{
    fd_ = sys().timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0)
        error_ = recordFailure("timerfd_create", errno);
}

TimerGroup::~TimerGroup() { closeDescriptor(fd_); }

void TimerGroup::takeSignalLocked() { drain(fd_); }   // the expiry count the wait saw

bool TimerGroup::rearmLocked()
{
    Clock::time_point earliest;
    const bool any = earliestLocked(earliest);
    // Absolute on the monotonic clock: a due time already past fires at
    // once, and re-arming also clears an expiry not yet read. Zero would
    // disarm, so the earliest possible time stands for "now".
    itimerspec due{};
    if (any) {
        const int64_t ns = std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::nanoseconds>(earliest.time_since_epoch()).count());
        due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    if (sys().timerfd_settime(fd_, any ? TFD_TIMER_ABSTIME : 0, &due, nullptr) != 0) {
        recordFailure("timerfd_settime", errno);
        return false;
    }
    return true;
}

// ---- waits ----

uint32_t waitForMultipleObjects(std::span<Waitable* const> objects, uint32_t timeoutMs)
{
    if (objects.data() == nullptr || objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        setLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < objects.size(); ++i) {
        if (objects[i] == nullptr) {
            setLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        int fd = objects[i]->waitDescriptor();
        if (fd < 0) {
            setLastError(objects[i]->unusableReason());
            return WAIT_FAILED;
        }
        fds[i] = pollfd{fd, POLLIN, 0};
    }

    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + scaledDelay(timeoutMs);
    // Whole milliseconds left, rounded up so a wait never ends early.
    auto remainingMs = [&]() -> int {
        if (forever)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    };

    for (;;) {
        int ready = retryOnEintr([&] { return sys().poll(fds, objects.size(), remainingMs()); });
        if (ready < 0) {
            recordFailure("poll", errno);
            return WAIT_FAILED;
        }
        if (ready == 0) {
            if (!forever && Clock::now() >= deadline)
                return WAIT_TIMEOUT;
            continue;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (fds[i].revents & POLLNVAL) {
                setLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            // Hang-up and error count as signalled: a read then reports them.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->consumeSignal())
                return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
        }
        // Every signal seen was taken by another waiter: wait on with what is left.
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
