// The pipe server: the request table and the notification queue.
#include "ipc/KMSSMainSvr.h"

#include "config/Err.h"
#include "ipc/PeerAuth.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>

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

// Wait for a client's answer to a notification: it answers at once, and one
// that does not must not hold up every other client for long.
constexpr uint32_t kAnswerLimitMs = platform::PIPE_DEFAULT_TIMEOUT_MS;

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
    // The thread uses the queue and the buffers: it ends before they go.
    stop();
}

void KMSSMainSvr::queueNotification(const Notification& entry)
{
    std::lock_guard g(queueLock_);
    queue_.push_back(entry);
    wake();
}

size_t KMSSMainSvr::queued()
{
    std::lock_guard g(queueLock_);
    return queue_.size();
}

void KMSSMainSvr::onWake()
{
    Notification entry;
    uint32_t owner;
    {
        std::lock_guard g(queueLock_);
        if (queue_.empty())
            return;
        entry = queue_.front();
        queue_.pop_front();
        if (!queue_.empty())
            wake();   // the next one at the next turn, without waiting
        auto it = owners_.find(entry.listenerId);
        // A listener registered in this process rather than over the pipe.
        owner = it != owners_.end() ? it->second : platform::currentUid();
    }

    std::u16string name = clientPipeName(entry.listenerId);
    uint8_t answer[10] = {};
    size_t got = 0;
    // Only to the user who registered the id: a socket of that name made by
    // anyone else is a failed delivery.
    bool ok = platform::callNamedPipe(name, &entry, sizeof entry, answer, sizeof answer, got,
                                      platform::PipeOwner{owner, false}, kAnswerLimitMs);
    if (!ok || got < 4 || le32(answer) == 0) {
        {
            std::lock_guard g(queueLock_);
            owners_.erase(entry.listenerId);
        }
        manager_.removeListener(entry.listenerId);
    }
}

bool KMSSMainSvr::registrationIsStale(uint32_t listenerId, uint32_t owner)
{
    // Ids are unique among living processes; one registered by `owner` is
    // alive while a pipe of its name made by `owner` listens.
    uint32_t uid = 0;
    if (!platform::pipeListenerUid(clientPipeName(listenerId), uid))
        return true;
    return uid != owner && uid != 0xFFFFFFFFu;
}

void KMSSMainSvr::onStopping()
{
    // Only what is queued now: a client that answers slowly cannot keep a
    // stream of new events, and with it the stop, going for ever.
    size_t left = queued();
    while (left-- > 0)
        onWake();
}

void KMSSMainSvr::processRequest(platform::PipeConnection& pipe, const uint8_t* data, uint32_t length,
                                 uint32_t capacity)
{
    const uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    if (!serve(data, length, capacity, pipe.peer(), reply, replyLength))
        return;   // no reply: the endpoint closes at once
    if (!pipe.writeMessage(reply, replyLength) && Log::activity())
        WinErr(0) << "KMSSMainSvr::processRequest: reply not written";
}

bool KMSSMainSvr::serve(const uint8_t* data, uint32_t length, uint32_t capacity,
                        const platform::PeerCredentials& peer, const uint8_t*& reply, uint32_t& replyLength)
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
        const uint32_t id = le32(data + 4);
        const bool remote = data[8] != 0;
        uint32_t previous = 0;
        bool hadOwner;
        {
            // Recorded before the manager replays its stations to the new
            // listener, so those deliveries already know whose it is.
            std::lock_guard g(queueLock_);
            auto it = owners_.find(id);
            hadOwner = it != owners_.end();
            if (hadOwner)
                previous = it->second;
            owners_[id] = peer.uid;
        }
        bool ok = manager_.addListener(id, remote);
        if (!ok && hadOwner && previous != peer.uid && registrationIsStale(id, previous)) {
            // The id was registered by another user whose process is gone
            // (no event since has found it out), and a process of this user
            // has it now: the old registration goes, this one takes its place.
            manager_.removeListener(id);
            ok = manager_.addListener(id, remote);
        }
        if (!ok) {
            // Already registered: it stays whose it was.
            std::lock_guard g(queueLock_);
            if (hadOwner)
                owners_[id] = previous;
            else
                owners_.erase(id);
        }
        result(ok, 1);
        break;
    }
    case OP_REMOVE_LISTENER: {
        if (length < 8)
            break;
        const uint32_t id = le32(data + 4);
        bool ok = manager_.removeListener(id);
        if (ok) {
            std::lock_guard g(queueLock_);
            owners_.erase(id);
        }
        result(ok, 1);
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
