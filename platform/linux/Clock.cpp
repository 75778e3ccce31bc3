// The layer's clock on CLOCK_MONOTONIC, with the KSS_TIME_SCALE factor that
// divides every waited delay.
#include "platform/Clock.h"

#include "platform/linux/Syscalls.h"

#include <time.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr double kMinScale = 1e-3;
constexpr double kMaxScale = 1e6;
// Far beyond any delay the system asks for, and well inside what timerfd
// and clock_nanosleep accept.
constexpr int64_t kMaxDelayNs = 1'000'000'000'000'000'000;

double clampScale(double factor)
{
    return factor < kMinScale ? kMinScale : factor > kMaxScale ? kMaxScale : factor;
}

std::atomic<double>& scale()
{
    // Read once, at the first delay the process waits for.
    static std::atomic<double> factor{parseTimeScale(std::getenv("KSS_TIME_SCALE"))};
    return factor;
}

timespec monotonicNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

double parseTimeScale(const char* text)
{
    if (!text)
        return 1.0;
    const char* begin = text;
    const char* end = text + std::strlen(text);
    while (begin < end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    double factor = 0;
    // from_chars: locale-independent, no hex, no leading '+'.
    auto [ptr, ec] = std::from_chars(begin, end, factor, std::chars_format::general);
    if (begin == end || ec != std::errc() || ptr != end || !std::isfinite(factor) || factor <= 0)
        return 1.0;
    return clampScale(factor);
}

double timeScale() { return scale().load(std::memory_order_relaxed); }

void setTimeScale(double factor)
{
    if (!std::isfinite(factor) || factor <= 0)
        return;
    scale().store(clampScale(factor), std::memory_order_relaxed);
}

std::chrono::nanoseconds scaledDelay(uint64_t ms)
{
    if (ms == 0)
        return std::chrono::nanoseconds(0);
    double ns = static_cast<double>(ms) * 1e6 / timeScale();
    if (ns >= static_cast<double>(kMaxDelayNs))
        return std::chrono::nanoseconds(kMaxDelayNs);
    if (ns < 1.0)
        return std::chrono::nanoseconds(1);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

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
