// The station controller: construction, kill, the station states and their
// display texts, the registration and health timers, and the start-up
// queries that follow the station's answer to StationQuery.
#include "controller/KMSSController.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>

#include "config/Err.h"
#include "config/HostFacts.h"
#include "platform/Host.h"
#include "platform/Text.h"
#include "platform/WinError.h"

namespace kss {

namespace {

// Status text is cut to this many UTF-16 units after the buffer is zero-filled.
constexpr size_t STATUS_TEXT_UNITS = 119;
// Periods are in seconds and are multiplied by 1000 when a timer is set. The registration retry
// defaults to 2 minutes, with a floor of 1 minute.
constexpr uint32_t DEFAULT_REG_RETRY_PERIOD = 120;
constexpr uint32_t MIN_REG_RETRY_PERIOD = 60;
// A registered station is re-checked every 2 hours by default, and never more often than every 10
// minutes.
constexpr uint32_t DEFAULT_REG_CHECK_PERIOD = 7200;
constexpr uint32_t MIN_REG_CHECK_PERIOD = 600;
// The health check has no minimum, so a stored 0 keeps that timer from ever being armed.
constexpr uint32_t DEFAULT_USB_CHECK_PERIOD = 300;
constexpr uint32_t HOLD_SECONDS = 30;

// A numeric setting with its default and minimum (the store applies them
// too; a failed read still gives the default).
uint32_t readPeriod(uint32_t valueId, uint32_t fallback, uint32_t minimum)
{
    // If the read fails, the value is set back to the default, then the minimum is applied. For
    // example, a stored 30 for the retry period comes back as 60.
    uint32_t value = fallback;
    if (!Reg::getValue(valueId, nullptr, &value, sizeof value))
        value = fallback;
    return value < minimum ? minimum : value;
}

// Status text id and event type of a station state (failed_reg: by
// registration state).
void stateTable(uint32_t state, uint32_t regState, uint32_t& textId, uint32_t& eventType)
{
    textId = 0;
    eventType = 0;
    switch (state) {
    case STATE_FAILED_DEV: textId = TXT_FATAL_ERROR; eventType = EVENT_STATION_ERROR; break;
    case STATE_ATTACHED: textId = TXT_BUSY_CHECKING_USB; eventType = EVENT_STATION_ATTACHED; break;
    case STATE_FAILED_REG:
        // The long registration texts are reached by adding the registration state to the base id,
        // so they must stay in the order of the REG_ values. A state above REG_LOCKED falls back
        // to the base text.
        textId = regState <= REG_LOCKED ? TXT_BUSY_CHECKING_REGISTRATION + regState : TXT_BUSY_CHECKING_REGISTRATION;
        eventType = EVENT_STATION_ERROR;
        break;
    case STATE_READY: textId = TXT_READY_FOR_KEY; eventType = EVENT_STATION_READY; break;
    case STATE_EXITING: textId = TXT_BUSY_CLOSING; eventType = EVENT_STATION_EXITING; break;
    case STATE_RESETTING: textId = TXT_BUSY_RESETTING; eventType = EVENT_STATION_RESETTING; break;
    case STATE_DISCONNECTED: textId = TXT_DISCONNECTED; eventType = EVENT_STATION_EXITING; break;
    default: break;
    }
}

void copyNarrow(char* out, size_t room, std::u16string_view text)
{
    // At most room−1 UTF-16 units are narrowed, and the whole buffer is zeroed before the copy.
    std::string n = platform::narrow(text.substr(0, room - 1));
    std::memset(out, 0, room);
    std::memcpy(out, n.data(), n.size());
}

} // namespace

// ---- construction, kill, deletion ----

KMSSController::KMSSController(ControllerHost* manager, int32_t stationId, const std::string& devicePath,
                               std::unique_ptr<ServerTransport> transport, bool startWorker)
    : manager_(manager), stationId_(stationId), devicePath_(devicePath), reg(stationId)
{
    // A type of 0 marks the display slot as empty; the test helpers count it only when it holds a
    // DisplayText.
    displaySlot.type = 0;
    // The link is built before any worker starts, so link() already returns it on the worker's
    // first pass.
    httpsClient = std::make_unique<HTTPSClient>(stationId, *this, reg, std::move(transport));

    {
        std::lock_guard g(controllerLock);
        status.stationId = stationId;
        // Model 2 means the owning manager is hosted by the service; a missing manager gives 1.
        status.controllerModel = manager && manager->hostedByService() ? 2 : 1;
        char16_t version[20] = {};
        if (productVersion(version))
            versionNumbers(version, status.controllerVersionMajor, status.controllerVersionMinor);
        char16_t address[46] = {};
        // Length limits of 45 and 60 leave the last unit of each buffer as a terminator.
        if (hostIPv4(address))
            copyNarrow(status.hostIPv4, sizeof status.hostIPv4, std::u16string_view(address, platform::u16len(address, 45)));
        char16_t name[61] = {};
        if (hostName(name))
            copyNarrow(status.hostName, sizeof status.hostName, std::u16string_view(name, platform::u16len(name, 60)));
    }

    // Without a worker (as in tests) only the status and link exist, and kill() skips the join.
    if (!startWorker)
        return;
    try {
        // A thread that cannot be created does not make the constructor throw. It only sets
        // terminate and logs, so the object still exists and can be killed.
        worker = std::thread(&KMSSController::workerThread, this);
    } catch (const std::system_error& e) {
        std::lock_guard g(controllerLock);
        terminate = true;
        logLine(std::string("KMSSController: unable to start the USBController thread: ") + e.what());
    }
}

KMSSController::~KMSSController()
{
    // kill() returns false at once if it already ran, so an explicit kill before deletion is
    // harmless.
    kill();
    logLine("Deleted");
}

bool KMSSController::kill()
{
    if (Log::activity())
        logLine(std::string("KMSSController::kill - bDead = ") + (bDead ? "1" : "0"));
    // The unlocked read is a fast exit. bDead is checked again under the lock, so only one caller
    // gets past it.
    if (bDead)
        return false;
    {
        std::lock_guard g(controllerLock);
        if (bDead)
            return false;
        bDead = true;
    }

    // The flags are set under the lock, but the join happens outside it, so the worker can still
    // take controllerLock while it winds down.
    if (worker.joinable()) {
        {
            std::lock_guard g(controllerLock);
            stopIo = true;
            terminate = true;
            stopEvent.set();
        }
        if (HTTPSClient* l = link())
            l->shutdown();
        logLine("KMSSController::kill - waiting thread exit...");
        worker.join();
        logLine("KMSSController::kill - thread exited");
    }

    // Moving to disconnected raises the exiting event through the manager and queues the short
    // "Disconnected" text, unless the state is already disconnected.
    if (readState() != STATE_DISCONNECTED)
        setState(0, STATE_DISCONNECTED, 0, nullptr);
    if (Log::activity())
        logLine("Disconnected");

    // The link's own thread may still call back while it is being destroyed,
    // so the pointer is taken out under the lock and the link destroyed
    // outside it.
    std::unique_ptr<HTTPSClient> dying;
    {
        std::lock_guard g(controllerLock);
        dying = std::move(httpsClient);
    }
    dying.reset();
    logLine("KMSSController::kill - exiting");
    return true;
}

// ---- helpers ----

void KMSSController::copyStatus(StationStatus& out) const
{
    std::lock_guard g(controllerLock);
    out = status;
}

void KMSSController::logLine(const std::string& text, uint32_t code) const
{
    Log::write(stationId_, text, code);
}

HTTPSClient* KMSSController::link() const
{
    // The raw pointer stays usable only until kill() moves httpsClient out; that happens after the
    // worker has been joined.
    std::lock_guard g(controllerLock);
    return httpsClient.get();
}

uint32_t KMSSController::readRegState() const
{
    std::lock_guard g(controllerLock);
    return status.regState;
}

uint32_t KMSSController::readState() const
{
    std::lock_guard g(controllerLock);
    return status.state;
}

bool KMSSController::takesType8() const
{
    std::lock_guard g(controllerLock);
    // Version 4.3 or later on a model-2-or-later station qualifies. For example, 4.2 gives false,
    // while 4.3 and 5.0 give true, and any model 1 gives false.
    return status.stationModel >= 2 &&
           (status.stationVersionMajor > 4 || (status.stationVersionMajor == 4 && status.stationVersionMinor >= 3));
}

void KMSSController::notify(uint32_t plug, uint32_t type, uint32_t code, const char* text)
{
    if (!manager_)
        return;
    if (!text) {
        manager_->notify(stationId_, plug, type, code, 0, nullptr);
        return;
    }
    // The byte count includes the terminator: "OK" becomes 3 units, that is 6 bytes. A null text
    // is passed on as 0 bytes with no pointer, as ControllerHost expects.
    std::u16string wide = platform::widen(text);
    manager_->notify(stationId_, plug, type, code, static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t)),
                     wide.c_str());
}

