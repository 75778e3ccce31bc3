// The protocol engine above the USB link: what the controller does with each
// message the station sends, the plug states, the relay of key messages to
// the server link and of the server's messages back to the keys (continues,
// invokes, priority requests), the end of a sync, and the location and pass
// key kept in step with the station.
#include "controller/KMSSController.h"

#include <cstdio>
#include <cstring>

#include "config/Err.h"
#include "config/HostFacts.h"
#include "platform/Text.h"

namespace kss {

namespace {

constexpr size_t LOCATION_UNITS = 31;
constexpr size_t STORE_LOCATION_BYTES = 32;    // the most a StationStore answer may carry
constexpr size_t SEND_LOCATION_BYTES = 58;
constexpr size_t STORE_ROOM_BYTES = 59;        // location and pass key bytes of one StationStore
constexpr size_t TEMPORARY_PASS_KEY_BYTES = 6;
constexpr size_t MIN_PASS_KEY_BYTES = 7;
constexpr size_t MAX_PASS_KEY_BYTES = 32;

bool isKeyData(const StationMessage& m)
{
    return m.isPlain() && m.type == MessageType::KeyData && m.length() >= 2;
}

} // namespace

// ---- received messages ----

void KMSSController::logReceived(const StationMessage& message)
{
    if (!Log::messages())
        return;
    bool inProgress, noted;
    uint32_t period;
    {
        std::lock_guard g(controllerLock);
        inProgress = healthInProgress;
        noted = healthLogNoted;
        period = healthPeriod;
        healthLogNoted = healthInProgress;
    }
    if (!(inProgress && noted)) {
        std::string line = "Recv<-Key: ";
        writeMessageEntry(line, message);
        logLine(line);
    }
    if (inProgress && !noted)
        logLine("(From now health check every " + std::to_string(period) + " sec suppressed)");
}

void KMSSController::processMessage(const StationMessage& message)
{
    logReceived(message);
    // A length past the type byte and the 60 data bytes describes bytes the
    // record does not have: nothing it carries is used. An answer to one of
    // ours still ends the wait for it, as a NAK would, so the link goes on.
    if (!message.isNak() && message.length() > MESSAGE_MAX_LENGTH) {
        logLine("KMSSController::processMessage: message of length " + std::to_string(message.length()) +
                " (at most " + std::to_string(MESSAGE_MAX_LENGTH) + ") with seq = " + std::to_string(message.seq) +
                " and type " + std::to_string(message.type) + "; ignored");
        if (message.isAck() && message.seq < 0x80)
            matchAnswer(message);
        return;
    }
    const uint8_t type = message.isNak() ? 0 : message.type;

    // Origin 00 or 01: an answer to one of ours (or nonsense).
    if (message.seq < 0x80) {
        if (message.isPlain())
            return;
        StationMessage refused{};
        const int answered = matchAnswer(message, &refused);
        if (message.isNak()) {
            // The station refused one of ours (a query among them): it is
            // dropped, and nothing else follows from it.
            logLine("KMSSController::processMessage: NAK code " + std::to_string(message.nakCode()) +
                    " from station for " +
                    (answered < 0 ? std::string("no message waiting") : "message type " + std::to_string(answered)) +
                    " with seq = " + std::to_string(message.seq));
            // A key message the station would not pass on (a continue, or
            // one from the server) is lost: that key's sync cannot finish.
            if (answered == MessageType::KeyData)
                keyMessagesLost(message.address);
            if (answered == MessageType::PlugQuery || answered == MessageType::PlugStatus)
                plugQueryRefused(refused);
        }
        if (message.isAck() && message.seq < 0x40)
            return;
        // An answer to nothing we sent (or to a message already dropped)
        // says nothing about this station: the line above is all it gets.
        if (message.isAck() && answered < 0)
            return;
    }

    if (type == MessageType::HostStatus || message.origin() == ORIGIN_CONTROLLER) {
        uint32_t plugCount;
        {
            std::lock_guard g(controllerLock);
            plugCount = status.plugCount;
        }
        if (message.address > plugCount)
            return;
        switch (type) {
        case MessageType::StationQuery: stationQueryAnswer(message); break;
        case MessageType::PlugQuery: plugQueryAnswer(message); break;
        case MessageType::PlugStatus: plugStatus(message); break;
        case MessageType::KeyData: relayToServer(message); break;
        case MessageType::StationStore: stationStoreAnswer(message); break;
        default: break;   // a NAK to one of ours only took it off the queue
        }
        return;
    }

    // From the station or a key, unasked (or a NAK of origin 00).
    if (message.address != 0 && message.isPlain() && message.type == MessageType::PlugStatus)
        plugStatus(message);
    if (message.isPlain())
        writeMessage(makeAck(message));   // refused while an answer is awaited
    relayToServer(message);
}

void KMSSController::plugQueryAnswer(const StationMessage& message)
{
    const uint32_t plug = message.address;
    if (plug == 0) {
        logLine("KMSSController::processMessage: PlugQuery answer for address 0 ignored");
        return;
    }
    {
        std::lock_guard g(controllerLock);
        PlugInfo& info = status.plugs[plug - 1];
        std::memcpy(info.plugId, message.data + 3, sizeof info.plugId);
        info.plugModel = message.data[0];
        info.plugVersionMajor = message.data[1];
        info.plugVersionMinor = message.data[2];
        status.plugStates[plug - 1] = PLUG_INIT;   // directly: no events for this step
    }
    queueToStation(makePlugStatusQuery(static_cast<uint8_t>(plug)), false);
}

// Until a plug is described, keys in it are not served: a query the
// station refused (busy, say) is asked again, a few times, at the back of
// the queue.
void KMSSController::plugQueryRefused(const StationMessage& query)
{
    constexpr uint8_t kTries = 3;
    const uint32_t plug = query.address;
    bool again;
    {
        std::lock_guard g(controllerLock);
        if (plug == 0 || plug > status.plugCount || plug > MAX_PLUGS || status.plugStates[plug - 1] > PLUG_INIT)
            return;
        again = ++plugQueryRefusals[plug - 1] < kTries;
    }
    const char* what = query.type == MessageType::PlugQuery ? "PlugQuery" : "PlugStatus";
    if (!again) {
        logLine(std::string("KMSSController::processMessage: the station refused ") + what + " for plug " +
                std::to_string(plug) + " " + std::to_string(kTries) +
                " times; the plug stays undescribed until the station connects again");
        return;
    }
    const uint8_t p = static_cast<uint8_t>(plug);
    queueToStation(query.type == MessageType::PlugQuery ? makePlugQuery(p) : makePlugStatusQuery(p), false);
}

void KMSSController::plugStatus(const StationMessage& message)
{
    switch (message.data[0]) {
    case PLUG_STATUS_OPEN: setPlugState(message.address, PLUG_OPEN); break;
    case PLUG_STATUS_KEY_PRESENT: setPlugState(message.address, PLUG_KEY_READY); break;
    default: setPlugState(message.address, PLUG_FAULT); break;
    }
}

// ---- relay to the server ----

void KMSSController::relayToServer(const StationMessage& message)
{
    const uint8_t type = message.isNak() ? 0 : message.type;
    const bool plainPlugStatus = message.isPlain() && message.type == MessageType::PlugStatus;

    if (!plainPlugStatus) {
        if (message.isAck() && message.seq >= 0x40)
            return;
        const bool keyError = type == MessageType::KeyError && !message.isAck();
        // A station that talks is ready again. Decided before the message
        // goes to the link: a post of it that fails at once (the server
        // unreachable) must have the last word, not be undone by this.
        if (!keyError && !message.isNak()) {
            bool makeReady;
            {
                std::lock_guard g(controllerLock);
                bool fault = false;
                for (uint32_t i = 0; i < status.plugCount; ++i)
                    fault = fault || status.plugStates[i] == PLUG_FAULT;
                makeReady = ioLoopRunning && !fault && status.state != STATE_READY;
            }
            if (makeReady)
                setState(0, STATE_READY, 0, nullptr);
        }
        HTTPSClient* l = link();
        if (l)
            l->queueMessageToServer(message);
        if (isKeyData(message) && isPriorityRequest(message.data[0])) {
            {
                std::lock_guard g(controllerLock);
                priorityPending = true;
            }
            if (l)
                l->armPostTimer(true);
        }

        if (keyError) {
            logLine("KSSP ERROR from sync station: " + messageEntry(message));
            setPlugState(message.address, PLUG_KEY_ABORTED);
        } else if (message.isNak()) {
            if (Log::activity())
                logLine("KSSP NAK from sync station, disconnected key: " + messageEntry(message));
            setPlugState(message.address, PLUG_OPEN);
        }
    }

    if (isKeyData(message)) {
        {
            std::lock_guard g(controllerLock);
            continuePending = false;
            // A key that speaks before its plug is described (put in as
            // the connection began) has a conversation under way already.
            if (message.address >= 1 && message.address <= MAX_PLUGS &&
                status.plugStates[message.address - 1] <= PLUG_INIT)
                keySpokeEarly[message.address - 1] = true;
        }
        if (needsContinue(message.data[0]))
            queueToStation(makeContinue(message.address, message.data[1]), true);
    }

    std::lock_guard g(controllerLock);
    if (invokeOp != NO_INVOKE && isKeyData(message) && (message.data[0] & KeyCommand::InvokeCompleteBit) != 0 &&
        message.data[1] == invokeOp) {
        invokeOp = NO_INVOKE;
        priorityPending = false;
        if (displaySlot.type == MessageType::DisplayText)
            sendTimer.setRelative(1);
    }
}

void KMSSController::keyMessagesLost(uint32_t plug)
{
    uint32_t state;
    {
        std::lock_guard g(controllerLock);
        if (plug == 0 || plug > status.plugCount)
            return;
        state = status.plugStates[plug - 1];
    }
    if (state != PLUG_KEY_READY && state != PLUG_KEY_CONFIRMED)
        return;
    logLine("KMSSController: messages of the key in plug " + std::to_string(plug) +
            " were lost on their way; its sync cannot finish");
    // As a key error: the plug is told the sync did not finish and the
    // display asks for the key again.
    setPlugState(plug, PLUG_KEY_ABORTED);
}

void KMSSController::showPostProgress(const char* text, const bool (&plugs)[MAX_PLUGS + 1])
{
    // Checked and queued under one hold of the lock: a key that ends now
    // queues its own text after this one, so its text is the one that stays.
    std::lock_guard g(controllerLock);
    bool anyKey = false;
    for (uint32_t plug = 1; plug <= MAX_PLUGS; ++plug) {
        if (!plugs[plug])
            continue;
        anyKey = true;
        if (plug <= status.plugCount) {
            const uint32_t state = status.plugStates[plug - 1];
            if (state == PLUG_KEY_READY || state == PLUG_KEY_CONFIRMED) {
                showText(text);
                return;
            }
        }
    }
    if (!anyKey)
        showText(text);
}

// ---- relay from the server ----

void KMSSController::signalServerMessages()
{
    std::lock_guard g(controllerLock);
    serverMessagesBlocked = false;
    serverMessageEvent.set();
}

void KMSSController::relayServerMessage()
{
    bool priorityOnly;
    {
        std::lock_guard g(controllerLock);
        if (!idleLocked())
            return;
        priorityOnly = priorityPending;
    }
    HTTPSClient* l = link();
    StationMessage message;
    if (!l || !l->takeServerMessage(priorityOnly, message)) {
        std::lock_guard g(controllerLock);
        serverMessagesBlocked = priorityOnly;
        return;
    }

    bool wait;
    {
        std::lock_guard g(controllerLock);
        // An answer for a plug the start-up queries have not described yet
        // (its key spoke first) waits for it rather than being lost.
        const bool undescribed = message.address != 0 && message.address <= MAX_PLUGS &&
                                 (status.plugCount == 0 || (message.address <= status.plugCount &&
                                                            status.plugStates[message.address - 1] <= PLUG_INIT));
        wait = undescribed && keySpokeEarly[message.address - 1];
        if (wait)
            serverMessagesWaitForPlug = true;
    }
    if (wait) {
        l->returnServerMessage(message);   // the link's lock, never under ours
        return;
    }

    {
        std::lock_guard g(controllerLock);
        if (message.address > status.plugCount)
            return;
        if (message.address != 0) {
            const uint32_t plugState = status.plugStates[message.address - 1];
            if (plugState != PLUG_KEY_READY && plugState != PLUG_KEY_CONFIRMED)
                return;
            if (message.isPlain() && message.type == MessageType::KeyData && message.length() >= 3 &&
                message.data[0] == KeyCommand::Invoke) {
                if (invokeOp != NO_INVOKE)
                    logLine("WARNING: issuing invoke for op " + std::to_string(message.data[1]) +
                            " while processing op " + std::to_string(invokeOp));
                invokeOp = message.data[1];
            }
        }
        priorityPending = false;
    }
    queueToStation(message, false);
}

// ---- plug states ----

void KMSSController::setPlugState(uint32_t plug, uint32_t newState)
{
    if (plug == 0)
        return;
    uint32_t oldState;
    bool allDescribed = true;
    bool spoke = false;        // its key talked before the plug was described
    bool releaseWaiting = false;
    {
        std::lock_guard g(controllerLock);
        if (plug > status.plugCount) {
            logLine("KMSSController::setPlugState(): Attempt to set plug state " + std::to_string(newState) +
                    " for address " + std::to_string(plug) + " when there are only " +
                    std::to_string(status.plugCount) + " plugs");
            return;
        }
        oldState = status.plugStates[plug - 1];
        if (oldState == PLUG_NONE) {
            logLine("KMSSController::setPlugState(): Ignoring plug state " + std::to_string(newState) +
                    " for address " + std::to_string(plug) + " not yet initialized");
            return;
        }
        if (oldState == newState)
            return;
        status.plugStates[plug - 1] = newState;
        for (uint32_t i = 0; i < status.plugCount; ++i)
            allDescribed = allDescribed && status.plugStates[i] >= PLUG_FAULT;
        if (oldState == PLUG_INIT) {
            spoke = keySpokeEarly[plug - 1];
            keySpokeEarly[plug - 1] = false;
            // Server messages held for this plug may go now.
            releaseWaiting = serverMessagesWaitForPlug;
            serverMessagesWaitForPlug = false;
        }
    }
    if (releaseWaiting)
        serverMessageEvent.set();
    applyHealthRule(newState == PLUG_OPEN);

    if (oldState >= PLUG_KEY_READY) {
        if (newState < PLUG_KEY_READY)
            notify(plug, EVENT_PLUG_CHANGED, 0, nullptr);
        bool notFinished = false;
        switch (oldState) {
        case PLUG_KEY_READY: notFinished = newState == PLUG_KEY_DONE || newState == PLUG_KEY_ABORTED; break;
        case PLUG_KEY_CONFIRMED: notFinished = newState != PLUG_KEY_DONE; break;
        case PLUG_KEY_DONE:
            notFinished = newState == PLUG_KEY_READY || newState == PLUG_KEY_CONFIRMED || newState == PLUG_KEY_ABORTED;
            break;
        default: notFinished = true; break;
        }
        const bool aborted = newState == PLUG_KEY_ABORTED;
        const bool fault = newState == PLUG_FAULT;
        if (notFinished || fault || newState < PLUG_KEY_READY)
            endSync(plug, aborted, notFinished, fault);
        if ((newState == PLUG_KEY_DONE || newState == PLUG_KEY_ABORTED) && takesType8())
            queueToStation(makeSyncResult(static_cast<uint8_t>(plug), !notFinished), false);
        if (newState == PLUG_KEY_DONE)
            notify(plug, EVENT_SYNC_DONE, 0, "Sync done.");
        if (newState < PLUG_KEY_READY) {
            std::lock_guard g(controllerLock);
            if (registrationTimerMode != REGTIMER_ATTEMPT) {
                registrationTimerMode = REGTIMER_AFTER_SYNC;
                registrationTimer.setRelative(500);
            }
        }
    } else if (newState == PLUG_KEY_READY) {
        {
            std::lock_guard g(controllerLock);
            registrationTimerMode = REGTIMER_IDLE;
            attemptNow = false;
            registrationTimer.cancel();
            displayOverride = 0;
        }
        // A key found by the start-up queries starts afresh, unless it has
        // spoken in this connection already: the connection's start voided
        // anything older, and cutting what it said since (its continue, the
        // server's answers) would leave it waiting for ever.
        if (oldState != PLUG_OPEN && !spoke)
            endSync(plug, true, false, false);
        notify(plug, EVENT_KEY_SYNCING, 0, "Syncing key...");
        showTextId(TXT_CONNECTING);
    } else if (newState == PLUG_FAULT) {
        const std::string text = "Fault detected on plug port #" + std::to_string(plug);
        bool changed = false;
        {
            std::lock_guard g(controllerLock);
            const uint32_t stationState = status.state;
            if (stationState != STATE_FAILED_DEV) {
                logLine("KMSSController::setState(port=" + std::to_string(plug) + ") state(" +
                        std::to_string(stationState) + "->" + std::to_string(STATE_FAILED_DEV) + "): " + text);
                status.state = STATE_FAILED_DEV;
                status.deviceError = 0;
                std::memset(status.statusText, 0, sizeof status.statusText);
                std::u16string wide = platform::widen(text);
                std::memcpy(status.statusText, wide.data(), wide.size() * sizeof(char16_t));
                changed = true;
            }
        }
        if (changed) {
            notify(plug, EVENT_STATION_ERROR, 0, text.c_str());
            updateDisplay();
        }
    }

    if (oldState == PLUG_INIT && allDescribed) {
        {
            std::lock_guard g(controllerLock);
            quickRetry = true;
        }
        scheduleRegistration(0);
    }
}

void KMSSController::endSync(uint32_t plug, bool aborted, bool notFinished, bool fault)
{
    if (HTTPSClient* l = link())
        l->resetSyncState(aborted, plug);

    if (!notFinished && !fault) {
        {
            std::lock_guard g(controllerLock);
            displayOverride = 0;
        }
        if (!aborted)
            updateDisplay();
    } else {
        const uint32_t textId = fault ? TXT_FAULT_TRY_AGAIN : TXT_NOT_FINISHED;
        {
            std::lock_guard g(controllerLock);
            displayOverride = textId;
        }
        showTextId(textId);
    }

    std::lock_guard g(controllerLock);
    // A HostStatus or StationStore on its way keeps its place, and so does an
    // invoke of the same type.
    const bool keepInvoke = !sendQueue.empty() && sendQueue.front().type == invokeOp &&
                            (invokeOp == MessageType::HostStatus || invokeOp == MessageType::StationStore);
    if (!keepInvoke)
        invokeOp = NO_INVOKE;
    priorityPending = false;
    continuePending = false;
    // Only what was on its way to this key goes: another key's continue,
    // server messages and sync result stay, or that key would wait for
    // them for ever.
    const auto ended = [plug](const StationMessage& m) {
        return m.type != MessageType::HostStatus && m.type != MessageType::StationStore &&
               (plug == 0 || m.address == plug);
    };
    const bool frontStays = !sendQueue.empty() && !ended(sendQueue.front());
    std::erase_if(sendQueue, ended);
    // A message that stays at the front may be on its way: its answer is
    // still awaited, or it would go twice.
    if (!frontStays) {
        awaitingResponse = false;
        responseTimer.cancel();
    }
}

// ---- location and pass key ----

void KMSSController::stationStoreAnswer(const StationMessage& message)
{
    const size_t length = message.length();
    const size_t locationBytes = message.data[0];
    // A bare ACK carries nothing to take over.
    if (length <= 1)
        return;
    // Nothing of a doubtful answer is used: the location must lie within
    // the length, and the pass key bytes after it must make a usable key.
    if (length < locationBytes + 2) {
        logLine("KMSSController::processMessage: StationStore answer of length " + std::to_string(length) +
                " too short for its location of " + std::to_string(locationBytes) + " bytes; ignored");
        return;
    }
    if (locationBytes > STORE_LOCATION_BYTES) {
        logLine("KMSSController::processMessage: StationStore answer with a location of " +
                std::to_string(locationBytes) + " bytes (at most 32); ignored");
        return;
    }

    uint32_t model;
    {
        std::lock_guard g(controllerLock);
        model = status.stationModel;
    }
    const size_t passKeyBytes = model == 2 ? length - locationBytes - 2 : 0;
    if (passKeyBytes != 0 && passKeyBytes != TEMPORARY_PASS_KEY_BYTES &&
        (passKeyBytes < MIN_PASS_KEY_BYTES || passKeyBytes > MAX_PASS_KEY_BYTES)) {
        logLine("KMSSController::processMessage: StationStore answer with a pass key of " + std::to_string(passKeyBytes) +
                " bytes (6, or 7 to 32); ignored");
        return;
    }

    std::string location(reinterpret_cast<const char*>(message.data + 1), locationBytes);
    setLocation(location.c_str());

    const uint8_t* passKey = message.data + 1 + locationBytes;
    if (passKeyBytes == TEMPORARY_PASS_KEY_BYTES) {
        // The code the station shows for registration; it is held, never stored.
        std::lock_guard g(controllerLock);
        reg.setTemporaryPassKey(reinterpret_cast<const char*>(passKey), TEMPORARY_PASS_KEY_BYTES);
        return;
    }
    if (passKeyBytes == 0)
        return;

    char text[2 * MAX_PASS_KEY_BYTES + 1] = {};
    for (size_t i = 0; i < passKeyBytes; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", passKey[i]);
    uint32_t error = 0;
    bool stored;
    {
        std::lock_guard g(controllerLock);
        stored = reg.setPassKey(text, error);
    }
    std::memset(text, 0, sizeof text);
    if (!stored)
        setRegState(REG_SERVER_ERROR, error);
}

bool KMSSController::setLocation(const char* text)
{
    std::u16string wide = platform::widen(text ? text : "");
    if (wide.size() > LOCATION_UNITS)
        wide.resize(LOCATION_UNITS);
    char16_t location[32] = {};
    std::memcpy(location, wide.data(), wide.size() * sizeof(char16_t));

    {
        std::lock_guard g(controllerLock);
        if (std::memcmp(status.location, location, sizeof location) == 0)
            return false;
        if (reg.hashInputLength() != 0)
            Reg::setValue(RV_LOCATION, reg.deviceKey(), location, static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t)));
        std::memcpy(status.location, location, sizeof location);
    }
    notify(0, EVENT_LOCATION_CHANGED, 0, nullptr);
    return true;
}

