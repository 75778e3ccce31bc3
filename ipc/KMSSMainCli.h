// The client proxy: the manager interface over the request pipe, for a
// program that uses the station manager of another process. Its endpoint
// part serves the client's own notification endpoint (one end of a pair
// whose other end went to the manager with the registration, so no other
// user can reach or jam it) and turns each notification into a message
// posted to the registered window; it tracks whether the link works, tells
// the window when it ends (event 12) or comes back (event 14), and
// re-registers every 2000 ms while it is down. A manager that goes away
// closes its end, so the link is known to be down even when no call fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/KMSSMainIPC.h"
#include "ipc/KMSSMainSvr.h"
#include "records/IKMSSMain.h"

namespace kss {

class KMSSMainCli final : public KMSSMainIPC, public IKMSSMain {
public:
    // Link states, held in the endpoint's wait time-out.
    static constexpr int32_t LINK_UNTRIED = -1;
    static constexpr int32_t LINK_UP = 0;
    static constexpr int32_t LINK_DOWN = 2000;   // and the re-registration period

    // How long a call waits for the manager's reply once connected. Calls
    // never wait for the pipe itself; this only guards against a manager
    // that accepted the call and then hangs.
    static constexpr uint32_t REPLY_LIMIT_MS = 30000;

    explicit KMSSMainCli(const char16_t* serverPipe = SERVER_PIPE_NAME);
    ~KMSSMainCli() override;

    // IKMSSMain
    void start() override;
    void stop() override;
    bool isConnected() override { return waitTimeout_.load() == LINK_UP; }
    // isConnected once a call under way (the listener's re-registration,
    // which says "restored" before it knows) has ended.
    bool isConnectedOnceSettled();
    void markDisconnected() override;
    bool getServerURL(char16_t* buffer, uint32_t capacity) override;
    // A text of more than 34 characters cannot travel in one request: it is
    // refused (false) rather than cut or sent to be rejected.
    bool setServerURL(const char16_t* url) override;
    bool getSetting(uint32_t valueId, uint32_t& value) override;
    bool setSetting(uint32_t valueId, uint32_t value) override;
    void retryRegistration() override;
    void resetStations() override;
    bool getLogFilePath(char16_t* buffer, uint32_t capacity) override;
    bool addListener(uint32_t listenerId, bool remote) override;
    bool removeListener(uint32_t listenerId) override;
    bool getStation(int32_t stationId, StationStatus& status, bool next) override;
    bool getEvent(uint32_t seq, ManagerEvent& event) override;

    int32_t linkState() const { return waitTimeout_.load(); }
    uint32_t registeredWindow();

    // One notification of `length` bytes from the endpoint: false when it
    // gets no answer at all, else true with the 4-byte `answer` (non-zero
    // when the message was posted). The listener thread's own path; public
    // for the fuzz target.
    bool answerNotification(const uint8_t* data, uint32_t length, uint32_t& answer);

protected:
    void onTimeout() override;
    void processRequest(platform::PipeConnection&, const uint8_t*, uint32_t, uint32_t,
                        platform::PipeConnection*) override
    {
        // Nobody connects to a client: its notifications come on its endpoint.
    }
    void collectEndpoints(std::vector<platform::Waitable*>& out) override;
    void onEndpoint(size_t index, uint8_t readiness) override;
    void onStopping() override;

private:
    // With callLock_ held: fill request_ first; answers whether the call
    // reached the manager, with replyBytes_ set. `handOver` goes with it.
    bool callServer(uint32_t length, const platform::PipeConnection* handOver = nullptr);
    // The manager closed the endpoint: the link is down until a
    // registration succeeds again.
    void linkLost();
    // Hands the listener thread its new endpoint (an invalid one: none).
    void handOverEndpoint(platform::PipeConnection endpoint);
    bool getString(uint32_t op, char16_t* buffer, uint32_t capacity);

    const std::u16string serverPipe_;       // written once
    const platform::PipeOwner owner_;       // written once: the managers this client talks to (root or its user)
    // Serialises calls from the GUI thread and the listener thread's
    // re-registration: the request and reply areas are shared.
    std::recursive_mutex callLock_;
    // The registered window, 0 when none: written under callLock_, read
    // without it by the listener thread, which must never wait for a call.
    std::atomic<uint32_t> window_{0};
    uint8_t request_[REQUEST_BYTES];        // under callLock_
    uint8_t reply_[REPLY_BYTES];            // under callLock_
    size_t replyBytes_ = 0;                 // under callLock_
    uint8_t listen_[REPLY_BYTES];           // listener thread only: the endpoint's receive buffer

    std::mutex endpointLock_;               // guards the two below
    platform::PipeConnection nextEndpoint_; // under endpointLock_: taken by the listener thread
    bool endpointChanged_ = false;          // under endpointLock_
    platform::PipeConnection endpoint_;     // listener thread only: where notifications come
};

} // namespace kss
