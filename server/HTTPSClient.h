// The server link: one per station controller, with its own thread. It
// registers the station with the sync server and relays key traffic both
// ways: station messages queued here are posted in batches, the server's
// messages come back in aMsgFromServer for the controller to take.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/StationMessage.h"
#include "records/IKMSSMain.h"
#include "platform/Event.h"

namespace kss {

class Reg;
class HTTPSClient;

// What the server link sees of its controller. The link never calls these
// while holding its own lock.
class ControllerLink {
public:
    virtual ~ControllerLink() = default;
    virtual void setRegState(uint32_t regState, uint32_t error) = 0;
    virtual void setPlugState(uint32_t plug, uint32_t state) = 0;
    virtual bool setLocation(const char* text) = 0;
    virtual void sendStationStore() = 0;
    virtual void showText(const char* text) = 0;
    // Set serverMessageEvent (under the controller's lock): records wait in aMsgFromServer.
    virtual void signalServerMessages() = 0;
    // Messages of the key in `plug` went with a post that failed: that key's
    // sync cannot finish, and the key must be told so. Link thread.
    virtual void keyMessagesLost(uint32_t plug) { (void)plug; }
    // A progress text about a post carrying messages of the keys in `plugs`
    // (index 1..MAX_PLUGS). A key that ended meanwhile has put its own text
    // on the display, which a count of its messages must not replace.
    virtual void showPostProgress(const char* text, const bool (&plugs)[MAX_PLUGS + 1])
    {
        (void)plugs;
        showText(text);
    }
};

// The HTTPS transport behind HTTPSClient::post: one form body to one path,
// the reply left in the link's receive buffer. Swappable so tests can stand
// in for the network.
class ServerTransport {
public:
    virtual ~ServerTransport() = default;
    // Runs on the link thread only, one post at a time. On entry the body
    // (pass-key prefix included) is in link.requestBuffer(), link.requestLength()
    // bytes with a NUL after them. The transport:
    //  - may compress the body in place and set link.setRequestLength();
    //  - calls link.scrubPassKey() right after sending, whether or not the
    //    send succeeded;
    //  - tests link.exiting() once the reply headers are in and fails with
    //    "HTTPSClient::post: aborting response due to exit" (code 0) if set;
    //  - on success leaves the reply (inflated when it came deflated) in
    //    link.receiveBuffer(), at most HTTPSClient::MAX_REPLY_BYTES, and calls
    //    link.setReceivedLength(), which stores the NUL after it;
    //  - on failure logs its error, sets errorCode (the Windows number, or 0
    //    for failures that are not Windows errors) and answers false.
    // The handles of a post live until the next post, closeHandles() or the
    // transport's destruction.
    virtual bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) = 0;
    // Close the handles of the current or last request; a post in progress
    // then ends as a failed post. Any thread.
    virtual void closeHandles() = 0;
};

// Makes the transport of every new link (the HTTPS one unless replaced).
using ServerTransportFactory = std::unique_ptr<ServerTransport> (*)();
void setServerTransportFactory(ServerTransportFactory factory);   // null restores the default
std::unique_ptr<ServerTransport> makeServerTransport();

// A KeyData record of length 2 or more whose command byte asks for (or
// answers) a priority request. NAKs never are.
bool isPriorityRecord(const StationMessage& message);

} // namespace kss

namespace kss {

class HTTPSClient {
public:
    // Fixed buffers of one post, allocated when a post begins and let go
    // once its reply has been acted on.
    static constexpr uint32_t REQUEST_BUFFER_BYTES = 0x14000;   // 81,920: the body, NUL after it
    static constexpr uint32_t RECEIVE_BUFFER_BYTES = 0x28000;   // 163,840: the reply and its NUL
    static constexpr uint32_t MAX_REPLY_BYTES = RECEIVE_BUFFER_BYTES - 1;
    static constexpr uint32_t PASS_KEY_BUFFER_BYTES = 66;       // a key of up to 64 characters
    static constexpr uint32_t PASS_KEY_SCRUB_BYTES = 75;        // "pass_key=", 64 characters and "&"
    static constexpr uint32_t BATCH_LIMIT = 100;                // entries in one post
    static constexpr uint32_t ALL_PLUGS = 0xFFFFFFFF;           // resetSincePost_: the whole station
    static constexpr uint64_t POST_DELAY_MS = 600;              // coalescing delay of queued messages

    // Starts the link thread. A null transport takes makeServerTransport().
    HTTPSClient(int32_t stationId, ControllerLink& controller, Reg& reg,
                std::unique_ptr<ServerTransport> transport = nullptr);
    ~HTTPSClient();
    HTTPSClient(const HTTPSClient&) = delete;
    HTTPSClient& operator=(const HTTPSClient&) = delete;

