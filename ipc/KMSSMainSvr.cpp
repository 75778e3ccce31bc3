// The pipe server: the request table and the notification queue.
#include "ipc/KMSSMainSvr.h"

#include "config/Err.h"
#include "ipc/PeerAuth.h"
#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace kss {

namespace {

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The answer limit goes through the layer's clock, so tests can shorten it.
KMSSMainIPC::Clock::duration answerLimit()
{
    return std::chrono::duration_cast<KMSSMainIPC::Clock::duration>(
        platform::scaledDelay(KMSSMainSvr::ANSWER_LIMIT_MS));
}

std::string hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

} // namespace

KMSSMainSvr::KMSSMainSvr(IKMSSMain& manager, const char16_t* pipeName)
    : KMSSMainIPC(receive_, sizeof receive_, -1), manager_(manager)
{
    std::memset(receive_, 0, sizeof receive_);
    std::memset(reply_, 0, sizeof reply_);
    setPipeName(pipeName);
}

KMSSMainSvr::~KMSSMainSvr()
{
    // The thread uses the listeners and the buffers: it ends before they go.
    stop();
}

void KMSSMainSvr::queueNotification(const Notification& entry)
{
    std::lock_guard g(queueLock_);
    auto it = remotes_.find(entry.listenerId);
    if (it == remotes_.end()) {
        // Registered with the manager as remote but not through this server
        // (or already dropped here): nothing can reach it.
        if (strays_.size() < MAX_LISTENERS)
            strays_.push_back(entry.listenerId);
        wake();
        return;
    }
    Remote& r = *it->second;
    if (r.overflowed)
        return;
    if (r.queue.size() >= MAX_QUEUED_PER_LISTENER) {
        r.overflowed = true;   // dropped on the server thread
        wake();
        return;
    }
    r.queue.push_back(entry);
    wake();
}

size_t KMSSMainSvr::queued()
{
    std::lock_guard g(queueLock_);
    size_t n = 0;
    for (auto& [id, r] : remotes_)
        n += r->queue.size();
    return n;
}

size_t KMSSMainSvr::listeners()
{
    std::lock_guard g(queueLock_);
    return remotes_.size();
}

void KMSSMainSvr::onWake()
{
    dropStrays();
    deliver(Clock::now());
}

void KMSSMainSvr::dropStrays()
{
    std::vector<uint32_t> strays;
    {
        std::lock_guard g(queueLock_);
        strays.swap(strays_);
        // One registered here since (a client that came back) is no stray.
        strays.erase(std::remove_if(strays.begin(), strays.end(), [&](uint32_t id) { return remotes_.count(id) != 0; }),
                     strays.end());
    }
    for (uint32_t id : strays)
        manager_.removeListener(id);
}

void KMSSMainSvr::deliver(Clock::time_point now)
{
    std::vector<uint32_t> failed;
    for (auto& [id, r] : remotes_) {
        if (r->awaiting || !r->endpoint.valid())
            continue;
        Notification entry;
        {
            std::lock_guard g(queueLock_);
            if (r->queue.empty())
                continue;
            entry = r->queue.front();
        }
        if (!r->endpoint.writeMessage(&entry, sizeof entry)) {
            failed.push_back(id);
            continue;
        }
        r->awaiting = true;
        r->answerBy = now + answerLimit();
    }
    for (uint32_t id : failed)
        dropListener(id, "its endpoint takes no notification");
}

