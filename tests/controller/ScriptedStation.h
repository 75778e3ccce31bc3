// A small scripted station for the controller's tests: a listening
// SOCK_SEQPACKET socket in $KSS_STATION_DIR, exactly like a simulated
// station, with byte-level control over what goes back. A background thread
// accepts connections (a new one replaces the old) and collects every
// 65-byte packet; the test takes them one by one (`next`) and answers as it
// likes, or lets the station answer the standard queries by itself
// (`setAutoAnswer`).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "records/StationMessage.h"
#include "platform/Paths.h"

namespace kss::test {

struct StationConfig {
    uint8_t model = 2;
    uint8_t versionMajor = 4;
    uint8_t versionMinor = 3;
    uint8_t plugCount = 2;
    std::array<uint8_t, 16> guid = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t plugStatus[3] = {1, 1, 1};   // answer to PlugStatus: 1 open, 2 key present, else fault
    std::string location;                // StationStore answer
    std::vector<uint8_t> passKey;        // StationStore answer (model 2)
};

// A message from the station or a key, unasked: origin 10.
inline StationMessage unasked(uint8_t address, uint8_t seq, uint8_t type, std::initializer_list<uint8_t> data = {})
{
    StationMessage m{};
    m.address = address;
    m.seq = seq;
    m.type = type;
    std::memset(m.data, 0xFF, sizeof m.data);
    size_t i = 0;
    for (uint8_t b : data)
        m.data[i++] = b;
    m.control = static_cast<uint8_t>(1 + data.size());
    return m;
}

inline std::string displayText(const StationMessage& m)
{
    if (m.type != MessageType::DisplayText)
        return {};
    return std::string(reinterpret_cast<const char*>(m.data), m.dataLength());
}

class ScriptedStation {
public:
    explicit ScriptedStation(StationConfig config = {}, std::string name = "vid_04d8&pid_a59c&sn_0001")
        : config_(std::move(config))
    {
        path_ = platform::stationDir() + "/" + name;
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (listener_ < 0 || path_.size() >= sizeof addr.sun_path)
            throw std::runtime_error("station socket");
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("station bind/listen");
        if (::pipe(wake_) != 0)
            throw std::runtime_error("station pipe");
        thread_ = std::thread([this] { run(); });
    }

    ~ScriptedStation()
    {
        stop_ = true;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        std::lock_guard g(m_);
        if (conn_ >= 0)
            ::close(conn_);
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        ::unlink(path_.c_str());
    }
    ScriptedStation(const ScriptedStation&) = delete;
    ScriptedStation& operator=(const ScriptedStation&) = delete;

    const std::string& path() const { return path_; }
    StationConfig& config() { return config_; }

    // Answer every packet with the standard answer as it arrives (packets
    // are still collected for `next` and `history`).
    void setAutoAnswer(bool on)
    {
        std::lock_guard g(m_);
        autoAnswer_ = on;
    }

    // The next packet of the current or a later connection, in order.
    std::optional<StationMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        if (!cv_.wait_for(g, limit, [&] { return !inbox_.empty(); }))
            return std::nullopt;
        StationMessage m = inbox_.front();
        inbox_.pop_front();
        return m;
    }

