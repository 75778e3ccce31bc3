// The per-station controller: its worker thread "USBController" and the USB
// link (UsbLink.cpp), the station states, registration and health timers
// (KMSSController.cpp), and the plug states with the relay of key messages
// between the station and the server link (KeyRelay.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/Reg.h"
#include "controller/ControllerHost.h"
#include "records/StationMessage.h"
#include "records/IKMSSMain.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "server/HTTPSClient.h"

namespace kss {

// Plug states.
enum PlugState : uint32_t {
    PLUG_NONE = 0,
    PLUG_INIT = 1,
    PLUG_FAULT = 2,
    PLUG_OPEN = 3,
    PLUG_KEY_READY = 4,       // a key is in; sync under way
    PLUG_KEY_CONFIRMED = 5,   // the server confirmed the sync
    PLUG_KEY_DONE = 6,        // the sync is done
    PLUG_KEY_ABORTED = 7,     // the sync was aborted, or a key error
};

// Modes of registrationTimer.
enum RegistrationTimerMode : uint32_t {
    REGTIMER_IDLE = 0,
    REGTIMER_ATTEMPT = 1,        // a registration attempt is due
    REGTIMER_AFTER_SYNC = 2,     // display refresh after a sync
    REGTIMER_HOLD = 3,           // display hold
    REGTIMER_CHECK = 4,          // periodic registration check
};

constexpr uint8_t NO_INVOKE = 0xFF;
constexpr uint32_t ANSWER_TIMEOUT_MS = 6000;
constexpr uint32_t WRITE_TIMEOUT_MS = 6000;
constexpr uint32_t FIRST_RETRY_DELAY_MS = 500;
constexpr uint32_t MAX_RETRY_DELAY_MS = 60000;

class KMSSController : public ControllerLink {
public:
    // Starts the worker thread (unless `startWorker` is false: a controller
    // that only processes what it is handed, for fuzzing). A null transport
    // gives the server link the default one.
    KMSSController(ControllerHost* manager, int32_t stationId, const std::string& devicePath,
                   std::unique_ptr<ServerTransport> transport = nullptr, bool startWorker = true);
    // Kills the controller, then frees it.
    ~KMSSController() override;
    KMSSController(const KMSSController&) = delete;
    KMSSController& operator=(const KMSSController&) = delete;

    // Stops the worker thread and the server link for good; state
    // disconnected. False when it was killed already.
    bool kill();

    // A copy of the status record, taken under the controller lock (every
    // field of it is written under that lock).
    void copyStatus(StationStatus& out) const;
    int32_t stationId() const { return stationId_; }
    const std::string& devicePath() const { return devicePath_; }

    // The manager's mark; only the manager reads and writes it.
    uint8_t present() const { return present_.load(); }
    void setPresent(uint8_t mark) { present_.store(mark); }
    // Set by kill; with stopIo and terminate they tell whether the
    // controller is still alive.
    bool isDead() const { return bDead.load(); }
    bool isStopping() const { return stopIo.load() || terminate.load(); }

    // Station states: every change goes through here. `error` 0xFFFFFFFF
    // stands for the calling thread's last error; `text` (narrow) replaces
    // the state's table text.
    void setState(uint32_t plug, uint32_t newState, uint32_t error, const char* text);
    void updateDisplay();
    // Registration timer: `seconds` < 0 picks the retry rule, 0 fires at once.
    void scheduleRegistration(int32_t seconds);
    void scheduleByRegState(uint32_t regState);
    // Queue a Reset for the station (the manager's resetStations).
    void resetStation();

    // A period spread by about a fifth: six draws of a rand()-like source
    // (0..32767) make the spread, one more its sign; at least 1. Periods are
    // configurable up to 2^32 - 1 seconds, so a spread upwards can pass the
    // 32-bit range: it is held at the largest period instead of wrapping.
    template <typename Draw>
    static uint32_t jitter(uint32_t period, Draw&& draw)
    {
        int64_t sum = 0;
        for (int i = 0; i < 6; ++i)
            sum += static_cast<int64_t>(draw());
        const int64_t p = period;
        const int64_t d = (20 * (p * sum + 491520)) / 19660800;
        const int64_t result = draw() >= 16384 ? p + d : p - d;
        return static_cast<uint32_t>(std::clamp<int64_t>(result, 1, UINT32_MAX));
    }
    // jitter with this controller's generator (under the lock).
    uint32_t jitter(uint32_t period);

    // USB link. Any thread.
    void queueToStation(const StationMessage& message, bool atFront);
    // Worker thread only: write one message at once, outside the queue.
    bool writeMessage(const StationMessage& message);

    // Every received message of at least 4 bytes. Worker thread only.
    void processMessage(const StationMessage& message);
    // The sync of the key in `plug` ended (plug 0: every sync of the
    // station, at a new connection).
    void endSync(uint32_t plug, bool aborted, bool notFinished, bool fault);

    // ControllerLink: what the server link (and the worker) call.
    void setRegState(uint32_t regState, uint32_t error) override;
    void setPlugState(uint32_t plug, uint32_t state) override;
    bool setLocation(const char* text) override;
    void sendStationStore() override;
    void showText(const char* text) override;
    void signalServerMessages() override;
    void keyMessagesLost(uint32_t plug) override;
    void showPostProgress(const char* text, const bool (&plugs)[MAX_PLUGS + 1]) override;

