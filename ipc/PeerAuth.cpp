// The one place that decides whether a pipe client may change the service.
#include "ipc/PeerAuth.h"

#include "config/Err.h"
#include "platform/Polkit.h"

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

void logRefusal(uint32_t, std::string_view line) { Log::write(0, line); }

} // namespace kss
