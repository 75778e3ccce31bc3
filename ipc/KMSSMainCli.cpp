// The client proxy: one request per operation, the link state, and the
// notifications turned into posted messages.
#include "ipc/KMSSMainCli.h"

#include "config/Err.h"
#include "platform/MessageTarget.h"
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

} // namespace

KMSSMainCli::KMSSMainCli(const char16_t* serverPipe)
    : KMSSMainIPC(listen_, sizeof listen_, LINK_UNTRIED), serverPipe_(serverPipe ? serverPipe : SERVER_PIPE_NAME),
      owner_(platform::PipeOwner::selfOrRoot())
{
    std::memset(request_, 0, sizeof request_);
    std::memset(reply_, 0, sizeof reply_);
    std::memset(listen_, 0, sizeof listen_);
}

KMSSMainCli::~KMSSMainCli()
{
    // The listener thread re-registers through this object: it ends first.
    KMSSMainIPC::stop();
}

void KMSSMainCli::start() { KMSSMainIPC::start(); }

void KMSSMainCli::stop() { KMSSMainIPC::stop(); }

uint32_t KMSSMainCli::registeredWindow() { return window_.load(); }

bool KMSSMainCli::isConnectedOnceSettled()
{
    std::lock_guard g(callLock_);
    return isConnected();
}

void KMSSMainCli::markDisconnected()
{
    if (waitTimeout_.exchange(LINK_DOWN) != LINK_DOWN)
        wake();
}

bool KMSSMainCli::callServer(uint32_t length, const platform::PipeConnection* handOver)
{
    if (waitTimeout_.load() != LINK_UP) {
        waitTimeout_ = LINK_UP;
        wake();   // the listener now waits without limit
        if (window_ != 0)
            platform::postMessage(window_, WM_MANAGER_EVENT, EVENT_LINK_RESTORED, 0);
    }
    replyBytes_ = 0;
    bool ok = platform::callNamedPipe(serverPipe_, request_, length, reply_, sizeof reply_, replyBytes_, owner_,
                                      REPLY_LIMIT_MS, handOver);
    if (!ok) {
        replyBytes_ = 0;
        if (waitTimeout_.exchange(LINK_DOWN) != LINK_DOWN) {
            wake();   // the listener starts its re-registration wait
            if (window_ != 0)
                platform::postMessage(window_, WM_MANAGER_EVENT, EVENT_LINK_ENDED, 0);
        }
    }
    return ok;
}

bool KMSSMainCli::getString(uint32_t op, char16_t* buffer, uint32_t capacity)
{
    if (!buffer || capacity == 0)
        return false;
    buffer[0] = 0;
    std::lock_guard g(callLock_);
    putLe32(request_, op);
    putLe32(request_ + 4, capacity);
    if (!callServer(8) || replyBytes_ < 12 || reply_[0] == 0)
        return false;
    // The characters the reply holds, terminator included, as the server
    // counted them but never more than arrived or than the caller has room for.
    uint32_t c = le32(reply_ + 4);
    size_t arrived = (replyBytes_ - 8) / 2;
    size_t n = std::min<size_t>({c, arrived, capacity});
    if (n == 0)
        return false;
    std::memcpy(buffer, reply_ + 8, (n - 1) * sizeof(char16_t));
    buffer[n - 1] = 0;
    return true;
}

bool KMSSMainCli::getServerURL(char16_t* buffer, uint32_t capacity) { return getString(OP_GET_SERVER_URL, buffer, capacity); }

bool KMSSMainCli::getLogFilePath(char16_t* buffer, uint32_t capacity)
{
    return getString(OP_GET_LOG_FILE_PATH, buffer, capacity);
}

bool KMSSMainCli::setServerURL(const char16_t* url)
{
    if (!url)
        return false;
    const size_t n = platform::u16len(url, MAX_URL_CHARS + 1);
    if (n > MAX_URL_CHARS)
        return false;
    std::lock_guard g(callLock_);
    putLe32(request_, OP_SET_SERVER_URL);
    putLe32(request_ + 4, static_cast<uint32_t>(n));
    std::memcpy(request_ + 8, url, n * sizeof(char16_t));
    request_[8 + 2 * n] = request_[9 + 2 * n] = 0;
    if (!callServer(static_cast<uint32_t>(2 * n + 10)) || replyBytes_ < 1)
        return false;
    return reply_[0] != 0;
}

bool KMSSMainCli::getSetting(uint32_t valueId, uint32_t& value)
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_GET_SETTING);
    putLe32(request_ + 4, valueId);
    if (!callServer(8) || replyBytes_ < 8)
        return false;
    value = reply_[0] != 0 ? le32(reply_ + 4) : 0;
    return reply_[0] != 0;
}

bool KMSSMainCli::setSetting(uint32_t valueId, uint32_t value)
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_SET_SETTING);
    putLe32(request_ + 4, valueId);
    putLe32(request_ + 8, value);
    if (!callServer(12) || replyBytes_ < 1)
        return false;
    return reply_[0] != 0;
}

void KMSSMainCli::retryRegistration()
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_RETRY_REGISTRATION);
    callServer(4);
}

void KMSSMainCli::resetStations()
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_RESET_STATIONS);
    callServer(4);
}

