// Posted messages: a process-wide table from id to target.
#include "platform/MessageTarget.h"

#include "platform/Clock.h"
#include "platform/WinError.h"

#include <cerrno>
#include <map>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

struct TargetTable {
    std::mutex lock;                               // guards everything below
    uint32_t lastId = 0;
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
    uint32_t id = ++t.lastId;
    if (id == 0)                                   // 0 is never a target
        id = ++t.lastId;
    t.targets[id] = target;
    return id;
}

} // namespace

MessageTarget::MessageTarget() : id_(registerTarget(this))
{
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MessageTarget::~MessageTarget()
{
    {
        // Once out of the table no poster can reach this object.
        TargetTable& t = table();
        std::lock_guard g(t.lock);
        t.targets.erase(id_);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

void MessageTarget::push(const Message& m)
{
    std::lock_guard g(lock_);
    queue_.push_back(m);
    uint64_t one = 1;
    if (fd_ >= 0)
        (void)!::write(fd_, &one, sizeof one);
}

bool MessageTarget::peek(Message& out)
{
    std::lock_guard g(lock_);
    if (queue_.empty())
        return false;
    out = queue_.front();
    queue_.pop_front();
    if (queue_.empty() && fd_ >= 0) {
        uint64_t count;
        (void)!::read(fd_, &count, sizeof count);
    }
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
    auto it = t.targets.find(targetId);
    if (it == t.targets.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    it->second->push(Message{message, wParam, lParam});
    return true;
}

} // namespace platform
