// The layer's clock. Every delay and time-out the system waits for goes
// through here, divided by KSS_TIME_SCALE (default 1), so tests can run long
// protocol waits in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// The factor every waited delay is divided by; read once from KSS_TIME_SCALE.
double timeScale();
// For tests in one process: change the factor (must be > 0).
void setTimeScale(double factor);
// A KSS_TIME_SCALE text as a factor: a positive decimal number, held to
// 0.001..1000000; missing or invalid text gives 1.
double parseTimeScale(const char* text);

// A delay of `ms` milliseconds as actually waited for: at least 1 ns when
// ms > 0, at most about 31 years.
std::chrono::nanoseconds scaledDelay(uint64_t ms);

// Monotonic milliseconds since an arbitrary start, not scaled.
uint64_t tickCountMs();

// Sleep for a scaled delay.
void sleepMs(uint64_t ms);

} // namespace platform