void KMSSMainSvr::readAnswer(uint32_t id)
{
    auto it = remotes_.find(id);
    if (it == remotes_.end())
        return;
    Remote& r = *it->second;
    uint8_t answer[10] = {};
    size_t got = 0;
    if (!r.endpoint.tryReadMessage(answer, sizeof answer, got)) {
        const uint32_t error = platform::getLastError();
        if (error == platform::ERROR_IO_PENDING)
            return;
        dropListener(id, error == platform::ERROR_BROKEN_PIPE ? "its endpoint was closed" : "its answer was unreadable");
        return;
    }
    if (!r.awaiting) {
        dropListener(id, "it sent what was not an answer");
        return;
    }
    // An answer of 0, or of fewer than 4 bytes: its window no longer takes
    // messages.
    if (got < 4 || le32(answer) == 0) {
        dropListener(id, "it answered that it takes no more messages");
        return;
    }
    {
        std::lock_guard g(queueLock_);
        if (!r.queue.empty())
            r.queue.pop_front();
    }
    r.awaiting = false;
    r.missed = 0;
}

void KMSSMainSvr::dropListener(uint32_t id, const char* why)
{
    std::unique_ptr<Remote> gone;
    {
        std::lock_guard g(queueLock_);
        auto it = remotes_.find(id);
        if (it == remotes_.end())
            return;
        gone = std::move(it->second);
        remotes_.erase(it);
    }
    // Its endpoint closes here: the client sees it and registers again.
    const uint32_t uid = gone->uid;
    gone.reset();
    manager_.removeListener(id);
    logRefusal(uid, "KMSSMainSvr: listener " + hex(id) + " of uid " + std::to_string(uid) + " dropped: " + why);
}

void KMSSMainSvr::collectEndpoints(std::vector<platform::Waitable*>& out)
{
    endpointIds_.clear();
    for (auto& [id, r] : remotes_) {
        if (!r->endpoint.valid())
            continue;
        endpointIds_.push_back(id);
        out.push_back(&r->endpoint);
    }
}

void KMSSMainSvr::onEndpoint(size_t index, uint8_t)
{
    if (index < endpointIds_.size())
        readAnswer(endpointIds_[index]);
}

KMSSMainSvr::Clock::time_point KMSSMainSvr::onTurn(Clock::time_point now)
{
    std::vector<std::pair<uint32_t, const char*>> doomed;
    for (auto& [id, r] : remotes_) {
        bool overflowed;
        {
            std::lock_guard g(queueLock_);
            overflowed = r->overflowed;
        }
        if (overflowed) {
            doomed.emplace_back(id, "it fell too far behind");
            continue;
        }
        if (r->awaiting && now >= r->answerBy) {
            // Still in its endpoint: not sent again, only waited for again,
            // a bounded number of times.
            if (++r->missed >= MAX_MISSED_ANSWERS)
                doomed.emplace_back(id, "it did not answer in time");
            else
                r->answerBy = now + answerLimit();
        }
    }
    for (auto& [id, why] : doomed)
        dropListener(id, why);
    deliver(now);
    Clock::time_point next = Clock::time_point::max();
    for (auto& [id, r] : remotes_)
        if (r->awaiting)
            next = std::min(next, r->answerBy);
    return next;
}

void KMSSMainSvr::onStopping()
{
    // Everything still queued goes into every listener's endpoint at once,
    // without waiting for answers: what is written stays there for the
    // client to read after this end has closed, so a client slow to answer
    // still learns that the link ends (event 12), and nobody holds the stop.
    dropStrays();
    for (auto& [id, r] : remotes_) {
        std::deque<Notification> rest;
        {
            std::lock_guard g(queueLock_);
            rest.swap(r->queue);
        }
        if (r->awaiting && !rest.empty())
            rest.pop_front();   // in its endpoint already
        r->awaiting = false;
        for (const Notification& entry : rest)
            if (!r->endpoint.writeMessage(&entry, sizeof entry))
                break;   // full or gone: nothing more fits
    }
}

void KMSSMainSvr::onConnectionRefused(const platform::PeerCredentials& peer)
{
    logRefusal(peer.uid, "KMSSMainSvr: closed a connection of uid " + std::to_string(peer.uid) + " (pid " +
                             std::to_string(peer.pid) + "): too many connections open");
}

