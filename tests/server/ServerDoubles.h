// Doubles at the server link's two seams: a controller that records what the
// link reports, and a transport that records each post and answers from a
// script (or holds a post until the test lets it go).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Err.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "server/HTTPSClient.h"

namespace kss::test {

// Waits for a condition that another thread brings about; the limit is
// generous so that only a fault, never a slow machine, reaches it.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RecordingController final : public ControllerLink {
public:
    void setRegState(uint32_t regState, uint32_t error) override
    {
        add("setRegState(" + std::to_string(regState) + "," + std::to_string(error) + ")");
    }
    void setPlugState(uint32_t plug, uint32_t state) override
    {
        add("setPlugState(" + std::to_string(plug) + "," + std::to_string(state) + ")");
    }
    // Answers whether the location differs from the one held, as the
    // controller does.
    bool setLocation(const char* text) override
    {
        std::lock_guard g(mutex_);
        calls_.push_back(std::string("setLocation(") + text + ")");
        const bool changed = location_ != text;
        location_ = text;
        return changed;
    }
    void sendStationStore() override { add("sendStationStore"); }
    void showText(const char* text) override { add(std::string("showText(") + text + ")"); }
    void signalServerMessages() override { add("signalServerMessages"); }

    void holdLocation(const std::string& location)
    {
        std::lock_guard g(mutex_);
        location_ = location;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard g(mutex_);
        return calls_;
    }
    size_t count(const std::string& call)
    {
        std::lock_guard g(mutex_);
        return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    bool waitFor(const std::string& call, size_t times = 1)
    {
        return pollUntil([&] { return count(call) >= times; });
    }
    void clear()
    {
        std::lock_guard g(mutex_);
        calls_.clear();
    }

private:
    void add(std::string call)
    {
        std::lock_guard g(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string location_;
};

// What one post looked like to the network.
struct PostRecord {
    std::string path;
    std::string body;          // as handed over, pass-key prefix included
    int32_t postedCount = 0;   // the link's count while the post was out
};

// What the transport answers to one post.
struct ScriptedReply {
    bool ok = true;
    std::string reply;         // when ok
    uint32_t errorCode = 0;    // when not ok
};

// Shared between the test and the transport the link owns, so the test can
// look at it whatever the link's lifetime.
class TransportScript {
public:
    void answer(ScriptedReply r)
    {
        std::lock_guard g(mutex_);
        replies_.push_back(std::move(r));
    }
    void answer(const std::string& reply) { answer(ScriptedReply{true, reply, 0}); }
    void fail(uint32_t errorCode) { answer(ScriptedReply{false, {}, errorCode}); }
    // The next post waits, once its body is recorded, until release() or
    // closeHandles(); then, like the real transport once the reply headers
    // are in, it fails if the link is exiting.
    void holdNextPost()
    {
        std::lock_guard g(mutex_);
        holdNext_ = true;
    }
    bool waitUntilHeld()
    {
        return pollUntil([&] {
            std::lock_guard g(mutex_);
            return held_;
        });
    }
    void release()
    {
        std::lock_guard g(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<PostRecord> posts()
    {
        std::lock_guard g(mutex_);
        return posts_;
    }
    size_t postCount()
    {
        std::lock_guard g(mutex_);
        return posts_.size();
    }
    bool waitForPosts(size_t n)
    {
        return pollUntil([&] { return postCount() >= n; });
    }
    int closeCount()
    {
        std::lock_guard g(mutex_);
        return closes_;
    }

    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode)
    {
        PostRecord record;
        record.path = platform::narrow(path);
        record.body.assign(link.requestBuffer(), link.requestLength());
        // Before taking the script's lock: a hard reset calls closeHandles
        // while holding the link's.
        record.postedCount = link.postedCount();
        std::unique_lock g(mutex_);
        posts_.push_back(record);
        const int closesBefore = closes_;
        if (holdNext_) {
            holdNext_ = false;
            held_ = true;
            released_ = false;
            cv_.wait(g, [&] { return released_ || closes_ != closesBefore; });
            held_ = false;
        }
        link.scrubPassKey();
        if (closes_ != closesBefore) {
            errorCode = platform::ERROR_WINHTTP_OPERATION_CANCELLED;
            return false;
        }
        if (link.exiting()) {
            Err(link.stationId()) << "HTTPSClient::post: aborting response due to exit";
            errorCode = 0;
            return false;
        }
        ScriptedReply r{true, "{\"reg_state\":\"ok\"}", 0};
        if (!replies_.empty()) {
            r = replies_.front();
            replies_.pop_front();
        }
        if (!r.ok) {
            errorCode = r.errorCode;
            return false;
        }
        std::memcpy(link.receiveBuffer(), r.reply.data(), r.reply.size());
        link.setReceivedLength(static_cast<uint32_t>(r.reply.size()));
        return true;
    }
    void closeHandles()
    {
        std::lock_guard g(mutex_);
        ++closes_;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ScriptedReply> replies_;
    std::vector<PostRecord> posts_;
    bool holdNext_ = false;
    bool held_ = false;
    bool released_ = false;
    int closes_ = 0;
};

class ScriptedTransport final : public ServerTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<TransportScript> script) : script_(std::move(script)) {}
    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) override
    {
        return script_->post(link, path, errorCode);
    }
    void closeHandles() override { script_->closeHandles(); }

private:
    std::shared_ptr<TransportScript> script_;
};

// Number of message entries in a kssp body.
inline size_t entryCount(const std::string& body)
{
    size_t n = 0;
    for (size_t at = body.find("{\"address\""); at != std::string::npos; at = body.find("{\"address\"", at + 1))
        ++n;
    return n;
}

} // namespace kss::test
