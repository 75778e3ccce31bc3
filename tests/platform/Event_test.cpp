// Events, waitable timers and the wait for several objects: reset
// semantics, which object wins, time-outs, the time scale and bad arguments.
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"
#include "tests/platform/Pending.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Polls `condition` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& condition, int limitMs = 10000)
{
    // Polls about once a millisecond, so limitMs is roughly a lower bound in milliseconds; the
    // last check after the loop still counts a condition that came true on the final sleep.
    for (int waited = 0; waited < limitMs; ++waited) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

using kss::test::pending;

// The fixture saves the global time scale when it is built and restores it in TearDown, so a test
// that speeds time up cannot shorten the waits of later tests.
class WaitTest : public ::testing::Test {
protected:
    void TearDown() override { setTimeScale(savedScale_); }

    kss::test::TempEnv env_;
    double savedScale_ = timeScale();
};

// ---- reset semantics ----

enum class Op { Set, Reset, Wait, IsSet };
struct Step {
    Op op;
    uint32_t expected;   // wait result, or 1/0 for IsSet
};
// manual and initial go straight to the Event constructor, and the steps run in order against that
// one event.
struct ResetCase {
    const char* name;
    bool manual;
    bool initial;
    std::vector<Step> steps;
};

// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class EventReset : public WaitTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(EventReset, FollowsItsResetMode)
{
    const ResetCase& c = GetParam();
    Event event(c.manual, c.initial);
    ASSERT_TRUE(event.valid());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // Tags every failure with the step index, since one case runs many steps.
        SCOPED_TRACE(::testing::Message() << "step " << i);
        const Step& s = c.steps[i];
        switch (s.op) {
        // Set and Reset use ASSERT because every later step depends on them having worked.
        case Op::Set: ASSERT_TRUE(event.set()); break;
        case Op::Reset: ASSERT_TRUE(event.reset()); break;
        // A time-out of 0 only polls, and on an auto-reset event a signalled poll consumes the
        // signal, which is why two waits in a row differ.
        case Op::Wait: EXPECT_EQ(waitForSingleObject(event, 0), s.expected); break;
        // IsSet reads the state without consuming it, as AutoSetConsumedByOneWait checks by asking
        // twice before the wait.
        case Op::IsSet: EXPECT_EQ(event.isSet(), s.expected != 0); break;
        }
    }
}

constexpr uint32_t kSignalled = WAIT_OBJECT_0;
constexpr uint32_t kTimedOut = WAIT_TIMEOUT;

