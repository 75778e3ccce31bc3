// The station manager: one per process. It finds every attached station,
// keeps one controller for each, watches for devices coming and going and
// for suspend and resume, and hands events to its listeners.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/ControllerHost.h"
#include "records/IKMSSMain.h"
#include "platform/Event.h"

namespace kss {

class KMSSController;
class KMSSMainSvr;

class KMSSMain final : public IKMSSMain, public ControllerHost {
public:
    explicit KMSSMain(const ManagerOptions* options);
    ~KMSSMain() override;
    KMSSMain(const KMSSMain&) = delete;
    KMSSMain& operator=(const KMSSMain&) = delete;

    // IKMSSMain
    void start() override;
    void stop() override;
    bool isConnected() override { return true; }
    void markDisconnected() override {}
    bool getServerURL(char16_t* buffer, uint32_t capacity) override;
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

    // ControllerHost
    void notify(int32_t stationId, uint32_t plug, uint32_t type, uint32_t code, uint32_t textBytes,
                const char16_t* text) override;
    // Raises an event as notify does but tells only `listenerId` (0: every
    // listener).
    void notifyListener(uint32_t listenerId, int32_t stationId, uint32_t plug, uint32_t type, uint32_t code,
                        uint32_t textBytes, const char16_t* text);
    void bindDevice(const uint8_t stationGuid[16], int32_t stationId) override;
    bool hostedByService() const override { return options_->hostedByService != 0; }

    // Runs a scan of the attached stations (the manager's thread).
    void CheckUSBDevPresent();
    void HandlePowerStateChange(bool resuming);

    // The one manager of the process, or null.
    static KMSSMain* instance();

    // The pipe server for desktop clients; null with options' noClients.
    KMSSMainSvr* pipeServer() const { return server_.get(); }

private:
    void threadProc();
    void stopStations();
    void dropIfNeverIdentified(int32_t id);
    // After a kill outside the lock: delete the controller when a newer one
    // of the same station asked for it during the kill.
    void finishKill(int32_t id);

    using GuidKey = std::array<uint8_t, 16>;

    const ManagerOptions* options_;                 // owned by the host; valid for our life
    std::unique_ptr<KMSSMainSvr> server_;           // written once in the constructor
    // The manager lock: everything below up to the thread. Recursive because
    // operations that call into controllers under it (reset, power changes)
    // see those controllers raise events through notify on the same thread.
    mutable std::recursive_mutex lock_;
    int32_t lastStationId_ = 0;                     // under lock_
    std::map<int32_t, std::unique_ptr<KMSSController>> controllers_;   // under lock_
    std::map<GuidKey, int32_t> bindings_;           // under lock_; never shrinks
    std::map<int32_t, bool> killing_;               // under lock_: ids being killed outside the lock -> replaced meanwhile
    std::map<uint32_t, bool> listeners_;            // under lock_: id -> remote
    std::deque<ManagerEvent> ring_;                 // under lock_; at most EVENT_RING_SIZE
    uint32_t firstRetained_ = 1;                    // under lock_
    uint32_t lastRaised_ = 0;                       // under lock_
    bool quiet_ = false;                            // under lock_: stop is destroying the controllers

    std::mutex stopLock_;                           // serialises start and stop
    std::thread thread_;                            // under stopLock_
    // Set while stop runs: a client's start served during the stop (it
    // comes on the server's thread, which runs until the stations are gone)
    // is answered at once and must not bring the stations back behind it.
    std::atomic<bool> stopping_{false};             // written by stop
    std::atomic<bool> exit_{false};                 // set by stop; read by the thread and scans
    platform::Event quitEvent_{true};               // wakes the thread to leave
};

} // namespace kss
