// The one place that decides whether a pipe client may change the service.
#include "ipc/PeerAuth.h"

#include "config/Err.h"
#include "platform/Clock.h"
#include "platform/Polkit.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace kss {

bool peerMayChange(const platform::PeerCredentials& peer, const char* operation)
{
    if (peer.uid == 0 || peer.uid == platform::currentUid())
        return true;
    platform::PolkitAnswer answer = platform::checkAuthorization(peer.pid, peer.uid, CONFIGURE_ACTION);
    if (answer == platform::PolkitAnswer::Authorized)
        return true;
    logRefusal(peer.uid, "KMSSMainSvr: refused " + std::string(operation) + " for uid " + std::to_string(peer.uid) +
                             " (pid " + std::to_string(peer.pid) + "; polkit: " + platform::polkitAnswerText(answer) +
                             ")");
    return false;
}

RefusalLog::RefusalLog(uint64_t windowMs, std::function<uint64_t()> now, uint32_t linesPerWindow,
                       size_t uidsCounted)
    : windowMs_(windowMs), now_(std::move(now)), linesPerWindow_(linesPerWindow),
      uidsCounted_(uidsCounted > 0 ? uidsCounted : 1)
{
}

std::string RefusalLog::suppressedLine(uint32_t uid, uint64_t count)
{
    return "KMSSMainSvr: " + std::to_string(count) + " more refused requests of uid " + std::to_string(uid) +
           " were not logged";
}

std::vector<std::string> RefusalLog::admit(uint32_t uid, std::string_view line)
{
    std::vector<std::string> out;
    const uint64_t now = now_();
    std::lock_guard g(lock_);
    ++uses_;
    auto found = counts_.find(uid);
    if (found == counts_.end()) {
        if (counts_.size() >= uidsCounted_) {
            // The uid least recently refused makes room; what it had left
            // out is said now, since it will not be said later.
            auto oldest = counts_.begin();
            for (auto i = counts_.begin(); i != counts_.end(); ++i)
                if (i->second.lastSeen < oldest->second.lastSeen)
                    oldest = i;
            if (oldest->second.suppressed > 0)
                out.push_back(suppressedLine(oldest->first, oldest->second.suppressed));
            counts_.erase(oldest);
        }
        found = counts_.emplace(uid, Counts{now, 0, 0, 0}).first;
    }
    Counts& c = found->second;
    c.lastSeen = uses_;
    if (now - c.windowStart >= windowMs_) {
        if (c.suppressed > 0)
            out.push_back(suppressedLine(uid, c.suppressed));
        c = Counts{now, 0, 0, uses_};
    }
    if (c.written < linesPerWindow_) {
        ++c.written;
        out.emplace_back(line);
    } else {
        ++c.suppressed;
    }
    return out;
}

void logRefusal(uint32_t uid, std::string_view line)
{
    // The window as the layer waits it: a minute, divided by KSS_TIME_SCALE.
    static RefusalLog refusals(
        std::max<uint64_t>(1, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        platform::scaledDelay(REFUSAL_WINDOW_MS))
                                                        .count())),
        [] { return platform::tickCountMs(); });
    // Written outside the table's lock: a line waits for the log's lock.
    for (const std::string& text : refusals.admit(uid, line))
        Log::write(0, text);
}

} // namespace kss