    // For a fuzzer or a test without a worker thread: take this status as
    // the station's (model, version, plug count, plug states, state and
    // registration state), empty the queues (the server link's too) and the
    // relay state.
    void primeForTesting(const StationStatus& status);
    // Messages queued, plus one for a pending display text (tests).
    size_t queuedForTesting() const;
    // The seq an answer must carry to match what waits for one (the display
    // slot first, then the queue's front); 0 when nothing waits (a fuzzer).
    uint8_t answerSeqForTesting() const;

private:
    // UsbLink.cpp
    void workerThread();
    void serviceDevice();
    void sendStep();
    void timeoutStep();
    // The type of the message the answer took off the queue or the slot, or
    // -1; that message itself in `taken` when given.
    int matchAnswer(const StationMessage& answer, StationMessage* taken = nullptr);
    // A NAK refused one of the queries that describe a plug.
    void plugQueryRefused(const StationMessage& query);
    void clearStationStatus();
    bool idleLocked() const;
    // The reason the worker's events and timers cannot be used, or 0.
    uint32_t kernelObjectsError() const;
    // A log line naming descriptor exhaustion, with the limit, when `error` is it.
    void noteDescriptorShortage(uint32_t error) const;
    // KMSSController.cpp
    void registrationTimerFired();
    void healthTimerFired();
    void applyHealthRule(bool permission);
    void showTextId(uint32_t textId);
    void showPassKeyText();
    void stationQueryAnswer(const StationMessage& message);
    bool takesType8() const;   // model 2 or more, version 4.3 or later
    void logLine(const std::string& text, uint32_t code = 0) const;
    HTTPSClient* link() const;
    void notify(uint32_t plug, uint32_t type, uint32_t code, const char* text);
    uint32_t readRegState() const;
    // The display text of failed_reg for a registration state (the pass key
    // text for 5 and 6), and a refresh of that state's texts.
    static uint32_t failedRegDisplayId(uint32_t regState);
    void refreshFailedReg(uint32_t error);
    // The text a finished sync left is on the display and no sync runs.
    bool syncTextShownLocked();
    uint32_t readState() const;
    // KeyRelay.cpp
    void plugQueryAnswer(const StationMessage& message);
    void plugStatus(const StationMessage& message);
    void relayToServer(const StationMessage& message);
    void relayServerMessage();
    void stationStoreAnswer(const StationMessage& message);
    void logReceived(const StationMessage& message);

    // Under the controller lock; the first part of the controller, copied
    // whole by copyStatus.
    StationStatus status{};

    std::atomic<uint8_t> present_{1};           // the manager's; 1 at construction
    ControllerHost* const manager_;             // not owned; written once
    const int32_t stationId_;                   // written once before the thread starts
    const std::string devicePath_;              // written once before the thread starts

    // The controller lock: one recursive lock for every field marked
    // "under the controller lock". Never held while calling the server link
    // or the manager.
    mutable std::recursive_mutex controllerLock;

    Reg reg;                                    // under the controller lock
    std::unique_ptr<HTTPSClient> httpsClient;   // made in the constructor; moved out under the lock by kill

    platform::Event stopEvent{true};            // manual reset; any thread sets it
    platform::Event serverMessageEvent{false};  // auto reset; the server link sets it
    // The worker's four timers are always waited on together, so they share
    // one descriptor: a station costs three fewer.
    platform::TimerGroup workerTimers;          // made before its timers, gone after them
    platform::WaitableTimer sendTimer{workerTimers};   // armed by any thread; waited on by the worker
    platform::WaitableTimer responseTimer{workerTimers};
    platform::WaitableTimer registrationTimer{workerTimers};
    platform::WaitableTimer healthTimer{workerTimers};

    platform::StationDevice writeHandle;        // worker thread only
    platform::StationDevice readHandle;         // worker thread only; its descriptor is the read event

    std::deque<StationMessage> sendQueue;       // under the controller lock; the front waits for its answer
    StationMessage displaySlot{};               // under the controller lock; pending while type is 2
    uint8_t seqCounter = 0;                     // under the controller lock
    bool awaitingResponse = false;              // under the controller lock
    bool awaitingQueueFront = false;            // under the controller lock: what awaits its answer is the queue's front, not the display slot
    bool continuePending = false;               // under the controller lock
    bool priorityPending = false;               // under the controller lock
    uint8_t invokeOp = NO_INVOKE;               // under the controller lock
    bool serverMessagesBlocked = false;         // under the controller lock: while priorityPending, the list's front is no priority answer
    std::atomic<bool> stopIo{false};            // written under the lock, read without it
    std::atomic<bool> terminate{false};         // written under the lock, read without it
    bool quickRetry = false;                    // under the controller lock
    std::atomic<bool> bDead{false};             // set once by kill
    std::atomic<bool> ioLoopRunning{false};     // worker thread writes; serviceDevice runs
    uint32_t registrationTimerMode = REGTIMER_IDLE;   // under the controller lock
    bool attemptNow = false;                    // under the controller lock: an attempt asked for at once (a retry) is armed; later schedules keep it
    uint32_t displayOverride = 0;               // under the controller lock: 0, 202 or 228
    uint8_t plugQueryRefusals[MAX_PLUGS] = {};  // under the controller lock: NAKs to this connection's queries describing the plug
    bool keySpokeEarly[MAX_PLUGS] = {};         // under the controller lock: the plug's key talked before the plug was described
    bool serverMessagesWaitForPlug = false;     // under the controller lock: the list's front is for a plug not yet described
    bool healthArmed = false;                   // under the controller lock
    bool healthInProgress = false;              // under the controller lock
    bool healthLogNoted = false;                // under the controller lock
    uint32_t healthPeriod = 0;                  // under the controller lock: USBCheckPeriod at the last arming
    uint32_t randState = 1;                     // under the controller lock: rand() of this controller

    std::thread worker;                         // started by the constructor, joined by kill
};

} // namespace kss
