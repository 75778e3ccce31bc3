// The layer's clock on the performance counter (GetTickCount64 moves in steps
// of 10-16 ms) and its scaled sleep on a waitable timer (finer than Sleep's
// milliseconds, for scaled delays).
#include "platform/Clock.h"

#include "platform/win32/Win32.h"

#include <chrono>

namespace platform {

uint64_t tickCountMs()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);   // never fails on XP and later
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // In two steps, so the product cannot overflow.
    const int64_t seconds = now.QuadPart / frequency;
    const int64_t rest = now.QuadPart % frequency;
    return static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(rest * 1000 / frequency);
}

void sleepMs(uint64_t ms)
{
    const auto delay = scaledDelay(ms);
    if (delay.count() == 0)
        return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + delay;
    HANDLE timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    // A timer may fire a little before its due time: sleep on until the
    // deadline has truly passed.
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        const int64_t left100ns = std::chrono::ceil<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
                                      deadline - now).count();
        LARGE_INTEGER due;
        due.QuadPart = -(left100ns > 0 ? left100ns : 1);   // negative: relative
        if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
            WaitForSingleObject(timer, INFINITE);
        } else {
            const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            Sleep(static_cast<DWORD>(leftMs > 0x7FFFFFFF ? 0x7FFFFFFF : leftMs));
        }
    }
    if (timer)
        CloseHandle(timer);
}

} // namespace platform
