// Kernel-object shapes: events (manual and auto reset), one-shot relative
// waitable timers, and the wait for any of several objects.
#pragma once

#include <cstdint>
#include <span>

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
};

class Event final : public Waitable {
public:
    Event(bool manualReset, bool initialState = false);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // False when the event could not be made (the last error says why).
    bool valid() const { return fd_ >= 0; }
    bool set();
    bool reset();
    // Signalled now (does not consume an auto-reset signal).
    bool isSet() const;

    int waitDescriptor() const override { return fd_; }
    bool consumeSignal() override;

private:
    int fd_ = -1;              // eventfd; written once in the constructor
    const bool manualReset_;
};

// One-shot timer armed with a relative due time; signalled when it expires
// until a wait takes the signal (auto reset) or until it is armed again or
// cancelled (manual reset).
class WaitableTimer final : public Waitable {
public:
    explicit WaitableTimer(bool manualReset = false);
    ~WaitableTimer() override;
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // False when the timer could not be made (the last error says why).
    bool valid() const { return fd_ >= 0; }

    // Arm (or re-arm) to fire once after `ms` milliseconds (scaled by the
    // layer's clock; 0 fires at once). Clears a pending signal.
    bool setRelative(uint64_t ms);
    // Disarm and clear a pending signal.
    bool cancel();

    int waitDescriptor() const override { return fd_; }
    bool consumeSignal() override;

private:
    int fd_ = -1;              // timerfd on CLOCK_MONOTONIC; written once
    const bool manualReset_;
};

// Waits until one of the objects is signalled or the (scaled) time-out
// passes. Answers WAIT_OBJECT_0 + the lowest index that woke, WAIT_TIMEOUT
// (258), or WAIT_FAILED with the last error set. At most 64 objects.
uint32_t waitForMultipleObjects(std::span<Waitable* const> objects, uint32_t timeoutMs);
uint32_t waitForSingleObject(Waitable& object, uint32_t timeoutMs);

} // namespace platform
