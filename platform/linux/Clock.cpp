// The layer's clock on CLOCK_MONOTONIC and its scaled sleep.
#include "platform/Clock.h"

#include "platform/linux/Syscalls.h"

#include <time.h>

namespace platform {

namespace {

timespec monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

uint64_t tickCountMs()
{
    timespec now = monotonicNow();
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1'000'000u;
}

void sleepMs(uint64_t ms)
{
    int64_t delay = scaledDelay(ms).count();
    if (delay == 0)
        return;
    // An absolute deadline, so a sleep resumed after a signal does not start over.
    timespec deadline = monotonicNow();
    deadline.tv_sec += static_cast<time_t>(delay / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(delay % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    if (retryOnEintr([&] { return sys().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr); }) != 0)
        recordFailure("clock_nanosleep", errno);
}

} // namespace platform
