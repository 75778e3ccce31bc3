// The layer's clock: KSS_TIME_SCALE parsing, scaled delays and sleeps.
#include "platform/Clock.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

using namespace platform;

namespace {

// The time scale is process-wide. The fixture saves it when built and restores it in TearDown, so
// a test's factor does not carry into later tests.
class ClockTest : public ::testing::Test {
protected:
    void TearDown() override { setTimeScale(savedScale_); }

    kss::test::TempEnv env_;
    double savedScale_ = timeScale();
};

// parseTimeScale only reads text and changes no state, so no fixture is needed. Surrounding
// whitespace is allowed, but any other extra text, a non-positive value or a non-finite value
// gives 1. Finite values are clamped to 0.001..1000000. "1e400" overflows a double and so gives 1
// instead of the upper bound.
TEST(ClockScale, ParsesAPositiveDecimalFactorElseOne)
{
    struct Row {
        const char* text;
        double expected;
    } rows[] = {
        {nullptr, 1},
        {"", 1},
        {"1", 1},
        {"100", 100},
        {"2.5", 2.5},
        {"1e5", 1e5},
        {" 10\t", 10},
        {"0.5", 0.5},
        // Held to 0.001..1000000.
        {"1e9", 1e6},
        {"0.00001", 1e-3},
        // Invalid: the default.
        {"0", 1},
        {"-5", 1},
        {"abc", 1},
        {"10x", 1},
        {"1 0", 1},
        {"1,5", 1},
        {"0x10", 1},
        {"inf", 1},
        {"nan", 1},
        {"1e400", 1},
        {"   ", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "(null)");
        EXPECT_DOUBLE_EQ(parseTimeScale(row.text), row.expected);
    }
}

// Zero, negative, NaN and infinite factors are ignored and the old factor stays. Too large a
// factor is clamped to 1e6.
TEST_F(ClockTest, SetTimeScaleKeepsTheFactorForBadValues)
{
    setTimeScale(50);
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        setTimeScale(bad);
        EXPECT_DOUBLE_EQ(timeScale(), 50);
    }
    setTimeScale(1e12);
    EXPECT_DOUBLE_EQ(timeScale(), 1e6);
}

// The result is ms * 1e6 / scale nanoseconds. For example, 6000 ms at 1000 gives 6e6 ns, and 1000
// ms at 0.5 gives 2e9 ns. A result past 1e18 ns is capped.
TEST_F(ClockTest, ScaledDelayDividesByTheFactor)
{
    using std::chrono::nanoseconds;
    struct Row {
        double scale;
        uint64_t ms;
        int64_t expectedNs;
    } rows[] = {
        {1, 0, 0},
        {1, 1, 1'000'000},
        {1, 6000, 6'000'000'000},
        {1, 60000, 60'000'000'000},
        {1, 0xFFFFFFFFu, 4'294'967'295'000'000},
        {1000, 6000, 6'000'000},
        {1e5, 60000, 600'000},
        {0.5, 1000, 2'000'000'000},
        {1e6, 1, 1},
        {1e6, 0, 0},
        // Capped far beyond any real delay instead of overflowing.
        {1, UINT64_MAX, 1'000'000'000'000'000'000},
        {1e-3, UINT64_MAX / 2, 1'000'000'000'000'000'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.scale << " x " << row.ms);
        setTimeScale(row.scale);
        EXPECT_EQ(scaledDelay(row.ms), nanoseconds(row.expectedNs));
    }
}

// Only a lower bound is checked, since a sleep may overrun. 2000 ms at scale 100 is 20 ms.
TEST_F(ClockTest, SleepLastsAtLeastTheScaledDelay)
{
    struct Row {
        double scale;
        uint64_t ms;
        std::chrono::milliseconds atLeast;
    } rows[] = {
        {1, 20, std::chrono::milliseconds(20)},
        {100, 2000, std::chrono::milliseconds(20)},
    };
    for (const Row& row : rows) {
        setTimeScale(row.scale);
        auto start = std::chrono::steady_clock::now();
        sleepMs(row.ms);
        EXPECT_GE(std::chrono::steady_clock::now() - start, row.atLeast);
    }
}

// A busy wait of at least 5 real ms. Both millisecond readings may be truncated, so at least 4
// must pass. A tick count that was scaled would run far ahead of the elapsed time.
TEST_F(ClockTest, TickCountIsRealMonotonicMilliseconds)
{
    setTimeScale(1e-3);   // would make a scaled count a thousand times too fast
    auto start = std::chrono::steady_clock::now();
    uint64_t first = tickCountMs();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5)) {
    }
    uint64_t second = tickCountMs();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(second, first + 4);
    EXPECT_LE(second - first, static_cast<uint64_t>(elapsed.count()) + 1);
}

} // namespace
