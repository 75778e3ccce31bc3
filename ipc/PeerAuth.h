// Who may change the service through the request pipe. Reading is open to
// every local user; changing the server URL, a setting, or starting and
// stopping the manager is not: the service posts every station's pass key to
// the configured server, so whoever may set the URL may collect the keys.
#pragma once

#include "platform/Pipe.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kss {

// The polkit action a user needs to change the service.
constexpr const char* CONFIGURE_ACTION = "com.kavex.kssc.configure";

// May `peer` do `operation` (a name for the log)? Root may, and so may the
// uid this process runs as; anyone else only with the polkit authorization
// of CONFIGURE_ACTION for the peer process (no authority: no). A refusal
// writes one log line naming the uid and the operation.
bool peerMayChange(const platform::PeerCredentials& peer, const char* operation);

// How many lines about refused requests one uid may write in a window, the
// window, and how many uids are counted at a time: a user who sends refused
// requests without end cannot fill the log, nor hide another user's lines.
constexpr uint32_t REFUSAL_LINES_PER_WINDOW = 5;
constexpr uint64_t REFUSAL_WINDOW_MS = 60'000;
constexpr size_t REFUSAL_UIDS_COUNTED = 256;

// Writes `line` to the log for a request of `uid` that was refused, within
// the bounds above (the window on the layer's clock, so KSS_TIME_SCALE
// shortens it); what was left out is counted in one line written when the
// uid may write again. Any thread.
void logRefusal(uint32_t uid, std::string_view line);

// The bookkeeping behind logRefusal, on a clock of its own for tests.
class RefusalLog {
public:
    // `now` answers monotonic milliseconds.
    RefusalLog(uint64_t windowMs, std::function<uint64_t()> now, uint32_t linesPerWindow = REFUSAL_LINES_PER_WINDOW,
               size_t uidsCounted = REFUSAL_UIDS_COUNTED);

    // The lines to write for one refused request of `uid`, in order: none
    // while the uid is over its bound; else `line`, after the count of what
    // was left out in the uid's last window, and after the count of a uid
    // that was put out of the full table to make room. Any thread.
    std::vector<std::string> admit(uint32_t uid, std::string_view line);

    // "KMSSMainSvr: <n> more refused requests of uid <uid> were not logged"
    static std::string suppressedLine(uint32_t uid, uint64_t count);

private:
    struct Counts {
        uint64_t windowStart;   // when the uid's current window began
        uint32_t written;       // lines written in it
        uint64_t suppressed;    // lines left out of it
        uint64_t lastSeen;      // order of use, for putting out the oldest
    };

    const uint64_t windowMs_;
    const std::function<uint64_t()> now_;
    const uint32_t linesPerWindow_;
    const size_t uidsCounted_;
    std::mutex lock_;                                 // the two below
    std::unordered_map<uint32_t, Counts> counts_;   // at most uidsCounted_ entries
    uint64_t uses_ = 0;                               // admit calls so far
};

} // namespace kss