    // Controller side; any of the controller's threads.
    void requestRegistration(const StationStatus& status);
    void queueMessageToServer(const StationMessage& message);
    // The key traffic starts afresh: for one plug (its records only), or
    // for the whole station with plug 0.
    void resetSyncState(bool hard, uint32_t plug = 0);
    void armPostTimer(bool now);
    void shutdown();
    // aMsgFromServer, under the link's lock: whether records wait, and take
    // the first one (only when it is a priority record if priorityOnly).
    bool hasServerMessages();
    bool takeServerMessage(bool priorityOnly, StationMessage& out);
    // Put a record taken too early back in front.
    void returnServerMessage(const StationMessage& message);

    // Views for diagnostics and tests, under the link's lock.
    int32_t postedCount();
    size_t queuedToServer();

    // Link thread: post one body (the pass-key prefix, then formData) and
    // answer whether a reply came; errorCode tells why not.
    bool post(const char16_t* path, const char* formData, uint32_t& errorCode);
    // Link thread: post and act on the reply (registration result, pass key,
    // location, server messages, plug states).
    // True when the server took what was posted: a reply arrived, and
    // it said the station is registered (or a reset made it moot). False
    // when the post failed or the reply was unusable or a refusal: then
    // whatever the post carried is lost.
    bool postAndProcess(const char16_t* path, const char* formData);
    // Link thread: act on a reply that arrived (NUL-terminated; null when
    // none came). postAndProcess ends here once a reply is due.
    // `skipPlugs`: bit n set drops the reply's messages and transaction
    // states for plug n (a plug whose sync was reset since the post began).
    // True when the reply said the station is registered.
    bool processReply(const char* reply, uint32_t skipPlugs = 0);

    // For the transport during post (link thread only). The buffers exist
    // from the start of post until postAndProcess is done with the reply
    // (null between posts).
    char* requestBuffer() { return cRequest.get(); }
    uint32_t requestLength() const { return cbRequest; }
    void setRequestLength(uint32_t length) { cbRequest = length; }
    char* receiveBuffer() { return cReceive.get(); }
    uint32_t receivedLength() const { return cbReceived; }
    void setReceivedLength(uint32_t length);   // stores the NUL; held to MAX_REPLY_BYTES
    // Wipe the span of the request buffer that held the pass key.
    void scrubPassKey();
    bool exiting() const { return bExit.load(); }
    int32_t stationId() const { return stationId_; }

private:
    void ThreadProc();
    void registerStation();
    void postMessages();
    void reportTransportFailure(uint32_t errorCode);
    // The post's buffers, made when missing / let go (the reply wiped first:
    // it may have carried a new pass key).
    void makeBuffers();
    void releaseBuffers();

    int32_t stationId_;              // for log lines; written once
    ControllerLink& controller_;     // the owning controller
    Reg& reg_;                       // the controller's configuration object
    std::unique_ptr<ServerTransport> transport_;   // written once

    // Set once by shutdown (under the lock) or by the thread; post reads it
    // without the lock.
    std::atomic<bool> bExit{false};
    platform::Event hExitEvent{true, false};    // manual reset: once set, every wait ends
    platform::WaitableTimer hPostTimer{false};  // auto reset: one wake per arming

    std::recursive_mutex lock_;      // the link's lock; re-entered when arming under it
    bool bRegisterPending = false;   // under lock_: the next wake registers
    bool bPostNow = false;           // under lock_: armed for an immediate post
    int32_t postedCount_ = 0;        // under lock_: posted since registration; -1 after a reset
    uint32_t resetSincePost_ = 0;    // under lock_: bit n, plug n was reset since the post began; ALL_PLUGS the station
    StationStatus status_{};         // under lock_: copy of the last registration request
    std::deque<StationMessage> aMsgToServer;     // under lock_: oldest first
    std::deque<StationMessage> aMsgFromServer;   // under lock_: next first

    // Link thread only. The buffers live for one post: a thousand idle
    // links would otherwise hold a quarter of a gigabyte of them.
    std::unique_ptr<char[]> cRequest;   // REQUEST_BUFFER_BYTES while a post is under way
    std::unique_ptr<char[]> cReceive;   // RECEIVE_BUFFER_BYTES while a post is under way
    uint32_t cbRequest = 0;
    uint32_t cbReceived = 0;
    bool lastPostFailed_ = false;       // the server could not be reached at the last post

    std::thread thread_;             // started last in the constructor
};

} // namespace kss
