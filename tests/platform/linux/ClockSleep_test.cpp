// The sleep on Linux: interrupted by signals, it resumes for what is left.
#include "platform/Clock.h"

#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform;

namespace {

TEST(ClockSleep, ResumesAfterASignal)
{
    kss::test::TempEnv env;
    FailNth<&Syscalls::clock_nanosleep> interrupted(1, EINTR, 2);
    auto start = std::chrono::steady_clock::now();
    sleepMs(15);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
    EXPECT_EQ(interrupted.calls(), 3u);
}

} // namespace