void KMSSMainSvr::processRequest(platform::PipeConnection& pipe, const uint8_t* data, uint32_t length,
                                 uint32_t capacity, platform::PipeConnection* handedOver)
{
    const uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    if (!serve(data, length, capacity, pipe.peer(), handedOver, reply, replyLength))
        return;   // no reply: the endpoint closes at once
    if (!pipe.writeMessage(reply, replyLength) && Log::activity())
        WinErr(0) << "KMSSMainSvr::processRequest: reply not written";
}

bool KMSSMainSvr::addRemote(uint32_t id, bool remote, const platform::PeerCredentials& peer,
                            platform::PipeConnection* handedOver)
{
    const char* why = nullptr;
    bool replacing = false;
    if (!remote)
        why = "a listener in another process must be remote";
    else if (!handedOver || !handedOver->valid())
        why = "no notification endpoint came with it";
    else if (handedOver->peer().uid != peer.uid)
        why = "its endpoint belongs to another user";
    else if (!platform::targetIdNamesProcess(id, peer.pid))
        why = "the id names another process";
    else {
        std::lock_guard g(queueLock_);
        auto it = remotes_.find(id);
        if (it != remotes_.end()) {
            if (it->second->uid != peer.uid) {
                why = "the id is registered by another user";
            } else {
                // The same client again (its link went down for a moment):
                // the new endpoint replaces the old, and the notification
                // awaiting an answer on the old one goes again.
                Remote& r = *it->second;
                r.endpoint = std::move(*handedOver);
                r.awaiting = false;
                r.missed = 0;
                r.overflowed = false;
                replacing = true;
            }
        } else {
            size_t mine = 0;
            for (auto& [other, r] : remotes_)
                mine += r->uid == peer.uid ? 1 : 0;
            if (remotes_.size() >= MAX_LISTENERS || mine >= MAX_LISTENERS_PER_UID) {
                why = "too many listeners registered";
            } else {
                // Recorded before the manager announces its stations to it,
                // so those notifications find it.
                auto r = std::make_unique<Remote>();
                r->uid = peer.uid;
                r->endpoint = std::move(*handedOver);
                remotes_.emplace(id, std::move(r));
            }
        }
    }
    if (why) {
        logRefusal(peer.uid, "KMSSMainSvr: refused addListener of " + hex(id) + " for uid " +
                                 std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) + "): " + why);
        return false;
    }
    if (replacing) {
        // Registered anew at the manager, so the stations are announced
        // again: what came while the link was down is not lost.
        manager_.removeListener(id);
        return manager_.addListener(id, true);
    }
    if (manager_.addListener(id, true))
        return true;
    // The manager has the id already (a listener of its own process).
    std::unique_ptr<Remote> gone;
    {
        std::lock_guard g(queueLock_);
        auto it = remotes_.find(id);
        if (it != remotes_.end()) {
            gone = std::move(it->second);
            remotes_.erase(it);
        }
    }
    return false;
}

bool KMSSMainSvr::removeRemote(uint32_t id, const platform::PeerCredentials& peer)
{
    std::unique_ptr<Remote> gone;
    bool allowed;
    {
        std::lock_guard g(queueLock_);
        auto it = remotes_.find(id);
        if (it != remotes_.end()) {
            allowed = peer.uid == 0 || peer.uid == it->second->uid;
            if (allowed) {
                gone = std::move(it->second);
                remotes_.erase(it);
            }
        } else {
            // Not a client's: a listener of this process, or none at all.
            allowed = peer.uid == 0 || peer.uid == platform::currentUid();
        }
    }
    if (!allowed) {
        logRefusal(peer.uid, "KMSSMainSvr: refused removeListener of " + hex(id) + " for uid " +
                                 std::to_string(peer.uid) + " (pid " + std::to_string(peer.pid) +
                                 "): it is not the user's");
        return false;
    }
    gone.reset();
    return manager_.removeListener(id);
}