uint32_t KMSSController::jitter(uint32_t period)
{
    std::lock_guard g(controllerLock);
    // rand() of the C runtime: its generator and its 15-bit range.
    return jitter(period, [this] {
        randState = randState * 214013u + 2531011u;
        return static_cast<int>((randState >> 16) & 0x7FFF);
    });
}

void KMSSController::primeForTesting(const StationStatus& primed)
{
    // The link is reset before controllerLock is taken here, because link() takes that lock
    // itself.
    if (HTTPSClient* l = link())
        l->resetSyncState(true);
    std::lock_guard g(controllerLock);
    status.state = primed.state;
    status.regState = primed.regState;
    status.stationModel = primed.stationModel;
    status.stationVersionMajor = primed.stationVersionMajor;
    status.stationVersionMinor = primed.stationVersionMinor;
    // The plug count is clamped to MAX_PLUGS, as stationQueryAnswer does, so the loops over
    // plugStates stay in bounds.
    status.plugCount = std::min<uint32_t>(primed.plugCount, MAX_PLUGS);
    std::memcpy(status.plugStates, primed.plugStates, sizeof status.plugStates);
    sendQueue.clear();
    displaySlot.type = 0;
    seqCounter = 0;
    awaitingResponse = continuePending = priorityPending = false;
    invokeOp = NO_INVOKE;
    registrationTimerMode = REGTIMER_IDLE;
    attemptNow = false;
    displayOverride = 0;
    healthArmed = healthInProgress = healthLogNoted = false;
}

