// The wait on Linux's descriptors: several waiters in poll at once, and
// failing system calls (interruptions, signals taken by another waiter,
// objects that cannot be made).
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <poll.h>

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
    for (int waited = 0; waited < limitMs; ++waited) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

struct FixedDescriptor final : Waitable {
    explicit FixedDescriptor(int fd) : fd(fd) {}
    int waitDescriptor() const override { return fd; }
    int fd;
};

class WaitSyscallTest : public ::testing::Test {
protected:
    void TearDown() override { setTimeScale(savedScale_); }

    kss::test::TempEnv env_;
    double savedScale_ = timeScale();
};

// ---- several waiters ----

// Counts entries into poll, so a test knows its waiters have reached it.
std::atomic<int> gPollEntries{0};
int (*gRealPoll)(pollfd*, nfds_t, int) = nullptr;
int countingPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    ++gPollEntries;
    return gRealPoll(fds, count, timeoutMs);
}

struct WaitersCase {
    bool manual;
    int expectedWakes;   // waiters that the one set() wakes
};

void PrintTo(const WaitersCase& c, std::ostream* os) { *os << (c.manual ? "manual" : "auto"); }

class SeveralWaiters : public WaitSyscallTest, public ::testing::WithParamInterface<WaitersCase> {};

TEST_P(SeveralWaiters, OneSetWakesAllOrExactlyOne)
{
    constexpr int kWaiters = 2;
    Event event(GetParam().manual);
    Event stop(true);   // releases whoever the set did not wake
    gRealPoll = sys().poll;
    gPollEntries = 0;
    ScopedSyscall<&Syscalls::poll> counting(&countingPoll);

    std::atomic<uint32_t> results[kWaiters];
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (auto& r : results) {
        r = WAIT_FAILED - 1;
        waiters.emplace_back([&] {
            Waitable* objects[] = {&event, &stop};
            r = waitForMultipleObjects(objects, INFINITE);
            ++done;
        });
    }
    ASSERT_TRUE(eventually([&] { return gPollEntries >= kWaiters; }));
    ASSERT_TRUE(event.set());
    ASSERT_TRUE(eventually([&] { return done >= GetParam().expectedWakes; }));
    ASSERT_TRUE(stop.set());
    for (auto& t : waiters)
        t.join();

    int woken = 0;
    for (auto& r : results) {
        EXPECT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
        woken += r == WAIT_OBJECT_0;
    }
    EXPECT_EQ(woken, GetParam().expectedWakes);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeveralWaiters, ::testing::Values(WaitersCase{true, 2}, WaitersCase{false, 1}),
                         [](const auto& info) { return std::string(info.param.manual ? "Manual" : "Auto"); });


// ---- failing system calls ----

struct PollFault {
    const char* name;
    int err;
    unsigned times;
    uint32_t result;
    uint32_t lastError;   // when the wait fails
    unsigned calls;       // polls made in all
};

void PrintTo(const PollFault& c, std::ostream* os) { *os << c.name; }

class PollFaults : public WaitSyscallTest, public ::testing::WithParamInterface<PollFault> {};