void KMSSController::sendStationStore()
{
    if (!takesType8())
        return;

    uint8_t location[SEND_LOCATION_BYTES] = {};
    size_t locationBytes = 0;
    uint8_t passKey[STORE_ROOM_BYTES] = {};
    size_t passKeyBytes = 0;
    {
        std::lock_guard g(controllerLock);
        char16_t stored[32] = {};
        if (reg.hashInputLength() != 0 && Reg::getValue(RV_LOCATION, reg.deviceKey(), stored, sizeof stored)) {
            std::string narrow = platform::narrow(std::u16string_view(stored, platform::u16len(stored, 31)));
            locationBytes = std::min(narrow.size(), SEND_LOCATION_BYTES);
            std::memcpy(location, narrow.data(), locationBytes);
        }

        // A temporary pass key is only a display code: the station gets
        // real pass keys only.
        char text[PASS_KEY_BUFFER_BYTES] = {};
        uint32_t error = 0;
        if (status.stationModel == 2 && !reg.isPlainPassKey() && reg.getPassKey(text, sizeof text, error)) {
            const size_t digits = std::strlen(text);
            bool valid = digits % 2 == 0 && digits / 2 <= STORE_ROOM_BYTES - locationBytes;
            for (size_t i = 0; valid && i < digits / 2; ++i) {
                const int high = hexDigit(text[2 * i]);
                const int low = hexDigit(text[2 * i + 1]);
                valid = high >= 0 && low >= 0;
                passKey[i] = static_cast<uint8_t>(high * 16 + low);
            }
            passKeyBytes = valid ? digits / 2 : 0;
            if (!valid)
                logLine("KMSSController::sendStationStore: pass key is not hexadecimal digit pairs that fit; not sent");
        }
        std::memset(text, 0, sizeof text);
    }

    auto message = makeStationStore(location, locationBytes, passKey, passKeyBytes);
    std::memset(passKey, 0, sizeof passKey);
    if (message)
        queueToStation(*message, false);
}

} // namespace kss
