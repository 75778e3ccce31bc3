// Posted messages. A MessageTarget stands where a window would: it has a
// 32-bit id from the layer's table, and any thread may post a message to
// that id. Posting to an id whose target is gone fails, so the sender can
// drop a listener that went away, and so does posting to a target that has
// stopped taking its messages (its queue is full).
//
// An id also names a client's notification socket, so ids are unique on the
// machine while their process lives: the process id in the high 22 bits (a
// pid never exceeds 2^22 on Linux), a per-process count in the low 10. A
// process reuses its ids only after 1023 more targets, and never one still
// in use.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/Event.h"

namespace platform {

struct Message {
    uint32_t message;
    uint64_t wParam;
    int64_t lParam;
};

class MessageTarget final : public Waitable {
public:
    // Messages a target holds before posts to it fail (ERROR_NOT_ENOUGH_QUOTA):
    // a listener that never drains cannot make its posters grow without end.
    static constexpr size_t MAX_QUEUED = 10000;

    MessageTarget();
    ~MessageTarget() override;
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    uint32_t id() const { return id_; }

    // Take the oldest posted message; false when none waits.
    bool peek(Message& out);
    // Wait up to timeoutMs (scaled) for a message; false on time-out.
    bool get(Message& out, uint32_t timeoutMs);
    size_t pending();

    // Signalled while messages wait (the queue's own descriptor).
    int waitDescriptor() const override { return fd_; }

private:
    friend bool postMessage(uint32_t, uint32_t, uint64_t, int64_t);
    bool push(const Message& m);

    const uint32_t id_;        // written once in the constructor
    int fd_ = -1;              // eventfd, readable while the queue is not empty; written once
    std::mutex lock_;          // guards queue_
    std::deque<Message> queue_;  // under lock_
};

// Post to a target by id; false with ERROR_INVALID_HANDLE when it is gone,
// ERROR_NOT_ENOUGH_QUOTA when it holds MAX_QUEUED messages. Never waits for
// the target.
bool postMessage(uint32_t targetId, uint32_t message, uint64_t wParam, int64_t lParam);

// Whether `targetId` is an id that process `pid` would give: a client may
// register only listener ids of its own process.
bool targetIdNamesProcess(uint32_t targetId, uint32_t pid);

} // namespace platform
