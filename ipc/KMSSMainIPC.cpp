// The pipe endpoint: its service thread and loop.
#include "ipc/KMSSMainIPC.h"

#include "config/Err.h"
#include "platform/WinError.h"

#include "platform/Clock.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace kss {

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
    }
    wake();
}

std::u16string KMSSMainIPC::pipeName() const
{
    std::lock_guard g(nameLock_);
    return pipeName_;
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

    // Connections whose request has not come yet, each with its limit.
    struct Pending {
        platform::PipeConnection connection;
        Clock::time_point deadline;
    };
    std::vector<Pending> pending;
    std::map<uint32_t, size_t> perUid;   // open connections per user
    std::vector<platform::Waitable*> objects;
    std::vector<platform::Waitable*> endpoints;
    std::vector<uint8_t> ready;
    const auto requestLimit = std::chrono::milliseconds(platform::PIPE_DEFAULT_TIMEOUT_MS);

    // The loop's own time-out runs every `timeoutFor` (scaled) milliseconds
    // while it is 1 or more, whatever else wakes the loop meanwhile.
    int32_t timeoutFor = 0;
    Clock::time_point timeoutAt = Clock::time_point::max();
    Clock::time_point backOffUntil{};

    auto drop = [&](size_t i) {
        auto it = perUid.find(pending[i].connection.peer().uid);
        if (it != perUid.end() && --it->second == 0)
            perUid.erase(it);
        pending[i].connection.close();
    };

    while (!stopRequested_) {
        // Step 2: replace a pipe whose name changed; make one when none.
        std::u16string name = pipeName();
        if (pipe.valid() && name != madeFor)
            pipe.close();
        if (!pipe.valid() && !name.empty() && createPipe(pipe))
            madeFor = name;

        Clock::time_point now = Clock::now();
        const int32_t t = waitTimeout_.load();
        if (t != timeoutFor) {
            timeoutFor = t;
            timeoutAt = t < 1 ? Clock::time_point::max()
                              : now + std::chrono::duration_cast<Clock::duration>(
                                          platform::scaledDelay(static_cast<uint64_t>(t)));
        }
        if (t >= 1 && now >= timeoutAt) {
            timeoutAt = now + std::chrono::duration_cast<Clock::duration>(platform::scaledDelay(static_cast<uint64_t>(t)));
            onTimeout();
            continue;
        }

        // What to wait for: work, a new connection, a request, an endpoint.
        Clock::time_point next = std::min(timeoutAt, onTurn(now));
        objects.clear();
        objects.push_back(&wakeEvent_);
        const bool listening = pipe.valid() && now >= backOffUntil;
        if (listening)
            objects.push_back(&pipe);
        else if (pipe.valid())
            next = std::min(next, backOffUntil);
        const size_t firstPending = objects.size();
        for (auto& p : pending) {
            objects.push_back(&p.connection);
            next = std::min(next, p.deadline);
        }
        const size_t firstEndpoint = objects.size();
        endpoints.clear();
        collectEndpoints(endpoints);
        objects.insert(objects.end(), endpoints.begin(), endpoints.end());

        uint32_t limit = platform::INFINITE;
        if (wakePending_)
            limit = 0;
        else if (next != Clock::time_point::max())
            limit = next <= now ? 0
                                : static_cast<uint32_t>(std::min<int64_t>(
                                      std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 1 << 30));
        if (!platform::waitForPipes(objects, limit, ready)) {
            WinErr(0) << "KMSSMainIPC::serviceFunc[263] Unexpected error waiting for event";
            stopRequested_ = true;
            break;
        }
        now = Clock::now();

        if (ready[0] != 0 || wakePending_) {
            if (stopRequested_)
                break;
            wakePending_ = false;
            onWake();
        }

        // Requests that came, and connections out of time or gone.
        for (size_t i = 0; i < pending.size(); ++i) {
            Pending& p = pending[i];
            if (ready[firstPending + i] != 0) {
                size_t got = 0;
                platform::PipeConnection handedOver;
                if (p.connection.tryReadMessage(buffer_, capacity_, got, &handedOver)) {
                    processRequest(p.connection, buffer_, static_cast<uint32_t>(got), capacity_,
                                   handedOver.valid() ? &handedOver : nullptr);
                    drop(i);
                    continue;
                }
                // Too long, gone or failed: closed without a reply.
                if (platform::getLastError() != platform::ERROR_IO_PENDING) {
                    drop(i);
                    continue;
                }
            }
            if (now >= p.deadline)
                drop(i);   // silent for too long: others must not wait for it
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const Pending& p) { return !p.connection.valid(); }),
                      pending.end());

        for (size_t j = 0; j < endpoints.size(); ++j)
            if (ready[firstEndpoint + j] != 0)
                onEndpoint(j, ready[firstEndpoint + j]);

        // New connections: all that wait, a bounded number per turn so the
        // requests already here are not starved.
        if (listening && ready[1] != 0) {
            for (int k = 0; k < 64; ++k) {
                platform::PipeConnection c;
                if (!pipe.accept(c)) {
                    // Out of descriptors, say: the connection stays queued
                    // and the pipe readable, so leave it out of the wait
                    // for a moment instead of spinning on it.
                    if (platform::getLastError() != platform::ERROR_IO_PENDING)
                        backOffUntil = now + std::chrono::milliseconds(100);
                    break;
                }
                const uint32_t uid = c.peer().uid;
                size_t& mine = perUid[uid];
                // Root and this process's own user are trusted with more.
                const bool trusted = uid == 0 || uid == platform::currentUid();
                if (pending.size() >= MAX_CONNECTIONS || (!trusted && mine >= MAX_CONNECTIONS_PER_UID)) {
                    if (mine == 0)
                        perUid.erase(uid);
                    onConnectionRefused(c.peer());
                    continue;   // closed unread
                }
                ++mine;
                pending.push_back(Pending{std::move(c), now + requestLimit});
            }
        }
    }
    onStopping();
    // Step 6: the pipe and its connections go with the thread.
    for (size_t i = 0; i < pending.size(); ++i)
        drop(i);
    pipe.close();
}

} // namespace kss
