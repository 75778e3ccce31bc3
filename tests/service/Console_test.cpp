// The console wait (a line, the end of the input, or a stop) and the stop
// signals that set an event.
#include "platform/Console.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using platform::ConsoleWait;

// endInput closes the write end before the wait, and stop starts the event already set.
struct WaitCase {
    const char* name;
    std::string written;
    bool endInput;
    bool stop;
    ConsoleWait expected;
};

TEST(ConsoleWaitForLine, EndsAtNewlineEndOfInputOrStop)
{
    // A set stop is reported even when the input has already ended. A newline anywhere in what was
    // written counts as a line, even with more bytes after it.
    const WaitCase rows[] = {
        {"newline", "\n", false, false, ConsoleWait::Line},
        {"characters then newline", "abc\n", false, false, ConsoleWait::Line},
        {"newline in the middle", "abc\ndef", false, false, ConsoleWait::Line},
        {"newline after a full buffer", std::string(1000, 'x') + "\n", false, false, ConsoleWait::Line},
        {"characters then end", "abc", true, false, ConsoleWait::EndOfInput},
        {"end at once", "", true, false, ConsoleWait::EndOfInput},
        {"stop", "abc", false, true, ConsoleWait::Stopped},
        {"stop with input ended", "", true, true, ConsoleWait::Stopped},
    };
    for (const WaitCase& row : rows) {
        int fd[2];
        ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
        // Every row fits in the pipe's buffer, so this write returns at once with no reader yet.
        ASSERT_EQ(write(fd[1], row.written.data(), row.written.size()), static_cast<ssize_t>(row.written.size()));
        if (row.endInput)
            close(fd[1]);
        // The second argument starts the event set for rows that ask for a stop.
        platform::Event stop(true, row.stop);
        EXPECT_EQ(platform::waitForConsoleLine(&stop, fd[0]), row.expected) << row.name;
        close(fd[0]);
        // Closed only after the wait, so in these rows the wait cannot see the input end.
        if (!row.endInput)
            close(fd[1]);
    }
}

TEST(ConsoleWaitForLine, ClosedInputCountsAsEnded)
{
    int fd[2];
    ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
    close(fd[0]);
    close(fd[1]);
    // Both ends are already closed, so fd[0] no longer names an open descriptor. The wait still
    // answers EndOfInput, and a null stop event is allowed.
    EXPECT_EQ(platform::waitForConsoleLine(nullptr, fd[0]), ConsoleWait::EndOfInput);
}

TEST(ConsoleWaitForLine, LineWrittenLaterWakesTheWait)
{
    int fd[2];
    ASSERT_EQ(pipe2(fd, O_CLOEXEC), 0);
    // Written in two pieces, so the wait must go on after "ab" arrives with no newline yet.
    std::thread writer([&] {
        (void)!write(fd[1], "ab", 2);
        (void)!write(fd[1], "c\n", 2);
    });
    EXPECT_EQ(platform::waitForConsoleLine(nullptr, fd[0]), ConsoleWait::Line);
    writer.join();
    close(fd[0]);
    close(fd[1]);
}

// Atomic because a signal handler adds to it.
std::atomic<int> gEarlierHandlerCalls{0};
extern "C" void earlierHandler(int) { gEarlierHandlerCalls.fetch_add(1); }

// Waits for `event` the way the service does, letting the stop signals in.
uint32_t waitFor(platform::Event& event)
{
    // WAIT_OBJECT_0 means the first and only entry, event, was set.
    platform::Waitable* one[] = {&event};
    return platform::waitWithStopSignals(one, platform::INFINITE);
}

TEST(StopSignals, SetTheEventAndPutTheEarlierHandlersBack)
{
    gEarlierHandlerCalls = 0;
    struct sigaction mine{}, savedTerm{}, savedInt{};
    mine.sa_handler = earlierHandler;
    sigemptyset(&mine.sa_mask);
    // The test installs its own handler first so it can count signals that reach a handler
    // installed before StopSignals.
    ASSERT_EQ(sigaction(SIGTERM, &mine, &savedTerm), 0);
    ASSERT_EQ(sigaction(SIGINT, &mine, &savedInt), 0);

    platform::Event outer(true), inner(true);
    {
        platform::StopSignals outerSignals(outer);
        ASSERT_TRUE(outerSignals.installed());
        {
            platform::StopSignals innerSignals(inner);
            ASSERT_TRUE(innerSignals.installed());
            // Held back until the wait: the event is not set yet, the
            // signal is not lost either.
            kill(getpid(), SIGTERM);
            EXPECT_FALSE(inner.isSet());
            EXPECT_EQ(waitFor(inner), platform::WAIT_OBJECT_0);
            // Only the innermost StopSignals' event is set; outer stays clear.
            EXPECT_FALSE(outer.isSet());
        }
        // Once inner is gone, SIGINT goes to outer's event.
        kill(getpid(), SIGINT);
        EXPECT_EQ(waitFor(outer), platform::WAIT_OBJECT_0);
    }
    EXPECT_EQ(gEarlierHandlerCalls.load(), 0);
    // Afterwards the signals are neither held back nor ours.
    kill(getpid(), SIGTERM);
    // After outer is gone too, SIGTERM reaches the earlier handler again, exactly once.
    EXPECT_EQ(gEarlierHandlerCalls.load(), 1);

    // The handlers found before the test are put back so later tests see them unchanged.
    sigaction(SIGTERM, &savedTerm, nullptr);
    sigaction(SIGINT, &savedInt, nullptr);
}

TEST(StopSignals, ASignalFromAnotherThreadEndsTheWait)
{
    platform::Event stop(true);
    platform::StopSignals signals(stop);
    ASSERT_TRUE(signals.installed());
    // Started after the StopSignals: holds the signals back as well, so the
    // signal can only be taken in the wait.
    std::thread sender([] { kill(getpid(), SIGTERM); });
    EXPECT_EQ(waitFor(stop), platform::WAIT_OBJECT_0);
    sender.join();
}

TEST(StopSignals, WaitWithATimeOutEnds)
{
    platform::Event never(true);
    platform::StopSignals signals(never);
    platform::Waitable* one[] = {&never};
    // Nothing sets never, so a short time-out ends the wait with WAIT_TIMEOUT.
    EXPECT_EQ(platform::waitWithStopSignals(one, 1), platform::WAIT_TIMEOUT);
}

TEST(StopSignals, RefuseAnEventThatCouldNotBeMade)
{
    // The first eventfd call fails with EMFILE, so the event is made invalid. StopSignals then
    // refuses to install and sets the last error to ERROR_INVALID_HANDLE.
    platform::FailNth<&platform::Syscalls::eventfd> fail(1, EMFILE);
    platform::Event broken(true);
    ASSERT_FALSE(broken.valid());
    platform::StopSignals signals(broken);
    EXPECT_FALSE(signals.installed());
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
}

} // namespace