size_t KMSSController::queuedForTesting() const
{
    std::lock_guard g(controllerLock);
    return sendQueue.size() + (displaySlot.type == MessageType::DisplayText ? 1 : 0);
}

uint8_t KMSSController::answerSeqForTesting() const
{
    std::lock_guard g(controllerLock);
    // A pending display text counts as the next answer ahead of the queue; with nothing pending
    // the result is 0.
    if (displaySlot.type == MessageType::DisplayText)
        return displaySlot.seq;
    return sendQueue.empty() ? 0 : sendQueue.front().seq;
}

// ---- station states ----

void KMSSController::setState(uint32_t plug, uint32_t newState, uint32_t error, const char* text)
{
    // The all-ones error value means "take the last platform error now", before any other call can
    // change it.
    if (error == 0xFFFFFFFFu)
        error = platform::getLastError();

    uint32_t oldState;
    uint32_t eventType;
    bool keepDisplay;
    {
        std::lock_guard g(controllerLock);
        oldState = status.state;
        // Setting the same state again does nothing: no log, no event and no display update.
        if (oldState == newState)
            return;
        uint32_t textId;
        stateTable(newState, status.regState, textId, eventType);

        // Errors and both failure states are always logged; other changes are logged only when
        // activity logging is on.
        if (error != 0 || newState == STATE_FAILED_DEV || newState == STATE_FAILED_REG || Log::activity()) {
            std::string line = "KMSSController::setState(port=" + std::to_string(plug) + ") state(" +
                               std::to_string(oldState) + "->" + std::to_string(newState) + ")";
            if (text)
                line += std::string(": ") + text;
            logLine(line, error);
        }

        status.state = newState;
        if (newState == STATE_FAILED_DEV)
            status.deviceError = error;
        std::memset(status.statusText, 0, sizeof status.statusText);
        // A caller's text takes precedence over the table text for the state. Either one is copied
        // only up to STATUS_TEXT_UNITS after the buffer is zeroed.
        if (text) {
            std::u16string wide = platform::widen(text);
            std::memcpy(status.statusText, wide.data(), std::min(wide.size(), STATUS_TEXT_UNITS) * sizeof(char16_t));
        } else if (auto table = loadText(textId)) {
            std::memcpy(status.statusText, table->data(), std::min(table->size(), STATUS_TEXT_UNITS) * sizeof(char16_t));
        }
        // The server's "confirm" already moved plug 1 on; its display stays.
        keepDisplay = oldState == STATE_FAILED_REG && newState == STATE_READY &&
                      status.plugStates[0] == PLUG_KEY_CONFIRMED;
    }

    // The event and the display update run after the lock is released, so the manager's callback
    // never runs under controllerLock.
    if (eventType != 0)
        notify(plug, eventType, error, text);
    if (!keepDisplay)
        updateDisplay();
}