    // Take packets, answering each with the standard answer unless it is the
    // one wanted; that one is returned unanswered.
    std::optional<StationMessage> answerUntil(const std::function<bool(const StationMessage&)>& wanted,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto m = next(left);
            if (!m)
                return std::nullopt;
            if (wanted(*m))
                return m;
            answer(*m);
        }
    }

    // Answer the start-up queries until every plug has reported its status.
    bool answerStartup()
    {
        int statuses = 0;
        return answerUntil([&](const StationMessage& m) {
                   if (m.type == MessageType::PlugStatus && m.address != 0 && m.isPlain() &&
                       ++statuses == config_.plugCount) {
                       answer(m);
                       return true;
                   }
                   return false;
               })
            .has_value();
    }

    // The standard answer: an ACK with the reply payload of its query.
    StationMessage standardAnswer(const StationMessage& in) const
    {
        StationMessage a{};
        a.address = in.address;
        a.seq = in.seq;
        a.type = in.type;
        std::memset(a.data, 0xFF, sizeof a.data);
        std::vector<uint8_t> d;
        switch (in.type) {
        case MessageType::StationQuery:
            d = {config_.model, config_.versionMajor, config_.versionMinor, config_.plugCount};
            d.insert(d.end(), config_.guid.begin(), config_.guid.end());
            break;
        case MessageType::PlugQuery:
            d = {1, 1, 0};
            for (int i = 0; i < 16; ++i)
                d.push_back(static_cast<uint8_t>(0xA0 + in.address * 16 + i));
            break;
        case MessageType::PlugStatus:
            d = {config_.plugStatus[in.address >= 1 && in.address <= 3 ? in.address - 1 : 0]};
            break;
        case MessageType::StationStore:
            if (in.length() == 1) {
                d = {static_cast<uint8_t>(config_.location.size())};
                d.insert(d.end(), config_.location.begin(), config_.location.end());
                if (config_.model == 2)
                    d.insert(d.end(), config_.passKey.begin(), config_.passKey.end());
            } else {
                d.assign(in.data, in.data + in.dataLength());   // a store is answered with what it stored
            }
            break;
        default: break;
        }
        if (!d.empty())
            std::memcpy(a.data, d.data(), std::min(d.size(), sizeof a.data));
        a.control = static_cast<uint8_t>(CONTROL_ACK | (1 + std::min<size_t>(d.size(), 60)));
        return a;
    }

    bool answer(const StationMessage& in)
    {
        if (!in.isPlain())
            return true;   // answers are not answered
        return send(standardAnswer(in));
    }

    bool send(const StationMessage& m)
    {
        uint8_t transfer[TRANSFER_BYTES];
        toTransfer(m, transfer);
        return sendBytes(transfer, sizeof transfer);
    }

    bool sendBytes(const uint8_t* bytes, size_t count)
    {
        std::lock_guard g(m_);
        return conn_ >= 0 && ::send(conn_, bytes, count, MSG_NOSIGNAL) == static_cast<ssize_t>(count);
    }

    // End the current connection (the controller sees the station go). The
    // descriptor itself is closed by the station's thread when it sees the
    // end, so its number cannot be reused under that thread's feet.
    void closeConnection()
    {
        std::lock_guard g(m_);
        if (conn_ >= 0)
            ::shutdown(conn_, SHUT_RDWR);
    }

    int connections() const
    {
        std::lock_guard g(m_);
        return connections_;
    }
    bool waitForConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return connections_ >= count; });
    }
    // Every packet received so far, with the number of its connection.
    std::vector<std::pair<int, StationMessage>> history() const
    {
        std::lock_guard g(m_);
        return history_;
    }
    bool waitForHistory(const std::function<bool(const std::vector<std::pair<int, StationMessage>>&)>& ready,
                        std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return ready(history_); });
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard g(m_);
                fds[2].fd = conn_;
            }
            if (::poll(fds, 3, 100) <= 0)
                continue;
            if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t transfer[128];
                ssize_t n = ::recv(fds[2].fd, transfer, sizeof transfer, MSG_DONTWAIT);
                std::unique_lock g(m_);
                if (n <= 0) {
                    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        if (conn_ == fds[2].fd) {
                            ::close(conn_);
                            conn_ = -1;
                        }
                    }
                    continue;
                }
                StationMessage m{};
                if (!fromTransfer(transfer, static_cast<size_t>(n), m))
                    continue;
                history_.emplace_back(connections_, m);
                if (autoAnswer_) {
                    g.unlock();
                    answer(m);
                    g.lock();
                } else {
                    inbox_.push_back(m);
                }
                cv_.notify_all();
                continue;
            }
            // A new connection only once the current one has nothing more to
            // read: its last packets (sent before it closed) still count.
            if (fds[1].revents & POLLIN) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard g(m_);
                    if (conn_ >= 0)
                        ::close(conn_);
                    conn_ = c;
                    ++connections_;
                    cv_.notify_all();
                }
            }
        }
    }

    StationConfig config_;
    std::string path_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::condition_variable cv_;
    int conn_ = -1;                      // under m_
    int connections_ = 0;                // under m_
    bool autoAnswer_ = false;            // under m_
    std::deque<StationMessage> inbox_;   // under m_
    std::vector<std::pair<int, StationMessage>> history_;   // under m_
    std::thread thread_;
};

} // namespace kss::test