TEST_P(PollFaults, InterruptionsAreRetriedOtherErrorsFail)
{
    const PollFault& c = GetParam();
    Event event(true, true);
    setLastError(0);
    FailNth<&Syscalls::poll> fail(1, c.err, c.times);
    EXPECT_EQ(waitForSingleObject(event, 1000), c.result);
    EXPECT_EQ(fail.calls(), c.calls);
    if (c.result == WAIT_FAILED) {
        EXPECT_EQ(getLastError(), c.lastError);
        EXPECT_STREQ(lastSysFailure().call, "poll");
        EXPECT_EQ(lastSysFailure().err, c.err);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollFaults,
                         ::testing::Values(PollFault{"OneSignal", EINTR, 1, WAIT_OBJECT_0, 0, 2},
                                           PollFault{"ThreeSignals", EINTR, 3, WAIT_OBJECT_0, 0, 4},
                                           PollFault{"BadDescriptor", EBADF, 1, WAIT_FAILED, ERROR_INVALID_HANDLE, 1},
                                           PollFault{"NoMemory", ENOMEM, 1, WAIT_FAILED, ERROR_NOT_ENOUGH_MEMORY, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaitSyscallTest, InterruptedTimedWaitStillTimesOut)
{
    Event event(true);
    FailNth<&Syscalls::poll> fail(1, EINTR, 2);
    EXPECT_EQ(waitForSingleObject(event, 20), WAIT_TIMEOUT);
    EXPECT_GE(fail.calls(), 3u);
}

TEST_F(WaitSyscallTest, SignalTakenByAnotherWaiterMeansWaitOn)
{
    // The first read of the consume answers EAGAIN, as when another waiter
    // took the signal between poll and read; the wait polls again.
    Event event(false, true);
    FailNth<&Syscalls::read> taken(1, EAGAIN);
    EXPECT_EQ(waitForSingleObject(event, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(taken.calls(), 2u);
    EXPECT_FALSE(event.isSet());
}

TEST_F(WaitSyscallTest, ObjectsThatCannotBeMadeSayWhy)
{
    // Every later call names the reason the object could not be made, so a
    // process out of descriptors is not reported as a bad handle.
    {
        FailNth<&Syscalls::eventfd> fail(1, EMFILE);
        Event event(true);
        EXPECT_FALSE(event.valid());
        EXPECT_EQ(getLastError(), ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(event.error(), ERROR_TOO_MANY_OPEN_FILES);
        setLastError(0);
        EXPECT_FALSE(event.set());
        EXPECT_EQ(getLastError(), ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_FALSE(event.reset());
        EXPECT_FALSE(event.isSet());
        Event fine(true, true);
        Waitable* both[] = {&fine, &event};
        EXPECT_EQ(waitForMultipleObjects(both, 0), WAIT_FAILED);
        EXPECT_EQ(getLastError(), ERROR_TOO_MANY_OPEN_FILES);
    }
    {
        FailNth<&Syscalls::timerfd_create> fail(1, ENOMEM);
        WaitableTimer timer;
        EXPECT_FALSE(timer.valid());
        EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(timer.setRelative(1));
        EXPECT_FALSE(timer.cancel());
        EXPECT_EQ(waitForSingleObject(timer, 0), WAIT_FAILED);
        EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        FailNth<&Syscalls::timerfd_create> fail(1, ENFILE);
        TimerGroup group;
        WaitableTimer timer(group);
        EXPECT_FALSE(group.valid());
        EXPECT_FALSE(timer.valid());
        EXPECT_EQ(timer.error(), ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_FALSE(timer.setRelative(1));
        EXPECT_EQ(getLastError(), ERROR_TOO_MANY_OPEN_FILES);
        EXPECT_EQ(waitForSingleObject(timer, 0), WAIT_FAILED);
        EXPECT_EQ(getLastError(), ERROR_TOO_MANY_OPEN_FILES);
    }
    {
        // A device that is not open is still just an invalid handle.
        FixedDescriptor closed(-1);
        EXPECT_EQ(waitForSingleObject(closed, 0), WAIT_FAILED);
        EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    }
}

// A fault on one entry for as long as the answer is held.
template <auto Entry>
std::shared_ptr<void> failing(unsigned nth, int err)
{
    return std::make_shared<FailNth<Entry>>(nth, err);
}

TEST_F(WaitSyscallTest, FailedSystemCallsReportTheMappedError)
{
    Event event(true);
    WaitableTimer timer;
    struct Row {
        const char* name;
        std::function<bool()> call;
        std::function<std::shared_ptr<void>()> inject;
        uint32_t error;
        const char* failedCall;
    };
    const Row rows[] = {
        {"set", [&] { return event.set(); }, [] { return failing<&Syscalls::write>(1, EIO); }, ERROR_GEN_FAILURE, "write"},
        {"reset", [&] { return event.reset(); }, [] { return failing<&Syscalls::read>(1, EIO); }, ERROR_GEN_FAILURE, "read"},
        // The second settime is the arming, after the disarm.
        {"arm", [&] { return timer.setRelative(5); }, [] { return failing<&Syscalls::timerfd_settime>(2, EINVAL); },
         ERROR_INVALID_PARAMETER, "timerfd_settime"},
        {"cancel", [&] { return timer.cancel(); }, [] { return failing<&Syscalls::timerfd_settime>(1, EINVAL); },
         ERROR_INVALID_PARAMETER, "timerfd_settime"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setLastError(0);
        auto fault = row.inject();
        EXPECT_FALSE(row.call());
        EXPECT_EQ(getLastError(), row.error);
        EXPECT_STREQ(lastSysFailure().call, row.failedCall);
    }
}

} // namespace