void KMSSController::showTextId(uint32_t textId)
{
    queueToStation(makeDisplayTextId(textId), false);
}

void KMSSController::showPassKeyText()
{
    char label[64] = {};
    loadTextNarrow(TXT_PASS_KEY, label, sizeof label);
    const size_t used = std::strlen(label);
    // After the label there must be room for the newline and six key characters; otherwise the
    // station is failed with the label alone on the display.
    if (sizeof label - used < 7) {
        setState(0, STATE_FAILED_DEV, 0xFFFFFFFFu, "Failed to generate temporary pass key");
        showText(label);
        return;
    }

    char key[PASS_KEY_BUFFER_BYTES] = {};
    {
        std::lock_guard g(controllerLock);
        // A temporary key is made whenever no plain pass key is held. If the key cannot be read,
        // the label is shown over an empty second line.
        if (!reg.isPlainPassKey())
            reg.makeTemporaryPassKey();
        uint32_t error = 0;
        if (!reg.getPassKey(key, sizeof key, error))
            key[0] = 0;
    }
    std::string text(label);
    text += '\n';
    // Only the first six characters of the key are shown, and the buffer is wiped as soon as it
    // has been used.
    text.append(key, std::min<size_t>(std::strlen(key), 6));
    std::memset(key, 0, sizeof key);
    showText(text.c_str());
}

void KMSSController::updateDisplay()
{
    uint32_t state, regState, override;
    {
        std::lock_guard g(controllerLock);
        state = status.state;
        regState = status.regState;
        // The state, registration state and override are read as one snapshot. Everything is then
        // shown outside the lock, so a change in between is picked up by the next call.
        override = displayOverride;
    }

    switch (state) {
    case STATE_INITIALIZING: showTextId(TXT_INITIALIZING); break;
    case STATE_FAILED_DEV: showTextId(TXT_FAULT_TRY_AGAIN); break;
    case STATE_ATTACHED: showTextId(TXT_ATTACHING); break;
    case STATE_EXITING: showTextId(TXT_EXITING); break;
    case STATE_RESETTING: showTextId(TXT_RESETTING); break;
    case STATE_DISCONNECTED: showTextId(TXT_DISCONNECTED_SHORT); break;
    case STATE_FAILED_REG:
        switch (regState) {
        case REG_NETWORK_DOWN: showTextId(TXT_NETWORK_DOWN); break;
        case REG_SERVER_UNREACHABLE: showTextId(TXT_SERVER_UNREACHABLE); break;
        case REG_SERVER_REFUSED: showTextId(TXT_SERVER_DOWN); break;
        case REG_SERVER_ERROR: showTextId(TXT_GENERAL_ERROR); break;
        case REG_LOCKED: showTextId(TXT_DEVICE_LOCKED); break;
        case REG_NOT_REGISTERED:
        case REG_BAD_PASS: showPassKeyText(); break;
        default: showTextId(TXT_CHECKING_REGISTRATION); break;
        }
        break;
    case STATE_READY: {
        // While a sync text is up (an override is set), it replaces the ready text.
        if (override != 0) {
            showTextId(override);
            break;
        }
        char16_t location[32] = {};
        bool haveLocation;
        {
            std::lock_guard g(controllerLock);
            // The location is used only when the registration has a device key to read it under.
            // The display then reads "<location>\n" plus the ready text, with the location limited
            // to 31 units.
            haveLocation = reg.hashInputLength() != 0 &&
                           Reg::getValue(RV_LOCATION, reg.deviceKey(), location, sizeof location);
        }
        if (!haveLocation) {
            showTextId(TXT_READY);
            break;
        }
        char ready[64] = {};
        loadTextNarrow(TXT_READY, ready, sizeof ready);
        std::string text = platform::narrow(std::u16string_view(location, platform::u16len(location, 31)));
        text += '\n';
        text += ready;
        showText(text.c_str());
        break;
    }
    default: break;   // none: nothing is shown
    }
}