bool KMSSMainCli::addListener(uint32_t listenerId, bool)
{
    std::lock_guard g(callLock_);
    if (window_ == 0)
        window_ = listenerId;
    // A new endpoint with every registration: the manager keeps the other
    // end, and one that registered again replaces the one it had.
    platform::PipeConnection keep, give;
    if (!platform::PipeConnection::makePair(keep, give)) {
        WinErr(0) << "KMSSMainCli::addListener: no notification endpoint";
        return false;
    }
    putLe32(request_, OP_ADD_LISTENER);
    putLe32(request_ + 4, listenerId);
    request_[8] = 1;   // always remote
    const bool called = callServer(12, &give);
    give.close();   // the manager's now, or nobody's
    if (!called || replyBytes_ < 1)
        return false;
    const bool ok = reply_[0] != 0;
    if (ok && listenerId == window_)
        handOverEndpoint(std::move(keep));
    return ok;
}

bool KMSSMainCli::removeListener(uint32_t listenerId)
{
    std::lock_guard g(callLock_);
    const bool ours = listenerId != 0 && listenerId == window_;
    if (ours)
        window_ = 0;   // nothing more is posted to it
    putLe32(request_, OP_REMOVE_LISTENER);
    putLe32(request_ + 4, listenerId);
    const bool called = callServer(8) && replyBytes_ >= 1;
    // Closed after the request: a manager that saw the endpoint close first
    // would have dropped the listener, and answered the request false.
    if (ours)
        handOverEndpoint(platform::PipeConnection());
    return called && reply_[0] != 0;
}

void KMSSMainCli::handOverEndpoint(platform::PipeConnection endpoint)
{
    {
        std::lock_guard g(endpointLock_);
        nextEndpoint_ = std::move(endpoint);
        endpointChanged_ = true;
    }
    wake();
}

void KMSSMainCli::linkLost()
{
    if (waitTimeout_.exchange(LINK_DOWN) != LINK_DOWN) {
        const uint32_t window = window_.load();
        if (window != 0)
            platform::postMessage(window, WM_MANAGER_EVENT, EVENT_LINK_ENDED, 0);
    }
}

void KMSSMainCli::collectEndpoints(std::vector<platform::Waitable*>& out)
{
    {
        std::lock_guard g(endpointLock_);
        if (endpointChanged_) {
            endpoint_ = std::move(nextEndpoint_);
            endpointChanged_ = false;
        }
    }
    if (endpoint_.valid())
        out.push_back(&endpoint_);
}

void KMSSMainCli::onEndpoint(size_t, uint8_t)
{
    size_t got = 0;
    if (!endpoint_.tryReadMessage(listen_, sizeof listen_, got)) {
        if (platform::getLastError() == platform::ERROR_IO_PENDING)
            return;
        // The manager closed its end: it stopped, was killed, or dropped
        // this client. Either way the link is down and re-registration starts.
        endpoint_.close();
        linkLost();
        return;
    }
    uint32_t posted = 0;
    if (!answerNotification(listen_, static_cast<uint32_t>(got), posted))
        return;   // no answer: the manager drops this client
    uint8_t answer[4];
    putLe32(answer, posted);
    endpoint_.writeMessage(answer, sizeof answer);
}

void KMSSMainCli::onStopping()
{
    // A stopped listener takes no notifications: its end closes, and the
    // manager forgets the registration.
    endpoint_.close();
    std::lock_guard g(endpointLock_);
    if (endpointChanged_) {
        nextEndpoint_.close();
        endpointChanged_ = false;
    }
}

bool KMSSMainCli::getStation(int32_t stationId, StationStatus& status, bool next)
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_GET_STATION);
    putLe32(request_ + 4, static_cast<uint32_t>(stationId));
    request_[8] = next ? 1 : 0;
    if (!callServer(12) || replyBytes_ < 4 + sizeof(StationStatus))
        return false;
    if (reply_[0] == 0)
        return false;
    std::memcpy(&status, reply_ + 4, sizeof status);
    return true;
}

bool KMSSMainCli::getEvent(uint32_t seq, ManagerEvent& event)
{
    std::lock_guard g(callLock_);
    putLe32(request_, OP_GET_EVENT);
    putLe32(request_ + 4, seq);
    if (!callServer(8) || replyBytes_ < 4 + sizeof(ManagerEvent))
        return false;
    if (reply_[0] == 0)
        return false;
    std::memcpy(&event, reply_ + 4, sizeof event);
    return true;
}

void KMSSMainCli::onTimeout()
{
    uint32_t window = registeredWindow();
    if (window != 0)
        addListener(window, true);
}

bool KMSSMainCli::answerNotification(const uint8_t* data, uint32_t length, uint32_t& answer)
{
    answer = 0;
    if (length < 16)
        return false;   // no answer: the server drops this client
    Notification n;
    std::memcpy(&n, data, sizeof n);
    // Only the registered window is posted to, so nothing that arrives here
    // reaches this process's other targets.
    if (n.listenerId != 0 && n.listenerId == window_.load())
        answer = platform::postMessage(n.listenerId, n.message, n.type, n.seq) ? 1 : 0;
    return true;
}

} // namespace kss
