// Posted messages. A MessageTarget stands where a window would: it has a
// 32-bit id from the layer's table, and any thread may post a message to
// that id. Posting to an id whose target is gone fails, so the sender can
// drop a listener that went away. Ids are never reused within a process.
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
    void push(const Message& m);

    const uint32_t id_;        // written once in the constructor
    int fd_ = -1;              // eventfd, readable while the queue is not empty; written once
    std::mutex lock_;          // guards queue_
    std::deque<Message> queue_;  // under lock_
};

// Post to a target by id; false with ERROR_INVALID_HANDLE when it is gone.
// Never waits for the target.
bool postMessage(uint32_t targetId, uint32_t message, uint64_t wParam, int64_t lParam);

} // namespace platform