void KMSSController::setRegState(uint32_t newRegState, uint32_t error)
{
    uint32_t oldRegState = readRegState();
    if (Log::activity())
        logLine("KMSSController::setRegState(" + std::to_string(oldRegState) + "->" + std::to_string(newRegState) + ")");

    // Registered to registered changes nothing and only re-arms the periodic check.
    if (!(oldRegState == REG_REGISTERED && newRegState == REG_REGISTERED)) {
        uint32_t state;
        {
            std::lock_guard g(controllerLock);
            // The old registration state is read again under the lock, because it may have changed
            // since the logged value was read.
            oldRegState = status.regState;
            status.regState = newRegState;
            state = status.state;
        }
        // Only attached, failed_reg and ready follow the registration state; initializing,
        // exiting, resetting and disconnected keep theirs.
        if (state == STATE_ATTACHED || state == STATE_FAILED_REG || state == STATE_READY) {
            if (newRegState == REG_REGISTERED) {
                if (state != STATE_READY)
                    setState(0, STATE_READY, error, nullptr);
            } else if (state != STATE_FAILED_REG) {
                setState(0, STATE_FAILED_REG, error, nullptr);
            } else if (failedRegDisplayId(oldRegState) != failedRegDisplayId(newRegState) || syncTextShownLocked()) {
                // Already failed_reg, but the display would now say something
                // new: above all, a station whose first attempt failed must
                // show its pass code once the server says it is unregistered,
                // or it could never be registered without a re-plug. And the
                // text a finished sync left (say, "re-insert key") gives way
                // again to why the station cannot register.
                refreshFailedReg(error);
            }
        }
        // Stations that take type 8 are told the new registration state only when it actually
        // changed.
        if (oldRegState != newRegState && takesType8())
            queueToStation(makeHostStatus(newRegState), false);
    }
    scheduleByRegState(newRegState);
}

uint32_t KMSSController::failedRegDisplayId(uint32_t regState)
{
    switch (regState) {
    case REG_NETWORK_DOWN: return TXT_NETWORK_DOWN;
    case REG_SERVER_UNREACHABLE: return TXT_SERVER_UNREACHABLE;
    case REG_SERVER_REFUSED: return TXT_SERVER_DOWN;
    case REG_SERVER_ERROR: return TXT_GENERAL_ERROR;
    case REG_NOT_REGISTERED:
    case REG_BAD_PASS: return TXT_PASS_KEY;
    case REG_LOCKED: return TXT_DEVICE_LOCKED;
    default: return TXT_CHECKING_REGISTRATION;
    }
}

bool KMSSController::syncTextShownLocked()
{
    std::lock_guard g(controllerLock);
    if (displayOverride == 0)
        return false;
    // The check looks at no more than plugCount plugs and never past MAX_PLUGS. Any plug holding a
    // ready or confirmed key means the override belongs to a live sync.
    for (uint32_t i = 0; i < status.plugCount && i < MAX_PLUGS; ++i)
        if (status.plugStates[i] == PLUG_KEY_READY || status.plugStates[i] == PLUG_KEY_CONFIRMED)
            return false;
    return true;
}

void KMSSController::refreshFailedReg(uint32_t error)
{
    uint32_t eventType;
    {
        std::lock_guard g(controllerLock);
        // If the state left failed_reg between the caller's check and this one, nothing is done.
        if (status.state != STATE_FAILED_REG)
            return;
        // The override is cleared so that updateDisplay shows the failure text and not the sync
        // text.
        displayOverride = 0;
        uint32_t textId;
        stateTable(STATE_FAILED_REG, status.regState, textId, eventType);
        logLine("KMSSController::setRegState: registration state " + std::to_string(status.regState) +
                " while failed_reg; display and status text follow it", error);
        std::memset(status.statusText, 0, sizeof status.statusText);
        if (auto table = loadText(textId))
            std::memcpy(status.statusText, table->data(), std::min(table->size(), STATUS_TEXT_UNITS) * sizeof(char16_t));
    }
    notify(0, eventType, error, nullptr);
    updateDisplay();
}

void KMSSController::resetStation()
{
    queueToStation(makeReset(), false);
}

// ---- registration timer ----

