// Doubles at the controller's two outer seams: the manager (a recording
// ControllerHost) and the network behind the server link (a scripted
// ServerTransport that records each post and answers from a script).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/ControllerHost.h"
#include "server/HTTPSClient.h"

namespace kss::test {

struct RecordedEvent {
    int32_t stationId;
    uint32_t plug;
    uint32_t type;
    uint32_t code;
    std::u16string text;   // without the terminator
};

class RecordingHost : public ControllerHost {
public:
    void notify(int32_t stationId, uint32_t plug, uint32_t type, uint32_t code, uint32_t textBytes,
                const char16_t* text) override
    {
        RecordedEvent e{stationId, plug, type, code, {}};
        if (text && textBytes >= 2)
            e.text.assign(text, textBytes / 2 - 1);
        {
            std::lock_guard g(m_);
            events_.push_back(e);
            cv_.notify_all();
        }
        if (onEvent)
            onEvent(e);
    }
    void bindDevice(const uint8_t stationGuid[16], int32_t stationId) override
    {
        std::lock_guard g(m_);
        bindings_.push_back({std::vector<uint8_t>(stationGuid, stationGuid + 16), stationId});
        cv_.notify_all();
    }
    bool hostedByService() const override { return service; }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard g(m_);
        return events_;
    }
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> bindings() const
    {
        std::lock_guard g(m_);
        return bindings_;
    }
    // Waits for an event matching `match`; answers it.
    std::optional<RecordedEvent> waitForEvent(const std::function<bool(const RecordedEvent&)>& match,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        std::optional<RecordedEvent> found;
        cv_.wait_for(g, limit, [&] {
            for (const auto& e : events_)
                if (match(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool waitForBinding(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] { return !bindings_.empty(); });
    }

    bool service = false;   // set before the controller is made
    // Called on the thread that raised each event, as a manager's listener
    // might act on it at once; set before the controller is made.
    std::function<void(const RecordedEvent&)> onEvent;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> bindings_;
};

// What the scripted server answers to one post.
struct Reply {
    bool delivered = true;     // false: the post fails with `error`
    uint32_t error = 0;
    std::string text;
};

struct RecordedPost {
    std::string path;
    std::string body;
};

// Shared between the test and the transport the link owns.
class ServerScript {
public:
    Reply registerReply{true, 0, R"({"reg_state":"registered"})"};
    Reply postReply{true, 0, R"({"reg_state":"registered"})"};

    // Replies to the next posts of key messages, in order; then postReply.
    void queuePostReply(Reply r)
    {
        std::lock_guard g(m_);
        postReplies_.push_back(std::move(r));
    }
    // Change the replies while the link may be posting.
    void setRegisterReply(Reply r)
    {
        std::lock_guard g(m_);
        registerReply = std::move(r);
    }
    void setPostReply(Reply r)
    {
        std::lock_guard g(m_);
        postReply = std::move(r);
    }
    Reply take(const std::string& path, const std::string& body)
    {
        std::lock_guard g(m_);
        posts_.push_back({path, body});
        cv_.notify_all();
        if (path.find("register") != std::string::npos)
            return registerReply;
        if (!postReplies_.empty()) {
            Reply r = postReplies_.front();
            postReplies_.pop_front();
            return r;
        }
        return postReply;
    }
    std::vector<RecordedPost> posts() const
    {
        std::lock_guard g(m_);
        return posts_;
    }
    // Waits until a post's body contains `text`.
    bool waitForPost(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock g(m_);
        return cv_.wait_for(g, limit, [&] {
            for (const auto& p : posts_)
                if (p.body.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<RecordedPost> posts_;
    std::deque<Reply> postReplies_;
};

class ScriptedTransport : public ServerTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<ServerScript> script) : script_(std::move(script)) {}

    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) override
    {
        std::string body(link.requestBuffer(), link.requestLength());
        link.scrubPassKey();
        std::string narrowPath;
        for (const char16_t* p = path; p && *p; ++p)
            narrowPath.push_back(static_cast<char>(*p));
        Reply r = script_->take(narrowPath, body);
        if (!r.delivered) {
            errorCode = r.error;
            return false;
        }
        std::memcpy(link.receiveBuffer(), r.text.data(), r.text.size());
        link.setReceivedLength(static_cast<uint32_t>(r.text.size()));
        return true;
    }
    void closeHandles() override {}

private:
    std::shared_ptr<ServerScript> script_;
};

} // namespace kss::test