INSTANTIATE_TEST_SUITE_P(
    Cases, EventReset,
    ::testing::Values(
        ResetCase{"ManualStartsUnset", true, false, {{Op::IsSet, 0}, {Op::Wait, kTimedOut}}},
        ResetCase{"ManualInitiallySetStaysSet", true, true, {{Op::Wait, kSignalled}, {Op::Wait, kSignalled}, {Op::IsSet, 1}}},
        ResetCase{"ManualSetUntilReset", true, false,
                  {{Op::Set, 0}, {Op::Wait, kSignalled}, {Op::Wait, kSignalled}, {Op::Reset, 0}, {Op::Wait, kTimedOut}}},
        ResetCase{"ManualSetTwiceOneResetClears", true, false,
                  {{Op::Set, 0}, {Op::Set, 0}, {Op::Reset, 0}, {Op::IsSet, 0}, {Op::Wait, kTimedOut}}},
        ResetCase{"ManualResetWhenUnsetIsHarmless", true, false, {{Op::Reset, 0}, {Op::Set, 0}, {Op::Wait, kSignalled}}},
        ResetCase{"AutoInitiallySetOneWaitTakesIt", false, true, {{Op::Wait, kSignalled}, {Op::Wait, kTimedOut}}},
        ResetCase{"AutoSetConsumedByOneWait", false, false,
                  {{Op::Set, 0}, {Op::IsSet, 1}, {Op::IsSet, 1}, {Op::Wait, kSignalled}, {Op::IsSet, 0}, {Op::Wait, kTimedOut}}},
        ResetCase{"AutoSetTwiceIsSetOnce", false, false,
                  {{Op::Set, 0}, {Op::Set, 0}, {Op::Set, 0}, {Op::Wait, kSignalled}, {Op::Wait, kTimedOut}}},
        ResetCase{"AutoResetClears", false, false, {{Op::Set, 0}, {Op::Reset, 0}, {Op::Wait, kTimedOut}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- which object wins ----

struct LowestCase {
    std::vector<int> set;              // indexes of the auto-reset events set before waiting
    std::vector<uint32_t> results;     // the waits that follow, each with time-out 0
};

void PrintTo(const LowestCase& c, std::ostream* os)
{
    *os << "set";
    for (int i : c.set)
        *os << ' ' << i;
}

class LowestIndex : public WaitTest, public ::testing::WithParamInterface<LowestCase> {};

// Five auto-reset events: each wait with time-out 0 returns the lowest set index and clears only
// that event. For example, with {3, 1} set, the waits give 1, then 3, then WAIT_TIMEOUT.
TEST_P(LowestIndex, WinsAndOnlyItIsConsumed)
{
    std::vector<std::unique_ptr<Event>> events;
    std::vector<Waitable*> objects;
    for (int i = 0; i < 5; ++i) {
        events.push_back(std::make_unique<Event>(false));
        objects.push_back(events.back().get());
    }
    for (int i : GetParam().set)
        ASSERT_TRUE(events[i]->set());
    for (uint32_t expected : GetParam().results)
        EXPECT_EQ(waitForMultipleObjects(objects, 0), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LowestIndex,
                         ::testing::Values(LowestCase{{}, {WAIT_TIMEOUT}},
                                           LowestCase{{4}, {4, WAIT_TIMEOUT}},
                                           LowestCase{{3, 1}, {1, 3, WAIT_TIMEOUT}},
                                           LowestCase{{0, 2, 4}, {0, 2, 4, WAIT_TIMEOUT}},
                                           LowestCase{{4, 3, 2, 1, 0}, {0, 1, 2, 3, 4, WAIT_TIMEOUT}}));

// stop is manual at index 0 and work is auto at index 1. stop wins both waits because it stays
// set, and since only the winner is consumed, work is still signalled afterwards.
TEST_F(WaitTest, ManualObjectBeforeAutoKeepsWinningAndLeavesAutoSignalled)
{
    Event stop(true), work(false);
    Waitable* objects[] = {&stop, &work};
    ASSERT_TRUE(work.set());
    ASSERT_TRUE(stop.set());
    EXPECT_EQ(waitForMultipleObjects(objects, 0), WAIT_OBJECT_0);
    EXPECT_EQ(waitForMultipleObjects(objects, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(work.isSet());
}

TEST_F(WaitTest, TimeOutNeverEndsEarly)
{
    // A manual event that is never set, so the wait can only end by timing out.
    Event event(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForSingleObject(event, 30), WAIT_TIMEOUT);
    // Measured on the steady clock, so a wall-clock change cannot make an early return look long
    // enough.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(WaitTest, SetFromAnotherThreadEndsAnEndlessWait)
{
    Event event(false);
    std::atomic<uint32_t> result{WAIT_FAILED};
    std::atomic<bool> done{false};
    // The waiter may start only after set() has run; the signal persists until a wait takes it, so
    // the order does not matter.
    std::thread waiter([&] {
        result = waitForSingleObject(event, INFINITE);
        done = true;
    });
    ASSERT_TRUE(event.set());
    bool ended = eventually([&] { return done.load(); });
    // If the waiter is stuck, a second set releases it so that join cannot hang and the failure is
    // reported below.
    if (!ended)
        event.set();
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result, WAIT_OBJECT_0);
    // The event is auto reset, so the waiter's wake must have consumed the signal.
    EXPECT_FALSE(event.isSet());
}

// ---- timers ----

// Runs a wait on another thread; if it has not ended within a generous
// limit, `release` ends it so the test fails instead of hanging.
uint32_t waitOnThread(std::vector<Waitable*> objects, uint32_t timeoutMs, Event& release, bool& endedInTime)
{
    std::atomic<uint32_t> result{WAIT_FAILED};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = waitForMultipleObjects(objects, timeoutMs);
        done = true;
    });
    endedInTime = eventually([&] { return done.load(); });
    if (!endedInTime)
        release.set();
    waiter.join();
    return result;
}


// A timer of each kind: its own descriptor with either reset mode, or one
// of a group sharing a descriptor (always auto reset).
enum class TimerKind { Auto, Manual, Grouped };

// group is declared before timer, so it exists when timer's initializer reads it. Members are
// destroyed in reverse order, so both timers go before their group.
struct TimerUnderTest {
    explicit TimerUnderTest(TimerKind kind)
        : group(kind == TimerKind::Grouped ? std::make_unique<TimerGroup>() : nullptr),
          timer(group ? std::make_unique<WaitableTimer>(*group) : std::make_unique<WaitableTimer>(kind == TimerKind::Manual))
    {
        // A neighbour in the group that stays armed far ahead must change nothing.
        if (group) {
            neighbour = std::make_unique<WaitableTimer>(*group);
            // 600000 ms is ten minutes, far beyond any test, so the neighbour should never fire
            // during one.
            neighbour->setRelative(600000);
        }
    }
    std::unique_ptr<TimerGroup> group;
    std::unique_ptr<WaitableTimer> timer;
    std::unique_ptr<WaitableTimer> neighbour;
};

class TimerMode : public WaitTest, public ::testing::WithParamInterface<TimerKind> {};

TEST_P(TimerMode, FiresAfterArmingThenFollowsItsResetMode)
{
    const bool manual = GetParam() == TimerKind::Manual;
    TimerUnderTest t(GetParam());
    WaitableTimer& timer = *t.timer;
    ASSERT_TRUE(timer.valid());
    EXPECT_EQ(waitForSingleObject(timer, 0), WAIT_TIMEOUT);   // not armed yet
    ASSERT_TRUE(timer.setRelative(10));
    // The 10 s limit only guards against a hang; the timer is due after 10 ms.
    EXPECT_EQ(waitForSingleObject(timer, 10000), WAIT_OBJECT_0);
    // Manual: signalled until armed again or cancelled. Auto: taken by the wait.
    EXPECT_EQ(waitForSingleObject(timer, 0), manual ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
    // Cancel also drops the standing signal of a manual timer, as the next poll checks.
    ASSERT_TRUE(timer.cancel());
    EXPECT_EQ(waitForSingleObject(timer, 0), WAIT_TIMEOUT);
}

TEST_P(TimerMode, ZeroFiresAtOnce)
{
    TimerUnderTest t(GetParam());
    ASSERT_TRUE(t.timer->setRelative(0));
    EXPECT_EQ(waitForSingleObject(*t.timer, 10000), WAIT_OBJECT_0);
}

TEST_P(TimerMode, ReArmingClearsAPendingExpiry)
{
    TimerUnderTest t(GetParam());
    WaitableTimer& timer = *t.timer;
    ASSERT_TRUE(timer.setRelative(0));
    // The zero arming must already count as due before the re-arm, so the re-arm really has an
    // expiry to clear.
    ASSERT_TRUE(pending(timer, 10000));
    ASSERT_TRUE(timer.setRelative(600000));
    EXPECT_FALSE(pending(timer));
    EXPECT_EQ(waitForSingleObject(timer, 0), WAIT_TIMEOUT);
    // And the new arming still fires.
    ASSERT_TRUE(timer.setRelative(1));
    EXPECT_EQ(waitForSingleObject(timer, 10000), WAIT_OBJECT_0);
}

TEST_P(TimerMode, CancelClearsAPendingExpiryAndDisarms)
{
    TimerUnderTest t(GetParam());
    WaitableTimer& timer = *t.timer;
    ASSERT_TRUE(timer.setRelative(0));
    ASSERT_TRUE(pending(timer, 10000));
    ASSERT_TRUE(timer.cancel());
    EXPECT_FALSE(pending(timer));
    // Armed for 20 ms and cancelled at once; the 60 ms wait outlasts the old due time and still
    // times out, which shows the arming is gone.
    ASSERT_TRUE(timer.setRelative(20));
    ASSERT_TRUE(timer.cancel());
    EXPECT_EQ(waitForSingleObject(timer, 60), WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimerMode, ::testing::Values(TimerKind::Auto, TimerKind::Manual, TimerKind::Grouped),
                         [](const auto& info) {
                             return std::string(info.param == TimerKind::Auto     ? "Auto"
                                                : info.param == TimerKind::Manual ? "Manual"
                                                                                  : "Grouped");
                         });

// ---- timers sharing one descriptor ----

TEST_F(WaitTest, GroupedTimersShareOneDescriptorAndEachFiresOnce)
{
    TimerGroup group;
    ASSERT_TRUE(group.valid());
    // Four timers on one group; every one must report a's descriptor.
    WaitableTimer a(group), b(group), c(group), d(group);
    std::vector<Waitable*> all{&a, &b, &c, &d};
    for (Waitable* t : all)
        EXPECT_EQ(t->waitDescriptor(), a.waitDescriptor());

    // The one due wins whatever its index; the others stay quiet.
    ASSERT_TRUE(a.setRelative(600000));
    ASSERT_TRUE(d.setRelative(0));
    // d at index 3 is due and wins even though a, at a lower index, is armed.
    EXPECT_EQ(waitForMultipleObjects(all, 10000), WAIT_OBJECT_0 + 3);
    // d is auto reset and was taken, while a is still ten minutes away.
    EXPECT_EQ(waitForMultipleObjects(all, 0), WAIT_TIMEOUT);

    // Several due: each is taken once, lowest index first, and none is lost
    // to the shared descriptor.
    ASSERT_TRUE(c.setRelative(0));
    ASSERT_TRUE(b.setRelative(5));
    ASSERT_TRUE(d.setRelative(10));
    std::vector<uint32_t> fired;
    // The three fire at 0, 5 and 10 ms, but scheduling can reorder what each wait sees, so the
    // results are sorted before they are compared with indexes 1, 2 and 3.
    for (int i = 0; i < 3; ++i)
        fired.push_back(waitForMultipleObjects(all, 10000));
    std::sort(fired.begin(), fired.end());
    EXPECT_EQ(fired, (std::vector<uint32_t>{1, 2, 3}));
    // No timer fires a second time from the shared descriptor.
    EXPECT_EQ(waitForMultipleObjects(all, 20), WAIT_TIMEOUT);

    // Cancelling one of two due timers leaves the other.
    ASSERT_TRUE(b.setRelative(0));
    ASSERT_TRUE(c.setRelative(0));
    // a is still ten minutes away, so this can only succeed through the group's shared descriptor,
    // made ready by b and c.
    ASSERT_TRUE(pending(a, 10000));
    ASSERT_TRUE(b.cancel());
    // With b cancelled, c at index 2 is the only one due.
    EXPECT_EQ(waitForMultipleObjects(all, 10000), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(waitForMultipleObjects(all, 0), WAIT_TIMEOUT);
}

TEST_F(WaitTest, GroupedTimerArmedFromAnotherThreadEndsAnEndlessWait)
{
    TimerGroup group;
    WaitableTimer far(group), near(group);
    ASSERT_TRUE(far.setRelative(600000));
    Event release(true);
    // near is armed 20 ms after the endless wait has probably begun, so the wait must notice an
    // arming made while it sleeps; the test expects index 2.
    std::thread arm([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        near.setRelative(1);
    });
    bool endedInTime = false;
    // release sits at index 0, so a wait ended by the safety release returns 0 and fails this
    // check.
    EXPECT_EQ(waitOnThread({&release, &far, &near}, INFINITE, release, endedInTime), WAIT_OBJECT_0 + 2);
    arm.join();
    EXPECT_TRUE(endedInTime);
}

TEST_F(WaitTest, AGroupedTimerThatGoesTakesItsDueSignalWithIt)
{
    TimerGroup group;
    WaitableTimer stays(group);
    {
        // goes expires and is destroyed while its expiry is still unclaimed; stays must not
        // inherit that readiness.
        WaitableTimer goes(group);
        ASSERT_TRUE(goes.setRelative(0));
        ASSERT_TRUE(pending(stays, 10000));
    }
    EXPECT_FALSE(pending(stays));
    EXPECT_EQ(waitForSingleObject(stays, 20), WAIT_TIMEOUT);
}

TEST_F(WaitTest, TimeScaleShortensTimersAndTimeOuts)
{
    setTimeScale(1e5);   // 60 s becomes 0.6 ms
    Event release(true);
    bool endedInTime = false;

    WaitableTimer timer;
    // Scaled by 1e5, the 60000 ms arming is due after 0.6 ms, while the INFINITE wait itself has
    // no limit to scale.
    ASSERT_TRUE(timer.setRelative(60000));
    EXPECT_EQ(waitOnThread({&timer, &release}, INFINITE, release, endedInTime), WAIT_OBJECT_0);
    EXPECT_TRUE(endedInTime);

    Event never(false);
    // Here the 60000 ms time-out is what gets scaled, so the wait times out quickly even though
    // never is not set.
    EXPECT_EQ(waitOnThread({&never, &release}, 60000, release, endedInTime), WAIT_TIMEOUT);
    EXPECT_TRUE(endedInTime);
}

// ---- bad arguments ----

struct FixedDescriptor final : Waitable {
    // Reports whatever descriptor it is given, so the wait can be handed invalid or closed ones.
    explicit FixedDescriptor(int fd) : fd(fd) {}
    int waitDescriptor() const override { return fd; }
    int fd;
};

TEST_F(WaitTest, BadArgumentsFailTheWait)
{
    Event event(true, true);
    // 65 entries, one more than allowed, all pointing at the same signalled event.
    std::vector<Waitable*> tooMany(MAXIMUM_WAIT_OBJECTS + 1, &event);
    std::vector<Waitable*> withNull = {&event, nullptr};
    FixedDescriptor negative(-1);

    struct Row {
        const char* name;
        std::span<Waitable* const> objects;
        uint32_t error;
    };
    Waitable* negativeOne[] = {&negative};
    const Row rows[] = {
        {"none", {}, ERROR_INVALID_PARAMETER},
        {"more than 64", tooMany, ERROR_INVALID_PARAMETER},
        {"null object", withNull, ERROR_INVALID_PARAMETER},
        {"no descriptor", negativeOne, ERROR_INVALID_HANDLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared first so that an error left over from an earlier row cannot satisfy the check.
        setLastError(0);
        EXPECT_EQ(waitForMultipleObjects(row.objects, 0), WAIT_FAILED);
        EXPECT_EQ(getLastError(), row.error);
    }
    // A closed descriptor, even beside a signalled object. Closed right
    // before the wait: anything that opens a descriptor in between (the
    // test framework's own bookkeeping does, on Windows) may get its number.
    {
        auto gone = std::make_unique<Event>(true);
        FixedDescriptor closed(gone->waitDescriptor());
        Waitable* closedBeforeSet[] = {&closed, &event};
        // Closes the event's descriptor, so closed now holds a stale number at index 0, ahead of
        // the signalled event at index 1.
        gone.reset();
        setLastError(0);
        // The error is read right after the wait, before the expectations run, so nothing in
        // between can overwrite it.
        const uint32_t result = waitForMultipleObjects(closedBeforeSet, 0);
        const uint32_t error = getLastError();
        EXPECT_EQ(result, WAIT_FAILED);
        EXPECT_EQ(error, ERROR_INVALID_HANDLE);
    }
    // 64 is allowed.
    std::vector<Waitable*> most(MAXIMUM_WAIT_OBJECTS, &event);
    // 64 copies of a manual, signalled event; the first index wins.
    EXPECT_EQ(waitForMultipleObjects(most, 0), WAIT_OBJECT_0);
}


} // namespace