void KMSSController::scheduleRegistration(int32_t seconds)
{
    // A negative value asks for the period to be chosen by registration state. Network-down and
    // unreachable retry after 30 s if the network is up, or after 5 s if not; every other state
    // uses the retry setting (120 s default, 60 s minimum).
    if (seconds < 0) {
        const uint32_t regState = readRegState();
        if (regState == REG_NETWORK_DOWN || regState == REG_SERVER_UNREACHABLE)
            seconds = platform::isNetworkAlive() ? 30 : 5;
        else
            seconds = static_cast<int32_t>(
                std::min<uint32_t>(readPeriod(RV_REG_RETRY_PERIOD, DEFAULT_REG_RETRY_PERIOD, MIN_REG_RETRY_PERIOD), INT32_MAX));
    }
    std::lock_guard g(controllerLock);
    // An attempt asked for at once (the user's retry, say) is not put off
    // by a schedule made just after it: a registration that finished as the
    // retry came would otherwise swallow it.
    if (attemptNow && seconds != 0)
        return;
    attemptNow = seconds == 0;
    registrationTimerMode = REGTIMER_ATTEMPT;
    // Zero fires at once without jitter; any other value goes through jitter and is converted to
    // milliseconds.
    registrationTimer.setRelative(seconds == 0 ? 0 : uint64_t(jitter(static_cast<uint32_t>(seconds))) * 1000);
}

void KMSSController::scheduleByRegState(uint32_t regState)
{
    if (regState != REG_REGISTERED) {
        scheduleRegistration(-1);
        return;
    }
    const uint32_t period = readPeriod(RV_REG_CHECK_PERIOD, DEFAULT_REG_CHECK_PERIOD, MIN_REG_CHECK_PERIOD);
    std::lock_guard g(controllerLock);
    // A pending immediate attempt is not replaced by the periodic check.
    if (attemptNow)
        return;
    registrationTimerMode = REGTIMER_CHECK;
    registrationTimer.setRelative(uint64_t(jitter(period)) * 1000);
}

void KMSSController::registrationTimerFired()
{
    uint32_t mode;
    {
        std::lock_guard g(controllerLock);
        // The mode and attemptNow are cleared before anything is done, so a schedule made by the
        // steps below stands.
        mode = registrationTimerMode;
        registrationTimerMode = REGTIMER_IDLE;
        attemptNow = false;
    }

    switch (mode) {
    case REGTIMER_ATTEMPT:
    case REGTIMER_CHECK: {
        StationStatus copy;
        copyStatus(copy);
        // An all-zero identifier means the station has not answered StationQuery on this
        // connection.
        const bool identified = std::any_of(std::begin(copy.stationGuid), std::end(copy.stationGuid),
                                            [](uint8_t b) { return b != 0; });
        if (!identified) {
            // The station has not said who it is on this connection (it
            // refused or lost our query): posted without its identity, the
            // registration would make the server take it for a new station
            // and wipe its pass key. Ask it again instead.
            logLine("KMSSController: station identity not known on this connection; asking the station again "
                    "before registering");
            queueToStation(makeStationQuery(), false);
        } else if (platform::isNetworkAlive()) {
            if (HTTPSClient* l = link())
                l->requestRegistration(copy);
        }
        // Each attempt or check ends by arming the next one from the current registration state.
        scheduleByRegState(readRegState());
        break;
    }
    case REGTIMER_AFTER_SYNC:
    case REGTIMER_HOLD: {
        if (readState() != STATE_READY) {
            // A failed registration's text (say, "Server unreachable") comes
            // back once the key is out, or the last sync's text would hide it.
            if (mode == REGTIMER_AFTER_SYNC && readState() == STATE_FAILED_REG)
                updateDisplay();
            scheduleByRegState(readRegState());
            break;
        }
        // The override is still set at this point, so the sync text is shown again. It is cleared
        // below, and the hold's firing then shows the plain ready text.
        updateDisplay();
        if (mode == REGTIMER_HOLD) {
            scheduleByRegState(readRegState());
            break;
        }
        bool reschedule = false;
        {
            std::lock_guard g(controllerLock);
            displayOverride = 0;
            // If an attempt was scheduled meanwhile, that attempt is kept instead of the 30-second
            // hold.
            if (registrationTimerMode == REGTIMER_ATTEMPT) {
                reschedule = true;
            } else {
                // Keep the text after a sync on the display a while.
                registrationTimerMode = REGTIMER_HOLD;
                registrationTimer.setRelative(uint64_t(HOLD_SECONDS) * 1000);
            }
        }
        if (reschedule)
            scheduleByRegState(readRegState());
        break;
    }
    default: break;
    }
}

