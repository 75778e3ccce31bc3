// The KSS_TIME_SCALE factor that divides every waited delay; the clock and
// the sleep themselves are each platform's.
#include "platform/Clock.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr double kMinScale = 1e-3;
constexpr double kMaxScale = 1e6;
// Far beyond any delay the system asks for, and well inside what every
// platform's timers accept.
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

} // namespace platform
