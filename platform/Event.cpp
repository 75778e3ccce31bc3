// Timers of a group: the bookkeeping every platform shares. The platform
// gives the group's own timer (TimerGroup's constructor, destructor,
// rearmLocked and takeSignalLocked) and the timers that stand alone.
#include "platform/Event.h"

#include "platform/Clock.h"

namespace platform {

WaitableTimer::WaitableTimer(TimerGroup& group) : manualReset_(false), group_(&group)
{
    std::lock_guard g(group.mutex_);
    group.members_.push_back(this);
}

void WaitableTimer::leaveGroup()
{
    std::lock_guard g(group_->mutex_);
    std::erase(group_->members_, this);
    armed_ = false;
    if (group_->valid())
        group_->rearmLocked();
}

bool WaitableTimer::setRelativeInGroup(uint64_t ms)
{
    if (!group_->valid()) {
        setLastError(group_->error_ ? group_->error_ : ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard g(group_->mutex_);
    armed_ = true;
    due_ = TimerGroup::Clock::now() + scaledDelay(ms);
    return group_->rearmLocked();
}

bool WaitableTimer::cancelInGroup()
{
    if (!group_->valid()) {
        setLastError(group_->error_ ? group_->error_ : ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard g(group_->mutex_);
    armed_ = false;
    return group_->rearmLocked();
}

bool WaitableTimer::consumeSignalInGroup()
{
    // The group's descriptor says only that some timer of the group is due:
    // take this one's signal when it is this one, and re-arm the group for
    // whatever is left.
    std::lock_guard g(group_->mutex_);
    group_->takeSignalLocked();
    const bool due = armed_ && due_ <= TimerGroup::Clock::now();
    if (due)
        armed_ = false;
    group_->rearmLocked();
    return due;
}

bool TimerGroup::earliestLocked(Clock::time_point& earliest) const
{
    bool any = false;
    earliest = Clock::time_point::max();
    for (const WaitableTimer* t : members_) {
        if (t->armed_ && t->due_ < earliest) {
            earliest = t->due_;
            any = true;
        }
    }
    return any;
}

} // namespace platform
