// Stop signals through the event's own eventfd (the self-pipe: write() is
// async-signal-safe), held back except inside ppoll(); and the line wait over
// standard input.
#include "platform/Console.h"

#include "platform/Clock.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <iterator>

namespace platform {

namespace {

// The descriptor the handler writes to; -1 while no StopSignals lives.
std::atomic<int> gStopFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

constexpr int kSignals[] = {SIGTERM, SIGINT};

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    return set;
}

extern "C" void onStopSignal(int)
{
    int saved = errno;
    int fd = gStopFd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        // EAGAIN: the count is full, so the event is set already.
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}

// A descriptor as something a wait can be satisfied by.
class InputWaitable final : public Waitable {
public:
    explicit InputWaitable(int fd) : fd_(fd) {}
    int waitDescriptor() const override { return fd_; }

private:
    int fd_;
};

} // namespace

struct StopSignals::Saved {
    struct sigaction actions[std::size(kSignals)];
    sigset_t mask;
    int fd = -1;
};

StopSignals::StopSignals(Event& stop)
{
    if (!stop.valid()) {
        setLastError(ERROR_INVALID_HANDLE);
        return;
    }
    auto saved = std::make_unique<Saved>();
    // Held back first: none may reach the new handler before the mask is set.
    sigset_t set = stopSignalSet();
    if (int err = pthread_sigmask(SIG_BLOCK, &set, &saved->mask); err != 0) {
        recordFailure("pthread_sigmask", err);
        return;
    }
    saved->fd = gStopFd.exchange(stop.waitDescriptor());
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &action, &saved->actions[i]) != 0) {
            int err = errno;
            while (i-- > 0)
                ::sigaction(kSignals[i], &saved->actions[i], nullptr);
            gStopFd.store(saved->fd);
            pthread_sigmask(SIG_SETMASK, &saved->mask, nullptr);
            recordFailure("sigaction", err);
            return;
        }
    }
    saved_ = std::move(saved);
}

StopSignals::~StopSignals()
{
    if (!saved_)
        return;
    // The mask first: a signal held back until now reaches our handler and
    // sets the event, rather than the earlier handler (perhaps the default
    // one, which would end the process on its way out).
    pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &saved_->actions[i], nullptr);
    gStopFd.store(saved_->fd);
}

bool ignoreBrokenPipes()
{
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
        recordFailure("sigaction", errno);
        return false;
    }
    return true;
}

uint32_t waitWithStopSignals(std::span<Waitable* const> objects, uint32_t timeoutMs)
{
    // The look at the objects is waitForMultipleObjects' own, without a
    // time-out; the sleep is ppoll's, the only place the signals get in.
    uint32_t result = waitForMultipleObjects(objects, 0);
    if (result != WAIT_TIMEOUT || timeoutMs == 0)
        return result;

    pollfd fds[MAXIMUM_WAIT_OBJECTS];
    for (size_t i = 0; i < objects.size(); ++i)
        fds[i] = pollfd{objects[i]->waitDescriptor(), POLLIN, 0};
    sigset_t open;
    pthread_sigmask(SIG_BLOCK, nullptr, &open);
    for (int sig : kSignals)
        sigdelset(&open, sig);

    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs == INFINITE;
    const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + scaledDelay(timeoutMs);
    for (;;) {
        timespec left{};
        if (!forever) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
            if (ns < 0)
                ns = 0;
            left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        int n = ::ppoll(fds, objects.size(), forever ? nullptr : &left, &open);
        if (n < 0 && errno != EINTR) {
            recordFailure("ppoll", errno);
            return WAIT_FAILED;
        }
        result = waitForMultipleObjects(objects, 0);
        if (result != WAIT_TIMEOUT)
            return result;
        if (!forever && Clock::now() >= deadline)
            return WAIT_TIMEOUT;
    }
}

ConsoleWait waitForConsoleLine(Waitable* stop, int input)
{
    InputWaitable in(input);
    Waitable* both[] = {stop, &in};
    std::span<Waitable* const> objects = stop ? std::span<Waitable* const>(both) : std::span<Waitable* const>(both + 1, 1);
    char buf[256];
    for (;;) {
        uint32_t woke = waitWithStopSignals(objects, INFINITE);
        if (woke == WAIT_FAILED) {
            // A closed standard input: as good as one that has ended.
            return getLastError() == ERROR_INVALID_HANDLE ? ConsoleWait::EndOfInput : ConsoleWait::Failed;
        }
        if (stop && woke == WAIT_OBJECT_0)
            return ConsoleWait::Stopped;
        ssize_t n = retryOnEintr([&] { return sys().read(input, buf, sizeof buf); });
        if (n == 0)
            return ConsoleWait::EndOfInput;
        if (n < 0) {
            // Input someone else made non-blocking: nothing there after all.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            recordFailure("read", errno);
            return ConsoleWait::Failed;
        }
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n')
                return ConsoleWait::Line;
    }
}

} // namespace platform
