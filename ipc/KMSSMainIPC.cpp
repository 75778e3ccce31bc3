// The pipe endpoint: its service thread and loop.
#include "ipc/KMSSMainIPC.h"

#include "config/Err.h"
#include "platform/WinError.h"

#include <cstdio>
#include <system_error>

namespace kss {

std::u16string clientPipeName(uint32_t window)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%xd", window);
    std::u16string name = u"\\\\.\\pipe\\KSSService_Client";
    for (const char* p = hex; *p; ++p)
        name.push_back(static_cast<char16_t>(*p));
    return name;
}

KMSSMainIPC::KMSSMainIPC(uint8_t* buffer, uint32_t capacity, int32_t timeoutMs)
    : waitTimeout_(timeoutMs), buffer_(buffer), capacity_(capacity)
{
}

KMSSMainIPC::~KMSSMainIPC() { stop(); }

void KMSSMainIPC::start()
{
    // Asked on the service thread itself (a request that starts the
    // manager): it runs, so there is nothing to do, and waiting for the
    // lock a stop may hold could only deadlock.
    if (std::this_thread::get_id() == threadId_.load())
        return;
    std::lock_guard g(controlLock_);
    if (thread_.joinable()) {
        if (!ended_.load())
            return;
        thread_.join();   // ended on its own: a stop from its own thread, or a wait error
    }
    stopRequested_ = false;
    ended_ = false;
    if (!wakeEvent_.valid() || !wakeEvent_.reset()) {
        WinErr(0) << "KMSSMainIPC::start[84] Error creating stop event";
        return;
    }
    try {
        thread_ = std::thread([this] {
            threadId_ = std::this_thread::get_id();
            serviceFunc();
            threadId_ = std::thread::id{};
            ended_ = true;
        });
    } catch (const std::system_error& e) {
        ended_ = true;
        platform::setLastError(platform::winErrorFromErrno(e.code().value()));
        WinErr(0) << "KMSSMainIPC::start[95] Unable to create IPC service thread";
    }
}

void KMSSMainIPC::stop()
{
    std::unique_lock g(controlLock_, std::defer_lock);
    // The service thread stopping itself (a request that stops the manager)
    // cannot wait for itself: it only asks its loop to end.
    if (std::this_thread::get_id() == threadId_.load()) {
        stopRequested_ = true;
        wakeEvent_.set();
        return;
    }
    g.lock();
    if (!thread_.joinable())
        return;
    stopRequested_ = true;
    wakeEvent_.set();
    thread_.join();
    stopRequested_ = false;
}

bool KMSSMainIPC::running() const
{
    std::lock_guard g(controlLock_);
    return thread_.joinable() && !ended_.load();
}

void KMSSMainIPC::setPipeName(const char16_t* name)
{
    {
        std::lock_guard g(nameLock_);
        std::u16string next = name ? std::u16string(name) : std::u16string();
        if (next == pipeName_)
            return;
        pipeName_ = std::move(next);
        std::lock_guard s(pipeStateLock_);
        pipeTriedFor_.clear();   // nothing done yet about the new name
        pipeListening_ = false;
    }
    wake();
}

std::u16string KMSSMainIPC::pipeName() const
{
    std::lock_guard g(nameLock_);
    return pipeName_;
}

bool KMSSMainIPC::waitForPipe(uint32_t limitMs)
{
    const std::u16string name = pipeName();
    if (name.empty() || !running() || std::this_thread::get_id() == threadId_.load())
        return false;
    std::unique_lock l(pipeStateLock_);
    pipeStateChanged_.wait_for(l, std::chrono::milliseconds(limitMs), [&] { return pipeTriedFor_ == name; });
    return pipeTriedFor_ == name && pipeListening_;
}

void KMSSMainIPC::wake()
{
    wakePending_ = true;
    wakeEvent_.set();
}

bool KMSSMainIPC::createPipe(platform::PipeListener& pipe)
{
    pipe.close();
    std::u16string name = pipeName();
    if (name.empty())
        return false;
    if (!pipe.create(name, 0600)) {
        WinErr(0) << "KMSSMainIPC::createPipe[121] Unable to create named service pipe";
        return false;
    }
    // Everyone may connect; what a peer may do is decided per request.
    if (!pipe.grantEveryoneAccess()) {
        WinErr(0) << "KMSSMainIPC::createPipe[127] SetSecurityInfo: unable to set security descriptors on service pipe";
        pipe.close();
        return false;
    }
    return true;
}

void KMSSMainIPC::serviceFunc()
{
    platform::PipeListener pipe;
    std::u16string madeFor;   // the name the current pipe was made for
    platform::PipeConnection connection;

    while (!stopRequested_) {
        // Step 2: replace a pipe whose name changed; make one when none.
        std::u16string name = pipeName();
        if (pipe.valid() && name != madeFor)
            pipe.close();
        if (!pipe.valid() && !name.empty()) {
            if (createPipe(pipe))
                madeFor = name;
            std::lock_guard s(pipeStateLock_);
            pipeTriedFor_ = name;
            pipeListening_ = pipe.valid();
            pipeStateChanged_.notify_all();
        }

        // Step 3: a connection waiting is served at once, one at a time.
        bool backOff = false;
        if (pipe.valid()) {
            if (pipe.accept(connection)) {
                size_t got = 0;
                if (connection.readMessage(buffer_, capacity_, got, platform::PIPE_DEFAULT_TIMEOUT_MS))
                    processRequest(connection, buffer_, static_cast<uint32_t>(got), capacity_);
                connection.close();
                continue;
            }
            // Out of descriptors, say: the connection stays queued and the
            // pipe readable, so leave it out of one short wait instead of
            // spinning on it.
            backOff = platform::getLastError() != platform::ERROR_IO_PENDING;
        }

        // Step 4: wait for work, a connection or the time-out.
        uint32_t r;
        if (wakePending_) {
            r = platform::WAIT_OBJECT_0;
        } else {
            platform::Waitable* objects[] = {&wakeEvent_, &pipe};
            int32_t t = waitTimeout_.load();
            uint32_t limit = t < 1 ? platform::INFINITE : static_cast<uint32_t>(t);
            if (backOff)
                limit = 100;
            size_t count = pipe.valid() && !backOff ? 2 : 1;
            r = platform::waitForMultipleObjects({objects, count}, limit);
            if (backOff && r == platform::WAIT_TIMEOUT && (t < 1 || static_cast<uint32_t>(t) > limit))
                continue;   // the back-off, not the loop's own time-out
        }
        if (r == platform::WAIT_OBJECT_0) {
            if (stopRequested_)
                break;
            wakePending_ = false;
            onWake();
        } else if (r == platform::WAIT_OBJECT_0 + 1) {
            // A connection waits: taken at the top of the loop.
        } else if (r == platform::WAIT_TIMEOUT) {
            onTimeout();
        } else {
            WinErr(0) << "KMSSMainIPC::serviceFunc[263] Unexpected error waiting for event";
            stopRequested_ = true;
        }
    }
    onStopping();
    // Step 6: the pipe goes with the thread.
    pipe.close();
}

} // namespace kss
