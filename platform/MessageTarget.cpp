// Posted messages: a process-wide table from id to target, and each
// target's queue. The platform gives the process part of ids and the wait
// object that is signalled while a queue is not empty.
#include "platform/MessageTarget.h"

#include "platform/Clock.h"
#include "platform/WinError.h"
#include "platform/detail/QueueSignal.h"

#include <map>

namespace platform {

namespace {

constexpr uint32_t kCountBits = 10;
constexpr uint32_t kCountMask = (1u << kCountBits) - 1;

struct TargetTable {
    std::mutex lock;                               // guards everything below
    uint32_t lastCount = 0;                        // low bits of the last id given
    std::map<uint32_t, MessageTarget*> targets;
};

TargetTable& table()
{
    static TargetTable* t = new TargetTable;       // outlives every target
    return *t;
}

uint32_t registerTarget(MessageTarget* target)
{
    TargetTable& t = table();
    std::lock_guard g(t.lock);
    // Read each time: a forked child has a process id of its own.
    const uint32_t prefix = detail::targetIdProcessPart(detail::currentProcessId()) << kCountBits;
    for (uint32_t tries = 0; tries <= kCountMask; ++tries) {
        t.lastCount = (t.lastCount & kCountMask) + 1;
        if (t.lastCount > kCountMask)
            t.lastCount = 1;                       // count 0 is never given, so no id is 0
        uint32_t id = prefix | t.lastCount;
        if (t.targets.emplace(id, target).second)
            return id;
    }
    // 1023 live targets in one process: an id of no use, on which posts fail.
    return 0;
}

} // namespace

bool targetIdNamesProcess(uint32_t targetId, uint32_t pid)
{
    return (targetId >> kCountBits) == detail::targetIdProcessPart(pid);
}

MessageTarget::MessageTarget() : id_(registerTarget(this)) { fd_ = detail::makeQueueSignal(); }

MessageTarget::~MessageTarget()
{
    {
        // Once out of the table no poster can reach this object.
        TargetTable& t = table();
        std::lock_guard g(t.lock);
        if (id_ != 0)
            t.targets.erase(id_);
    }
    if (fd_ >= 0)
        detail::closeQueueSignal(fd_);
}

bool MessageTarget::push(const Message& m)
{
    std::lock_guard g(lock_);
    if (queue_.size() >= MAX_QUEUED) {
        setLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    queue_.push_back(m);
    if (fd_ >= 0)
        detail::raiseQueueSignal(fd_);
    return true;
}

bool MessageTarget::peek(Message& out)
{
    std::lock_guard g(lock_);
    if (queue_.empty())
        return false;
    out = queue_.front();
    queue_.pop_front();
    if (queue_.empty() && fd_ >= 0)
        detail::lowerQueueSignal(fd_);
    return true;
}

bool MessageTarget::get(Message& out, uint32_t timeoutMs)
{
    if (peek(out))
        return true;
    if (waitForSingleObject(*this, timeoutMs) != WAIT_OBJECT_0)
        return false;
    return peek(out);
}

size_t MessageTarget::pending()
{
    std::lock_guard g(lock_);
    return queue_.size();
}

bool postMessage(uint32_t targetId, uint32_t message, uint64_t wParam, int64_t lParam)
{
    TargetTable& t = table();
    std::lock_guard g(t.lock);
    auto it = targetId == 0 ? t.targets.end() : t.targets.find(targetId);
    if (it == t.targets.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return it->second->push(Message{message, wParam, lParam});
}

} // namespace platform
