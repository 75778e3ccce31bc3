// The one place that decides whether a pipe client may change the service.
#include "ipc/PeerAuth.h"

#include "config/Err.h"
#include "platform/Polkit.h"

namespace kss {

bool peerMayChange(const platform::PeerCredentials& peer, const char* operation)
{
    if (peer.uid == 0 || peer.uid == platform::currentUid())
        return true;
    platform::PolkitAnswer answer = platform::checkAuthorization(peer.pid, peer.uid, CONFIGURE_ACTION);
    if (answer == platform::PolkitAnswer::Authorized)
        return true;
    Err(0) << "KMSSMainSvr: refused " << operation << " for uid " << peer.uid << " (pid " << peer.pid
           << "; polkit: " << platform::polkitAnswerText(answer) << ")";
    return false;
}

} // namespace kss
