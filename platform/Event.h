// Kernel-object shapes: events (manual and auto reset), one-shot relative
// waitable timers, and the wait for any of several objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "platform/WinError.h"   // WAIT_TIMEOUT and the last error of a failed wait

namespace platform {

constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;
constexpr size_t MAXIMUM_WAIT_OBJECTS = 64;

// Something a wait can be satisfied by.
class Waitable {
public:
    virtual ~Waitable() = default;
    // Descriptor that becomes readable when the object is signalled.
    virtual int waitDescriptor() const = 0;
    // Called when a wait is satisfied by this object. Auto-reset objects take
    // their signal here; false means another waiter took it first and the
    // wait goes on.
    virtual bool consumeSignal() { return true; }
    // Why a wait cannot use the object while it has no descriptor.
    virtual uint32_t unusableReason() const { return ERROR_INVALID_HANDLE; }
};

class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // False when the event could not be made; error() says why.
    bool valid() const { return fd_ >= 0; }
    // Why the event could not be made (ERROR_TOO_MANY_OPEN_FILES when the
    // process is out of descriptors); 0 for a valid one. Every later call on
    // it fails with this number.
    uint32_t error() const { return error_; }
    bool set();
    bool reset();
    // Signalled now (does not consume an auto-reset signal).
    bool isSet() const;

    int waitDescriptor() const override { return fd_; }
    bool consumeSignal() override;
    uint32_t unusableReason() const override { return error_ ? error_ : ERROR_INVALID_HANDLE; }

private:
    int fd_ = -1;              // eventfd; written once in the constructor
    uint32_t error_ = 0;       // written once in the constructor
    const bool manualReset_;
};

class WaitableTimer;

// Several auto-reset timers on one descriptor: each keeps its own due time
// and the group's timerfd is armed for the earliest. A station's worker
// waits on four timers at once; grouped they cost one descriptor instead of
// four. The timers of a group are waited on together, in one wait (a wait on
// some of them only would wake for the others and find nothing to take).
// Any thread may arm or cancel them.
class TimerGroup {
public:
    TimerGroup();
    ~TimerGroup();   // after every timer of the group is gone
    TimerGroup(const TimerGroup&) = delete;
    TimerGroup& operator=(const TimerGroup&) = delete;

    bool valid() const { return fd_ >= 0; }
    uint32_t error() const { return error_; }   // as Event::error

private:
    friend class WaitableTimer;
    using Clock = std::chrono::steady_clock;   // CLOCK_MONOTONIC, the timerfd's clock

    // Arms the descriptor for the earliest due time of the armed timers (at
    // once when one is due and not yet taken), or disarms it. Under mutex_.
    // The platform's part.
    bool rearmLocked();
    // The earliest due time of the armed timers; false when none is armed.
    // Under mutex_.
    bool earliestLocked(Clock::time_point& earliest) const;
    // Takes whatever signal the descriptor holds before its members are
    // looked at (a timerfd counts expiries; a re-armed timer needs nothing).
    // Under mutex_; the platform's part.
    void takeSignalLocked();

    int fd_ = -1;                          // timerfd; written once in the constructor
    uint32_t error_ = 0;                   // written once in the constructor
    std::mutex mutex_;                     // guards members_ and every member's due time
    std::vector<WaitableTimer*> members_;  // under mutex_
};

// One-shot timer armed with a relative due time; signalled when it expires
// until a wait takes the signal (auto reset) or until it is armed again or
// cancelled (manual reset).
class WaitableTimer final : public Waitable {
public:
    explicit WaitableTimer(bool manualReset = false);
    // An auto-reset timer sharing the group's descriptor; the group outlives it.
    explicit WaitableTimer(TimerGroup& group);
    ~WaitableTimer() override;
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // False when the timer could not be made; error() says why, as for Event.
    bool valid() const { return waitDescriptor() >= 0; }
    uint32_t error() const { return group_ ? group_->error_ : error_; }

    // Arm (or re-arm) to fire once after `ms` milliseconds (scaled by the
    // layer's clock; 0 fires at once). Clears a pending signal.
    bool setRelative(uint64_t ms);
    // Disarm and clear a pending signal.
    bool cancel();

    int waitDescriptor() const override { return group_ ? group_->fd_ : fd_; }
    bool consumeSignal() override;
    uint32_t unusableReason() const override { return error() ? error() : ERROR_INVALID_HANDLE; }

private:
    friend class TimerGroup;

    // The same operations for a timer of a group, on every platform.
    void leaveGroup();
    bool setRelativeInGroup(uint64_t ms);
    bool cancelInGroup();
    bool consumeSignalInGroup();

    int fd_ = -1;              // timerfd on CLOCK_MONOTONIC; written once; -1 in a group
    uint32_t error_ = 0;       // written once in the constructor
    const bool manualReset_;
    TimerGroup* const group_ = nullptr;
    // In a group, instead of a descriptor of its own: under the group's mutex.
    bool armed_ = false;
    TimerGroup::Clock::time_point due_{};
};

// Waits until one of the objects is signalled or the (scaled) time-out
// passes. Answers WAIT_OBJECT_0 + the lowest index that woke, WAIT_TIMEOUT
// (258), or WAIT_FAILED with the last error set (for an object that could
// not be made, the reason it could not). At most 64 objects.
uint32_t waitForMultipleObjects(std::span<Waitable* const> objects, uint32_t timeoutMs);
uint32_t waitForSingleObject(Waitable& object, uint32_t timeoutMs);

} // namespace platform
