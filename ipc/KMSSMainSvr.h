// The pipe server: makes one station manager reachable from desktop clients
// in other processes. It answers each request on the request pipe by calling
// the manager, and delivers the manager's notifications to the clients'
// own notification pipes, one per wake, in the order they were queued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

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
    // Remote listeners: per user, and in all.
    static constexpr size_t MAX_LISTENERS_PER_UID = 32;
    static constexpr size_t MAX_LISTENERS = 1024;
    // Notifications waiting for one listener, as many as the event ring
    // holds: a listener further behind has lost events anyway and is
    // dropped (it sees its endpoint close and registers again).
    static constexpr size_t MAX_QUEUED_PER_LISTENER = 1024;
    // How long a listener has to answer a notification, and how many such
    // periods in a row it may miss before it is dropped.
    static constexpr uint32_t ANSWER_LIMIT_MS = 1000;
    static constexpr int MAX_MISSED_ANSWERS = 3;

    // `manager` outlives the server (the manager owns it).
    explicit KMSSMainSvr(IKMSSMain& manager, const char16_t* pipeName = SERVER_PIPE_NAME);
    ~KMSSMainSvr() override;

    // Any thread (the manager's notify, under the manager lock): queue one
    // notification for its listener and wake the server thread. Never waits
    // for a client.
    void queueNotification(const Notification& entry);

    // Serves one request as received from `peer` (with the connection end
    // it handed over, if any) and answers the reply to send: false for no
    // reply at all, else true with `reply` pointing at `replyLength` bytes
    // (0 allowed) valid until the next request. The server thread's own
    // path; public for the fuzz target and tests, which must not call it
    // while the thread runs.
    bool serve(const uint8_t* data, uint32_t length, uint32_t capacity, const platform::PeerCredentials& peer,
               platform::PipeConnection* handedOver, const uint8_t*& reply, uint32_t& replyLength);

    // Notifications waiting or awaiting their answer, and remote listeners
    // registered (for tests and the benchmark).
    size_t queued();
    size_t listeners();

protected:
    void onWake() override;
    // Hands what is still queued to every listener at once, without waiting
    // for answers: the last events of a stopping manager (event 12 above
    // all) tell the clients that the link is ending.
    void onStopping() override;
    void processRequest(platform::PipeConnection& pipe, const uint8_t* data, uint32_t length, uint32_t capacity,
                        platform::PipeConnection* handedOver) override;
    void onConnectionRefused(const platform::PeerCredentials& peer) override;
    void collectEndpoints(std::vector<platform::Waitable*>& out) override;
    void onEndpoint(size_t index, uint8_t readiness) override;
    Clock::time_point onTurn(Clock::time_point now) override;

private:
    // A listener in another process, reached through the endpoint it handed
    // over when it registered.
    struct Remote {
        uint32_t uid = 0;                       // written once: who registered it
        platform::PipeConnection endpoint;      // server thread only
        std::deque<Notification> queue;         // under queueLock_; the front one is sent first
        bool overflowed = false;                // under queueLock_
        bool awaiting = false;                  // server thread only: the front one was sent, no answer yet
        Clock::time_point answerBy;             // server thread only
        int missed = 0;                         // server thread only: answer periods missed in a row
    };

    bool addRemote(uint32_t id, bool remote, const platform::PeerCredentials& peer,
                   platform::PipeConnection* handedOver);
    bool removeRemote(uint32_t id, const platform::PeerCredentials& peer);
    // Sends the next notification to every listener that awaits no answer.
    void deliver(Clock::time_point now);
    // Reads what listener `id` sent; drops it when that was not a good answer.
    void readAnswer(uint32_t id);
    // Forgets listener `id` here and at the manager, with a log line.
    void dropListener(uint32_t id, const char* why);
    // Listeners the manager knows as remote but this server never registered.
    void dropStrays();

    IKMSSMain& manager_;                    // not owned
    uint8_t receive_[REQUEST_BYTES];        // server thread only
    uint8_t reply_[REPLY_BYTES];            // server thread only
    std::mutex queueLock_;                  // the queue lock: after the manager lock, never before it
    // The map changes on the server thread only, under queueLock_; other
    // threads read it under queueLock_, the server thread also without.
    std::map<uint32_t, std::unique_ptr<Remote>> remotes_;
    std::vector<uint32_t> strays_;          // under queueLock_
    std::vector<uint32_t> endpointIds_;     // server thread only: whose endpoint each collected one is
};

} // namespace kss