bool KMSSMainSvr::serve(const uint8_t* data, uint32_t length, uint32_t capacity,
                        const platform::PeerCredentials& peer, platform::PipeConnection* handedOver,
                        const uint8_t*& reply, uint32_t& replyLength)
{
    reply = reply_;
    replyLength = 0;
    if (length < 4)
        return false;
    // A false result carries no bytes of an earlier client's reply.
    std::memset(reply_, 0, sizeof reply_);
    const uint32_t op = le32(data);
    uint8_t* const payload = reply_ + 4;
    auto result = [&](bool ok, uint32_t bytes) {
        reply_[0] = ok ? 1 : 0;
        replyLength = bytes;
    };

    switch (op) {
    case OP_START:
        if (peerMayChange(peer, "start"))
            manager_.start();
        break;
    case OP_STOP:
        if (peerMayChange(peer, "stop"))
            manager_.stop();
        break;
    case OP_GET_SERVER_URL:
    case OP_GET_LOG_FILE_PATH: {
        if (length < 8)
            break;
        const uint32_t chars = std::min(le32(data + 4), MAX_STRING_CHARS);
        char16_t text[MAX_STRING_CHARS] = {};
        bool ok = op == OP_GET_SERVER_URL ? manager_.getServerURL(text, chars) : manager_.getLogFilePath(text, chars);
        if (ok && chars > 0) {
            const uint32_t c = static_cast<uint32_t>(platform::u16len(text, chars - 1)) + 1;
            putLe32(payload, c);
            std::memcpy(reply_ + 8, text, (c - 1) * sizeof(char16_t));   // the terminator stays 0
            result(true, 2 * c + 10);
        } else {
            result(false, 12);
        }
        break;
    }
    case OP_SET_SERVER_URL: {
        if (length < 10)
            break;
        const uint64_t n = le32(data + 4);
        if (2 * n + 10 != length || length >= capacity)
            break;
        // The terminator slot is ours, whatever the sender put there.
        char16_t text[MAX_URL_CHARS + 1] = {};
        std::memcpy(text, data + 8, static_cast<size_t>(2 * n));
        bool ok = peerMayChange(peer, "setServerURL") && manager_.setServerURL(text);
        result(ok, 1);
        break;
    }
    case OP_GET_SETTING: {
        if (length < 8)
            break;
        uint32_t value = 0;
        bool ok = manager_.getSetting(le32(data + 4), value);
        if (ok)
            putLe32(payload, value);
        result(ok, 8);
        break;
    }
    case OP_SET_SETTING: {
        if (length < 12)
            break;
        bool ok = peerMayChange(peer, "setSetting") && manager_.setSetting(le32(data + 4), le32(data + 8));
        result(ok, 1);
        break;
    }
    case OP_RETRY_REGISTRATION:
        manager_.retryRegistration();
        break;
    case OP_RESET_STATIONS:
        manager_.resetStations();
        break;
    case OP_ADD_LISTENER: {
        if (length < 12)
            break;
        result(addRemote(le32(data + 4), data[8] != 0, peer, handedOver), 1);
        break;
    }
    case OP_REMOVE_LISTENER: {
        if (length < 8)
            break;
        result(removeRemote(le32(data + 4), peer), 1);
        break;
    }
    case OP_GET_STATION: {
        if (length < 12)
            break;
        StationStatus status;
        bool ok = manager_.getStation(static_cast<int32_t>(le32(data + 4)), status, data[8] != 0);
        if (ok)
            std::memcpy(payload, &status, sizeof status);
        result(ok, 4 + sizeof(StationStatus));
        break;
    }
    case OP_GET_EVENT: {
        if (length < 8)
            break;
        ManagerEvent event;
        bool ok = manager_.getEvent(le32(data + 4), event);
        if (ok)
            std::memcpy(payload, &event, sizeof event);
        result(ok, 4 + sizeof(ManagerEvent));
        break;
    }
    default:
        break;   // op 2 and anything above 13: an empty reply
    }
    return true;
}

} // namespace kss
