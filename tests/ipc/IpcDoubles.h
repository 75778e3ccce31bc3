// Doubles for the link's tests: a manager that records every call and
// answers from a small script, a raw-socket client that speaks the wire
// without the proxy, and a polling helper.
#pragma once

#include "platform/Pipe.h"
#include "platform/Text.h"
#include "records/IKMSSMain.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kss::test {

// Calls `done` every 2 ms until it holds. Once the limit has passed it asks `done` one last time,
// so a condition that turned true during the final sleep still counts as success.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Answers: URL "http://u" (when it fits), setting 4 = 7 (others fail), log
// path "/l.log" (when it fits), station 5 only, event 3 only, listeners as a
// set.
class RecordingManager : public IKMSSMain {
public:
    void start() override { record("start"); }
    void stop() override { record("stop"); }
    // Always reports a live connection. `markDisconnected` records nothing, so tests cannot see it
    // in `calls()`.
    bool isConnected() override { return true; }
    void markDisconnected() override {}
    bool getServerURL(char16_t* buffer, uint32_t capacity) override
    {
        record("getServerURL " + std::to_string(capacity));
        return copy(u"http://u", buffer, capacity);
    }
    bool setServerURL(const char16_t* url) override
    {
        // A null URL is recorded as "<null>", so tests can tell it apart from an empty one.
        record("setServerURL " + platform::narrow(url ? url : u"<null>"));
        return true;
    }
    bool getSetting(uint32_t valueId, uint32_t& value) override
    {
        record("getSetting " + std::to_string(valueId));
        if (valueId != 4)
            return false;
        value = 7;
        return true;
    }
    bool setSetting(uint32_t valueId, uint32_t value) override
    {
        record("setSetting " + std::to_string(valueId) + " " + std::to_string(value));
        return true;
    }
    void retryRegistration() override { record("retryRegistration"); }
    void resetStations() override { record("resetStations"); }
    bool getLogFilePath(char16_t* buffer, uint32_t capacity) override
    {
        record("getLogFilePath " + std::to_string(capacity));
        return copy(u"/l.log", buffer, capacity);
    }
    bool addListener(uint32_t listenerId, bool remote) override
    {
        // Every attempt is recorded, duplicates included. A second add of the same id answers
        // false and leaves the set unchanged.
        record("addListener " + std::to_string(listenerId) + " " + (remote ? "1" : "0"));
        std::lock_guard g(m_);
        for (uint32_t id : listeners_)
            if (id == listenerId)
                return false;
        listeners_.push_back(listenerId);
        return true;
    }
    bool removeListener(uint32_t listenerId) override
    {
        record("removeListener " + std::to_string(listenerId));
        std::lock_guard g(m_);
        // Erases the first match and returns at once, so the iterator is never advanced past an
        // erase.
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it)
            if (*it == listenerId) {
                listeners_.erase(it);
                return true;
            }
        return false;
    }
    bool getStation(int32_t stationId, StationStatus& status, bool next) override
    {
        record("getStation " + std::to_string(stationId) + " " + (next ? "1" : "0"));
        // With `next` it answers the station after `stationId`: any id below 5 yields station 5,
        // and 5 or above fails. Without `next` only 5 itself succeeds. For example, (0, next)
        // gives 5 and (5, next) fails.
        if (next ? stationId >= 5 : stationId != 5)
            return false;
        // Resetting first leaves every field the script does not set at zero.
        status = StationStatus{};
        status.stationId = 5;
        status.state = STATE_READY;
        status.hostName[0] = 'h';
        status.plugStates[2] = 6;
        return true;
    }
    bool getEvent(uint32_t seq, ManagerEvent& event) override
    {
        record("getEvent " + std::to_string(seq));
        if (seq != 3)
            return false;
        event = ManagerEvent{};
        event.seq = 3;
        event.type = EVENT_STATION_READY;
        event.stationId = 5;
        // A byte count rather than a unit count: two char16_t units "ok" make 4 bytes.
        event.textBytes = 4;
        event.text[0] = u'o';
        event.text[1] = u'k';
        return true;
    }

    // Returns a copy taken under the lock, so a test can inspect it while other threads keep
    // recording.
    std::vector<std::string> calls()
    {
        std::lock_guard g(m_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard g(m_);
        calls_.clear();
    }
    // Counts only exact matches of the whole recorded string, arguments included.
    size_t count(const std::string& call)
    {
        std::lock_guard g(m_);
        size_t n = 0;
        for (auto& c : calls_)
            n += c == call;
        return n;
    }

private:
    void record(std::string call)
    {
        std::lock_guard g(m_);
        calls_.push_back(std::move(call));
    }
    static bool copy(std::u16string_view text, char16_t* buffer, uint32_t capacity)
    {
        // The text needs room for its terminating zero. The `capacity == 0` test comes first, so
        // `capacity - 1` cannot wrap around.
        if (!buffer || capacity == 0 || capacity - 1 < text.size())
            return false;
        // Copies two bytes per char16_t unit.
        std::memcpy(buffer, text.data(), text.size() * 2);
        buffer[text.size()] = 0;
        return true;
    }

    std::mutex m_;
    std::vector<std::string> calls_;     // under m_
    std::vector<uint32_t> listeners_;    // under m_
};