// ---- health check ----

void KMSSController::applyHealthRule(bool permission)
{
    // The period is read only when the timer may have to be armed; a change
    // of the setting takes effect at the next arming.
    bool candidate;
    {
        std::lock_guard g(controllerLock);
        // The timer is wanted only while permission is given and plug 1 is open; if that already
        // matches the armed flag, nothing is read.
        candidate = permission && status.plugStates[0] == PLUG_OPEN;
        if (candidate == healthArmed)
            return;
    }
    uint32_t period = 0;
    // The setting is read outside the lock. The condition is then checked again below, because the
    // plug state may have changed in between.
    if (candidate)
        period = readPeriod(RV_USB_CHECK_PERIOD, DEFAULT_USB_CHECK_PERIOD, 0);

    std::lock_guard g(controllerLock);
    const bool wanted = permission && period != 0 && status.plugStates[0] == PLUG_OPEN;
    if (wanted == healthArmed)
        return;
    if (healthArmed) {
        healthTimer.cancel();
        healthArmed = false;
    } else {
        healthPeriod = period;
        healthTimer.setRelative(uint64_t(jitter(period)) * 1000);
        healthArmed = true;
    }
}

void KMSSController::healthTimerFired()
{
    {
        std::lock_guard g(controllerLock);
        if (!healthArmed || healthInProgress)
            return;
    }
    // The timer is disarmed (this cancels it and clears healthArmed) so it cannot fire again while
    // a check is outstanding.
    applyHealthRule(false);
    {
        std::lock_guard g(controllerLock);
        healthInProgress = true;
    }
    // A missing answer ends the connection through the answer time-out.
    if (takesType8())
        queueToStation(makeHostStatus(readRegState()), false);
}

// ---- start-up queries ----

void KMSSController::stationQueryAnswer(const StationMessage& message)
{
    // Answer layout: byte 0 is the model, 1 and 2 are the major and minor version, 3 is the plug
    // count, and the identifier starts at byte 4.
    uint8_t guid[DEVICE_ID_BYTES];
    std::memcpy(guid, message.data + 4, sizeof guid);
    {
        std::lock_guard g(controllerLock);
        status.stationModel = message.data[0];
        status.stationVersionMajor = message.data[1];
        status.stationVersionMinor = message.data[2];
    }
    // The version is stored first, because takesType8 reads it from the status.
    if (takesType8())
        queueToStation(makeStationStoreQuery(), false);

    // The plug count is clamped to MAX_PLUGS. Plugs are queried from 1 upward, so a count of 0
    // sends no plug query and fails the device.
    uint32_t plugCount = std::min<uint32_t>(message.data[3], MAX_PLUGS);
    bool selected;
    uint32_t selectError = 0;
    {
        std::lock_guard g(controllerLock);
        status.plugCount = plugCount;
        std::memcpy(status.stationGuid, guid, sizeof guid);
        selected = reg.selectSS(guid);
        if (!selected) {
            // The error is taken at once, under the lock, before later calls can overwrite it.
            selectError = platform::getLastError();
        } else {
            char16_t location[32] = {};
            if (!Reg::getValue(RV_LOCATION, reg.deviceKey(), location, sizeof location))
                std::memset(location, 0, sizeof location);
            // The location is forced to end within 32 units, even if the stored value filled the
            // buffer.
            location[31] = 0;
            std::memcpy(status.location, location, sizeof location);
            uint32_t level = 0;
            if (Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level))
                status.diag = level;
        }
    }
    if (!selected) {
        setState(0, STATE_FAILED_DEV, selectError, "Unable to set device id");
        // The connection ends at failed_dev before a queued text could go
        // out, which would leave "Attaching..." on the display for good:
        // the station is told at once that something is wrong.
        writeMessage(makeDisplayTextId(TXT_GENERAL_ERROR));
    }

    for (uint32_t plug = 1; plug <= plugCount; ++plug)
        queueToStation(makePlugQuery(static_cast<uint8_t>(plug)), false);
    if (plugCount == 0)
        setState(0, STATE_FAILED_DEV, 0, "Plug count is zero");

    // The station is bound even when selecting it failed, so an older controller for the same
    // identifier is still retired.
    if (manager_)
        manager_->bindDevice(guid, stationId_);
}

} // namespace kss
