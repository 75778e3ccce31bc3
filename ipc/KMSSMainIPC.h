// The named-pipe endpoint both ends of the desktop-service link are built
// on: one service thread, a wake event for work handed to it from other
// threads, and a wait time-out. The thread serves every connection of its
// pipe at once without waiting on any of them: a client that is slow, idle
// or gone costs the others nothing, and connections are bounded per user
// and in all. A derived class adds endpoints of its own to the same wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Pipe.h"

namespace kss {

// The request pipe of the link.
constexpr const char16_t* SERVER_PIPE_NAME = u"\\\\.\\pipe\\KSSService_Server";

class KMSSMainIPC {
public:
    using Clock = std::chrono::steady_clock;

    // Connections that may wait for their request at once, per user (root
    // and this process's own user excepted) and in all; more are closed at
    // once.
    static constexpr size_t MAX_CONNECTIONS_PER_UID = 16;
    static constexpr size_t MAX_CONNECTIONS = 256;

    virtual ~KMSSMainIPC();
    KMSSMainIPC(const KMSSMainIPC&) = delete;
    KMSSMainIPC& operator=(const KMSSMainIPC&) = delete;

    // Starts the service thread; does nothing when it runs.
    void start();
    // Stops the service thread and waits for it; does nothing when none
    // runs. Called on the service thread itself (a request that stops the
    // manager), it only asks the loop to end; the next stop or the
    // destructor waits for it.
    void stop();
    // A null name clears the pipe; a changed one makes the thread replace
    // its pipe at its next turn.
    void setPipeName(const char16_t* name);
    std::u16string pipeName() const;

    // True while the service thread exists (between start and stop).
    bool running() const;

protected:
    // `buffer` of `capacity` bytes is the derived class's receive buffer.
    // `timeoutMs` below 1 waits without limit.
    KMSSMainIPC(uint8_t* buffer, uint32_t capacity, int32_t timeoutMs);

    // Makes the listener for the current pipe name and lets everyone
    // connect. False with nothing made for an empty name or on failure.
    bool createPipe(platform::PipeListener& pipe);

    virtual void serviceFunc();
    virtual void onWake() {}
    virtual void onTimeout() {}
    // Called on the service thread as its loop ends on a stop.
    virtual void onStopping() {}
    // Serves one request read whole from `pipe`; writes its reply (if any)
    // to `pipe` itself, without waiting. `handedOver` is the connection end
    // the client sent with its request, if any: taken or left to close.
    virtual void processRequest(platform::PipeConnection& pipe, const uint8_t* data, uint32_t length,
                                uint32_t capacity, platform::PipeConnection* handedOver) = 0;
    // A connection closed unread because its user (or everyone) has as many
    // open as allowed.
    virtual void onConnectionRefused(const platform::PeerCredentials&) {}

    // Endpoints of the derived class waited on beside the pipe, on the
    // service thread: listed before each wait, told what each showed after
    // it (by its index in that list). `onTurn` runs every turn before the
    // wait and answers when the loop must wake at the latest for the
    // derived class's own deadlines (Clock::time_point::max() for none).
    virtual void collectEndpoints(std::vector<platform::Waitable*>&) {}
    virtual void onEndpoint(size_t, uint8_t /*readiness*/) {}
    virtual Clock::time_point onTurn(Clock::time_point) { return Clock::time_point::max(); }

    // Sets wake pending and signals the wake event, when it exists.
    void wake();

    // Link state of the client, wait time-out of the loop; any thread.
    std::atomic<int32_t> waitTimeout_;

private:
    uint8_t* const buffer_;                 // written once; service thread only
    const uint32_t capacity_;               // written once

    mutable std::mutex nameLock_;           // guards pipeName_
    std::u16string pipeName_;               // under nameLock_

    // Made once and kept for the endpoint's life, so a thread handing work
    // over never meets it half gone; start clears it.
    platform::Event wakeEvent_{false};      // auto reset; any thread sets it
    mutable std::mutex controlLock_;        // serialises start and stop; guards thread_
    std::thread thread_;                    // under controlLock_
    std::atomic<std::thread::id> threadId_{};   // the service thread's id while it runs
    // Set by the service thread as it ends, cleared by start: a thread
    // that was made but has not yet stored its id still counts as running.
    std::atomic<bool> ended_{true};
    std::atomic<bool> stopRequested_{false};    // set by stop, read by the service thread
    std::atomic<bool> wakePending_{false};      // set before the event; cleared by the service thread
};

} // namespace kss