// A client on plain sockets: connect, send (with `handOver`, a descriptor
// passed along, when not -1), one reply or none, close. Answers the reply's
// bytes, or none when the server closed without one: an empty reply carries
// the sender's credentials, a hang-up does not.
inline std::optional<std::string> rawTransact(const std::string& socketPath, const std::string& request,
                                              int limitMs = 30000, int handOver = -1)
{
    // SEQPACKET keeps message boundaries, so one recvmsg takes one whole reply. SO_PASSCRED makes
    // each received message carry the sender's credentials, which is how an empty reply differs
    // from a hang-up.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `addr` is zeroed and at most size-1 bytes are copied, so the path stays terminated; a longer
    // path is cut short.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        ADD_FAILURE() << "connect " << socketPath << ": " << std::strerror(errno);
        return std::nullopt;
    }
    iovec out{const_cast<char*>(request.data()), request.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &out;
    msg.msg_iovlen = 1;
    // The SCM_RIGHTS message is attached only when a descriptor is handed over; otherwise the
    // message has no control data.
    if (handOver >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &handOver, sizeof handOver);
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A failed or
    // short send is reported, but the reply is still awaited.
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        ADD_FAILURE() << "send: " << std::strerror(errno);
    // POLLRDHUP also wakes the poll on a hang-up. A timeout or error (any result other than 1)
    // counts as a failure.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, limitMs) != 1) {
        ::close(fd);
        ADD_FAILURE() << "no answer within " << limitMs << " ms";
        return std::nullopt;
    }
    char buf[8192];
    iovec in{buf, sizeof buf};
    alignas(cmsghdr) char creds[CMSG_SPACE(sizeof(ucred))];
    msghdr back{};
    back.msg_iov = &in;
    back.msg_iovlen = 1;
    back.msg_control = creds;
    back.msg_controllen = sizeof creds;
    // MSG_TRUNC makes `n` the full packet length even when it exceeds `buf`. The min below keeps
    // the copy inside `buf`, so a 10000-byte reply returns its first 8192 bytes.
    ssize_t n = ::recvmsg(fd, &back, MSG_TRUNC);
    ::close(fd);
    // Zero bytes with no control data is a hang-up. Zero bytes with credentials is an empty reply
    // and comes back as an empty string.
    if (n < 0 || (n == 0 && back.msg_controllen == 0))
        return std::nullopt;
    return std::string(buf, static_cast<size_t>(std::min<ssize_t>(n, sizeof buf)));
}

// Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
inline std::string le32s(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Reverses le32s by building from byte 3 down to byte 0. The caller must ensure `at + 4` does not
// exceed the string's size.
inline uint32_t le32at(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

inline std::string u16bytes(std::u16string_view text)
{
    // The raw units in host byte order, two bytes each: u"ok" gives 4 bytes.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

} // namespace kss::test
