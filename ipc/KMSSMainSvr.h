// The pipe server: makes one station manager reachable from desktop clients
// in other processes. It answers each request on the request pipe by calling
// the manager, and delivers the manager's notifications to the clients'
// own notification pipes, one per wake, in the order they were queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "ipc/KMSSMainIPC.h"
#include "records/IKMSSMain.h"

namespace kss {

// What a remote listener receives for each event; its answer is 4 bytes,
// non-zero when the client posted the message.
struct Notification {
    uint32_t listenerId;   // the client's window handle
    uint32_t message;      // WM_MANAGER_EVENT
    uint32_t type;         // event type
    uint32_t seq;          // event seq
};
static_assert(sizeof(Notification) == 16);
static_assert(offsetof(Notification, listenerId) == 0);
static_assert(offsetof(Notification, message) == 4);
static_assert(offsetof(Notification, type) == 8);
static_assert(offsetof(Notification, seq) == 12);

// Request operations.
enum PipeOp : uint32_t {
    OP_START = 0,
    OP_STOP = 1,
    OP_GET_SERVER_URL = 3,
    OP_SET_SERVER_URL = 4,
    OP_GET_SETTING = 5,
    OP_SET_SETTING = 6,
    OP_RETRY_REGISTRATION = 7,
    OP_RESET_STATIONS = 8,
    OP_GET_LOG_FILE_PATH = 9,
    OP_ADD_LISTENER = 10,
    OP_REMOVE_LISTENER = 11,
    OP_GET_STATION = 12,
    OP_GET_EVENT = 13,
};

constexpr uint32_t REQUEST_BYTES = 80;         // the server's receive capacity
constexpr uint32_t REPLY_BYTES = 608;          // the largest reply, and the client's receive capacity
constexpr uint32_t MAX_STRING_CHARS = 298;     // string replies, terminator included
constexpr uint32_t MAX_URL_CHARS = 34;         // the longest URL a request can carry

class KMSSMainSvr final : public KMSSMainIPC {
public:
    // `manager` outlives the server (the manager owns it).
    explicit KMSSMainSvr(IKMSSMain& manager, const char16_t* pipeName = SERVER_PIPE_NAME);
    ~KMSSMainSvr() override;

    // Any thread (the manager's notify, under the manager lock): queue one
    // notification and wake the server thread.
    void queueNotification(const Notification& entry);

    // Serves one request as received from `peer` and answers the reply to
    // send: false for no reply at all, else true with `reply` pointing at
    // `replyLength` bytes (0 allowed) valid until the next request. The
    // server thread's own path; public for the fuzz target and tests, which
    // must not call it while the thread runs.
    bool serve(const uint8_t* data, uint32_t length, uint32_t capacity, const platform::PeerCredentials& peer,
               const uint8_t*& reply, uint32_t& replyLength);

    // Notifications waiting (for tests and the benchmark).
    size_t queued();

protected:
    void onWake() override;
    // Delivers what is still queued: the last events of a stopping manager
    // (event 12 above all) tell the clients that the link is ending.
    void onStopping() override;
    void processRequest(platform::PipeConnection& pipe, const uint8_t* data, uint32_t length,
                        uint32_t capacity) override;

private:
    // Whether the registration of `listenerId` by `owner` belongs to a
    // process that is gone: no pipe of that name listens, or one made by
    // somebody else does.
    bool registrationIsStale(uint32_t listenerId, uint32_t owner);

    IKMSSMain& manager_;                    // not owned
    uint8_t receive_[REQUEST_BYTES];        // server thread only
    uint8_t reply_[REPLY_BYTES];            // server thread only
    std::mutex queueLock_;                  // the queue lock: after the manager lock, never before it
    std::deque<Notification> queue_;        // under queueLock_
    std::map<uint32_t, uint32_t> owners_;   // under queueLock_: listener id -> uid that registered it
};

} // namespace kss
