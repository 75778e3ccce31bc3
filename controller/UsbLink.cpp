// The USB link of a station controller: the worker thread "USBController"
// with its connection loop and back-off, the I/O loop over seven wake
// sources, the send queue with one message in flight, the display slot,
// answer matching and the answer time-out.
#include "controller/KMSSController.h"

#include <array>
#include <cstring>
#include <functional>
#include <thread>

#include "config/Err.h"
#include "platform/Host.h"
#include "platform/WinError.h"

namespace kss {

namespace {

// Delay before the send timer wakes the I/O loop after a message is queued or an answer arrives,
// so that each message goes out from the loop's own thread.
constexpr uint32_t SEND_PACING_MS = 1;
constexpr uint32_t DISPLAY_PACING_MS = 200;   // the display needs a moment after each text

// Wake sources of the I/O loop, in the order of the wait (the lowest wins).
enum WakeSource : uint32_t {
    // The values double as indexes into the objects array that serviceDevice waits on, so the two
    // orders must stay the same. Stop being 0 means it wins over a read that is ready at the same
    // moment.
    WAKE_STOP = 0,
    WAKE_READ = 1,
    WAKE_SEND = 2,
    WAKE_RESPONSE = 3,
    WAKE_REGISTRATION = 4,
    WAKE_SERVER_MESSAGE = 5,
    WAKE_HEALTH = 6,
};

} // namespace

// ---- worker thread ----

void KMSSController::workerThread()
{
    logLine("Starting up USBController on device " + devicePath_);
    {
        std::lock_guard g(controllerLock);
        // Seeded from this thread's id under the lock, so the seed differs between worker threads.
        randState = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }
    // Back-off between sessions: it doubles after each ended session and stops at
    // MAX_RETRY_DELAY_MS, so with a first delay d the waits run d, 2d, 4d and so on. Setting
    // quickRetry drops it back to d.
    uint32_t delay = FIRST_RETRY_DELAY_MS;

    // Without its events and timers the I/O loop could only fail its wait
    // and retry for ever: end at once, as for a device that cannot be opened,
    // and say why (most often the process is out of descriptors).
    if (uint32_t error = kernelObjectsError()) {
        {
            std::lock_guard g(controllerLock);
            status.deviceError = error;
            // Setting terminate here keeps the connection loop below from running at all.
            terminate = true;
        }
        logLine("KMSSController: unable to make the USBController's events and timers", error);
        noteDescriptorShortage(error);
        if (readState() != STATE_FAILED_DEV)
            setState(0, STATE_FAILED_DEV, error, "Error waiting for device read");
    }

    while (!terminate) {
        // The write handle is opened first because the read handle is opened with a pointer to it.
        uint32_t error = writeHandle.open(devicePath_, platform::StationDevice::Access::Write);
        {
            std::lock_guard g(controllerLock);
            status.deviceError = error;
        }
        // A failed open is not retried: terminate ends the worker, whatever the back-off.
        if (error != 0) {
            noteDescriptorShortage(error);
            if (readState() != STATE_FAILED_DEV)
                setState(0, STATE_FAILED_DEV, error, "Error opening device for write");
            terminate = true;
            break;
        }
        error = readHandle.open(devicePath_, platform::StationDevice::Access::Read, &writeHandle);
        {
            std::lock_guard g(controllerLock);
            status.deviceError = error;
        }
        if (error != 0) {
            noteDescriptorShortage(error);
            if (readState() != STATE_FAILED_DEV)
                setState(0, STATE_FAILED_DEV, error, "Error opening device for read");
            // The write handle is already open, so it is closed before giving up.
            writeHandle.close();
            terminate = true;
            break;
        }

        {
            std::lock_guard g(controllerLock);
            // A stop that arrived while the handles were opening is kept: the event is reset only
            // while no termination is asked.
            if (!terminate) {
                stopIo = false;
                stopEvent.reset();
            }
            clearStationStatus();
            // Set directly rather than through setState, so no notice is sent before the
            // STATE_ATTACHED change below.
            status.state = STATE_INITIALIZING;   // without notice
            // Every piece of per-session send and answer state starts clean, so nothing left in
            // flight from a dead session blocks the new one.
            displaySlot.type = 0;
            seqCounter = 0;
            awaitingResponse = false;
            quickRetry = false;
            invokeOp = NO_INVOKE;
            priorityPending = false;
            continuePending = false;
            serverMessagesBlocked = false;
            registrationTimerMode = REGTIMER_IDLE;
            attemptNow = false;
            std::fill(std::begin(keySpokeEarly), std::end(keySpokeEarly), false);
            std::fill(std::begin(plugQueryRefusals), std::end(plugQueryRefusals), 0);
            serverMessagesWaitForPlug = false;
        }
        endSync(0, true, false, false);
        setState(0, STATE_ATTACHED, 0, nullptr);
        // The first message of each session is a station query.
        queueToStation(makeStationQuery(), false);

        // Returns only when stopIo, terminate or STATE_FAILED_DEV ends the I/O loop; the handles
        // are then closed, and the session is retried unless terminate is set.
        serviceDevice();

        readHandle.close();
        writeHandle.close();
        if (terminate)
            break;
        {
            std::lock_guard g(controllerLock);
            if (quickRetry)
                delay = FIRST_RETRY_DELAY_MS;
        }
        // Short waits are logged in milliseconds, longer ones in rounded seconds: 7600 gives (7600
        // + 500) / 1000 = 8 seconds.
        if (delay < 5000)
            logLine("Recoverable device error, waiting " + std::to_string(delay) + "ms before retry....");
        else
            logLine("Recoverable device error, waiting " + std::to_string((delay + 500) / 1000) +
                    " seconds before retry....");
        {
            std::lock_guard g(controllerLock);
            // Not reset once terminating, so a stop that is already set cuts the wait below short.
            if (!terminate)
                stopEvent.reset();
        }
        // Waiting on stopEvent rather than sleeping lets a stop end the back-off at once.
        platform::waitForSingleObject(stopEvent, delay);
        delay = std::min(delay * 2, MAX_RETRY_DELAY_MS);
    }

    // Announced only once, even if an earlier path already set it.
    if (readState() != STATE_EXITING)
        setState(0, STATE_EXITING, 0, nullptr);
    {
        std::lock_guard g(controllerLock);
        // Both flags are left set so that any later check by other code sees the worker as gone.
        stopIo = true;
        terminate = true;
    }
    logLine("Exiting USBController");
    if (HTTPSClient* l = link())
        l->shutdown();
}

uint32_t KMSSController::kernelObjectsError() const
{
    // The first nonzero error of the three objects wins, in this order; 0 means all were made.
    for (uint32_t error : {stopEvent.error(), serverMessageEvent.error(), workerTimers.error()})
        if (error != 0)
            return error;
    return 0;
}

void KMSSController::noteDescriptorShortage(uint32_t error) const
{
    // Only the too-many-open-files error gets the extra descriptor text in the log.
    if (error == platform::ERROR_TOO_MANY_OPEN_FILES)
        logLine("KMSSController: " + platform::descriptorShortageText());
}

// The station part of the status record; the controller, host and plug
// records stay.
void KMSSController::clearStationStatus()
{
    // The caller sets STATE_INITIALIZING straight after this call.
    status.state = STATE_NONE;
    status.regState = REG_NONE;
    status.deviceError = 0;
    status.statusText[0] = 0;
    status.location[0] = 0;
    status.stationModel = 0;
    status.stationVersionMajor = 0;
    status.stationVersionMinor = 0;
    status.plugCount = 0;
    std::memset(status.stationGuid, 0, sizeof status.stationGuid);
    std::memset(status.plugStates, 0, sizeof status.plugStates);
}

bool KMSSController::idleLocked() const
{
    // Must be called with controllerLock held. Idle means nothing is in flight and no continue
    // waits for its answer. On top of that, either a priority item is pending, or there is no
    // invoke, no unsent display text and an empty queue.
    return !awaitingResponse && !continuePending &&
           (priorityPending ||
            (invokeOp == NO_INVOKE && displaySlot.type != MessageType::DisplayText && sendQueue.empty()));
}

// ---- the I/O loop ----

void KMSSController::serviceDevice()
{
    // waitForMultipleObjects returns the index of the object that woke it, which is read as a
    // WakeSource value, so this order must match the enum.
    std::array<platform::Waitable*, 7> objects = {&stopEvent,          &readHandle,       &sendTimer, &responseTimer,
                                                  &registrationTimer, &serverMessageEvent, &healthTimer};
    // A pending read fills this buffer, so it lives for the whole loop, and every way out of the
    // loop cancels the read before returning.
    uint8_t transfer[TRANSFER_BYTES];
    bool readPending = false;
    ioLoopRunning = true;

    while (!stopIo && !terminate && readState() != STATE_FAILED_DEV) {
        uint32_t wake = platform::WAIT_FAILED;
        uint32_t readBytes = 0;
        bool readAtOnce = false;

        // At most one read is outstanding; a new one starts only after the last has been handled.
        if (!readPending) {
            uint32_t error = readHandle.startRead(transfer, readBytes);
            if (error == 0) {
                // The read finished at once: the wait is skipped, and finishRead is not called for
                // it.
                readAtOnce = true;
                wake = WAKE_READ;
            } else if (error == platform::ERROR_IO_PENDING) {
                readPending = true;
            } else {
                {
                    std::lock_guard g(controllerLock);
                    status.deviceError = error;
                }
                if (readState() != STATE_FAILED_DEV)
                    setState(0, STATE_FAILED_DEV, error, "Error reading device on pending I/O");
                stopIo = true;
                continue;
            }
        }

        applyHealthRule(true);

        uint32_t waitError = 0;
        // After a read that finished at once there is no wait, so the other wake sources are seen
        // on a later pass.
        if (readPending) {
            wake = platform::waitForMultipleObjects(objects, platform::INFINITE);
            if (wake == platform::WAIT_FAILED)
                waitError = platform::getLastError();
        }
        // A stop asked during the wait is honoured before anything is dispatched; continue goes
        // back to the loop test, which ends the loop.
        if (stopIo || terminate)
            continue;

        switch (wake) {
        case WAKE_STOP:
            readHandle.cancelIo();
            readPending = false;
            stopIo = true;
            logLine("KMSSController::serviceDevice: exiting on termination signal");
            break;
        case WAKE_READ: {
            readPending = false;
            uint32_t error = 0;
            if (!readAtOnce)
                error = readHandle.finishRead(transfer, readBytes);
            if (error == 0) {
                StationMessage message;
                // A transfer that does not parse is dropped without a word, and the next pass
                // starts a new read.
                if (fromTransfer(transfer, readBytes, message)) {
                    processMessage(message);
                    std::lock_guard g(controllerLock);
                    // Any valid message from the station ends a health check in progress.
                    healthInProgress = false;
                }
            } else {
                {
                    std::lock_guard g(controllerLock);
                    status.deviceError = error;
                }
                if (readState() != STATE_FAILED_DEV)
                    setState(0, STATE_FAILED_DEV, error, "Error reading device on read completion");
                stopIo = true;
                readHandle.cancelIo();
            }
            break;
        }
        case WAKE_SEND: sendStep(); break;
        case WAKE_RESPONSE: timeoutStep(); break;
        case WAKE_REGISTRATION: registrationTimerFired(); break;
        case WAKE_SERVER_MESSAGE: relayServerMessage(); break;
        case WAKE_HEALTH: healthTimerFired(); break;
        // Reached on WAIT_FAILED or an index outside the seven objects. Only a wait error with a
        // code sets the failed state; otherwise the loop just logs and stops.
        default: {
            if (waitError != 0) {
                std::lock_guard g(controllerLock);
                status.deviceError = waitError;
            }
            readHandle.cancelIo();
            readPending = false;
            if (waitError != 0 && readState() != STATE_FAILED_DEV)
                setState(0, STATE_FAILED_DEV, waitError, "Error waiting for device read");
            logLine("KMSSController::serviceDevice: wait failed on object " + std::to_string(wake));
            stopIo = true;
            break;
        }
        }

        // Any branch that asked to stop also drops the outstanding read before the loop test ends
        // the loop.
        if (stopIo) {
            readHandle.cancelIo();
            readPending = false;
            continue;
        }

        // Idle: the server's next message may go, or the link may post now.
        bool idle;
        bool blocked;
        {
            std::lock_guard g(controllerLock);
            idle = idleLocked();
            // Server messages are held back while a priority answer is awaited and they are
            // blocked, or while they wait for a plug.
            blocked = (serverMessagesBlocked && priorityPending) || serverMessagesWaitForPlug;
        }
        // Setting the event makes the next wait return WAKE_SERVER_MESSAGE. When there is nothing
        // to offer, the link's post timer is armed instead.
        if (idle) {
            if (HTTPSClient* l = link()) {
                // A list whose front waits for a priority answer is not
                // offered again until the link adds records: that would
                // only spin.
                if (!blocked && l->hasServerMessages())
                    serverMessageEvent.set();
                else
                    l->armPostTimer(true);
            }
        }
    }

    readHandle.cancelIo();
    writeHandle.cancelIo();
    ioLoopRunning = false;
    logLine("KMSSController::serviceDevice exiting");
}

// ---- the send queue ----

void KMSSController::queueToStation(const StationMessage& message, bool atFront)
{
    // A reset to address 0 empties the queue and forgets the message in flight, so the reset is
    // the next message to go.
    const bool reset = message.address == 0 && message.type == MessageType::Reset;
    uint32_t state;
    {
        std::lock_guard g(controllerLock);
        StationMessage* stored;
        if (reset) {
            sendQueue.clear();
            awaitingResponse = false;
        }
        if (message.address == 0 && message.type == MessageType::DisplayText) {
            // The display has a single slot instead of a queue entry: a text not yet sent is
            // overwritten, not queued behind.
            displaySlot = message;   // a newer text replaces one not yet sent
            stored = &displaySlot;
        } else if (atFront) {
            // Never ahead of a message already written and awaiting its
            // answer: the answer would match nothing and that message would
            // go to the station a second time.
            auto at = sendQueue.begin();
            // awaitingQueueFront tells whether the message in flight is the front entry; only then
            // is the new one put second.
            if (awaitingResponse && awaitingQueueFront && at != sendQueue.end())
                ++at;
            stored = &*sendQueue.insert(at, message);
        } else {
            sendQueue.push_back(message);
            stored = &sendQueue.back();
        }
        // Only messages of controller origin are renumbered. When the counter wraps to 0 it is
        // bumped to 1, because an answer with seq 0 matches anything in matchAnswer.
        if ((stored->seq & SEQ_ORIGIN_MASK) == SEQ_ORIGIN_CONTROLLER) {
            if (++seqCounter == 0)
                seqCounter = 1;
            stored->seq = static_cast<uint8_t>((stored->seq & SEQ_ORIGIN_MASK) | (seqCounter & SEQ_NUMBER_MASK));
        }
        state = status.state;
    }
    // setState runs outside the lock and only when the state is not already resetting.
    if (reset && state != STATE_RESETTING)
        setState(0, STATE_RESETTING, 0, nullptr);
    // The send itself happens when the loop wakes on WAKE_SEND.
    sendTimer.setRelative(SEND_PACING_MS);
}

void KMSSController::showText(const char* text)
{
    queueToStation(makeDisplayText(text), false);
}

void KMSSController::sendStep()
{
    // Cancelled first, so a timer that is still set does not wake the loop for a send it has
    // already done.
    sendTimer.cancel();
    StationMessage copy;
    bool fromQueue = false;
    {
        std::lock_guard g(controllerLock);
        if (awaitingResponse)
            return;
        const bool frontIsContinue = !sendQueue.empty() && sendQueue.front().data[0] == KeyCommand::Continue;
        // Display text goes ahead of the queue unless a continue waits for its answer. While an
        // invoke is running it goes only if a priority item is pending or the front of the queue
        // is a continue.
        if (displaySlot.type == MessageType::DisplayText && !continuePending &&
            (priorityPending || invokeOp == NO_INVOKE || frontIsContinue)) {
            copy = displaySlot;
        } else if (sendQueue.empty()) {
            return;
        } else {
            copy = sendQueue.front();
            fromQueue = true;
        }
    }

    // False means a message is already in flight or the write failed; in the second case stopEvent
    // is already set.
    if (!writeMessage(copy))
        return;
    std::lock_guard g(controllerLock);
    // Acks and naks wait for no answer, so the timer is re-armed at once for the next message.
    if (copy.isAck() || copy.isNak()) {
        // An answer relayed from the server is never answered itself: it
        // leaves the queue once written, or it would go out again and again.
        if (!sendQueue.empty() && std::memcmp(&sendQueue.front(), &copy, sizeof copy) == 0)
            sendQueue.pop_front();
        sendTimer.setRelative(SEND_PACING_MS);
    } else {
        // If no answer comes in time, the loop wakes on WAKE_RESPONSE and timeoutStep runs.
        responseTimer.setRelative(ANSWER_TIMEOUT_MS);
        awaitingResponse = true;
        // A continue put at the front while this one was being written goes
        // behind it: the station answers what it was sent.
        if (fromQueue && sendQueue.size() > 1 && std::memcmp(&sendQueue[1], &copy, sizeof copy) == 0 &&
            std::memcmp(&sendQueue[0], &copy, sizeof copy) != 0)
            std::swap(sendQueue[0], sendQueue[1]);
        // Read by queueToStation so that an atFront insert lands behind the message in flight.
        awaitingQueueFront =
            fromQueue && !sendQueue.empty() && std::memcmp(&sendQueue.front(), &copy, sizeof copy) == 0;
    }
}

bool KMSSController::writeMessage(const StationMessage& message)
{
    bool quiet;
    {
        std::lock_guard g(controllerLock);
        // Checked again under the lock, so a second message is never written while one is awaiting
        // its answer.
        if (awaitingResponse)
            return false;
        // A 3-byte continue key message marks a continue as outstanding, which holds back display
        // text in sendStep and keeps idleLocked false.
        if (message.type == MessageType::KeyData && message.length() == 3 && message.data[0] == KeyCommand::Continue)
            continuePending = true;
        // Logging is quiet only during a health check that has already been noted.
        quiet = healthInProgress && healthLogNoted;
    }

    uint8_t transfer[TRANSFER_BYTES];
    toTransfer(message, transfer);
    if (Log::messages() && !quiet) {
        std::string line = "Send->Key: ";
        writeMessageEntry(line, message);
        logLine(line);
    }

    uint32_t written = 0;
    const uint32_t error = writeHandle.write(transfer, TRANSFER_BYTES, WRITE_TIMEOUT_MS, written);
    const char* failure = nullptr;
    uint32_t code = error;
    if (error == platform::WAIT_TIMEOUT) {
        failure = "Timeout waiting for USB device";
    } else if (error != 0) {
        failure = "Error writing to USB device";
    } else if (written != TRANSFER_BYTES) {
        // A short write has no error code of its own, so the last recorded device error is
        // reported, which may be 0.
        failure = "Invalid number of bytes written";
        std::lock_guard g(controllerLock);
        code = status.deviceError;
    }
    if (!failure)
        return true;

    {
        std::lock_guard g(controllerLock);
        status.deviceError = code;
    }
    if (readState() != STATE_FAILED_DEV)
        setState(0, STATE_FAILED_DEV, code, failure);
    // The I/O loop wakes on WAKE_STOP and ends the session. Since terminate stays unset,
    // workerThread reconnects after its back-off.
    stopEvent.set();
    return false;
}

// ---- answers ----

int KMSSController::matchAnswer(const StationMessage& answer, StationMessage* takenMessage)
{
    // A NAK counts as type 0, which matches any type below.
    const uint8_t type = answer.isNak() ? 0 : answer.type;
    bool matched = false;
    int taken = -1;
    {
        std::lock_guard g(controllerLock);
        // The display slot is tried first; an answer seq of 0 matches any seq.
        if (displaySlot.type == MessageType::DisplayText && (answer.seq == 0 || answer.seq == displaySlot.seq) &&
            (type == 0 || type == MessageType::DisplayText)) {
            displaySlot.type = 0;
            matched = true;
            taken = MessageType::DisplayText;
        } else if (!sendQueue.empty()) {
            const StationMessage& front = sendQueue.front();
            // A nonzero seq that differs from the front's leaves the queue alone. A type that
            // matches neither leaves it too, and both are logged as unmatched.
            if (answer.seq != 0 && answer.seq != front.seq) {
                matched = false;
            } else if (type == 0 || type == front.type) {
                taken = front.type;
                if (takenMessage)
                    *takenMessage = front;
                sendQueue.pop_front();
                matched = true;
            }
        }
        // The in-flight mark is cleared even when nothing matched, so one stray answer cannot
        // stall the queue.
        awaitingResponse = false;
        responseTimer.cancel();
        // An ack of display text spaces the next send by DISPLAY_PACING_MS; anything else uses
        // SEND_PACING_MS.
        sendTimer.setRelative(answer.isAck() && type == MessageType::DisplayText ? DISPLAY_PACING_MS : SEND_PACING_MS);
    }
    if (!matched)
        logLine("KMSSController::processMessage: unexpected absence of message with seq = " + std::to_string(answer.seq) +
                " at front of queue");
    // Holds the type of the message taken, or -1. For example, an ack with seq 5 against a front
    // entry with seq 5 pops that entry and returns its type.
    return taken;
}

void KMSSController::timeoutStep()
{
    {
        std::lock_guard g(controllerLock);
        // A missing answer fails the device, which ends the I/O loop and starts a reconnect.
        awaitingResponse = false;
        responseTimer.cancel();
    }
    if (readState() != STATE_FAILED_DEV)
        setState(0, STATE_FAILED_DEV, 0, "No response from USB device");
    std::lock_guard g(controllerLock);
    // The display text, if any, is dropped first; otherwise the front of the queue goes, so the
    // message that got no answer is not sent again.
    if (displaySlot.type == MessageType::DisplayText)
        displaySlot.type = 0;
    else if (!sendQueue.empty())
        sendQueue.pop_front();
    sendTimer.setRelative(SEND_PACING_MS);
}

} // namespace kss
