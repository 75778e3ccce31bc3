// Who may change the service through the request pipe. Reading is open to
// every local user; changing the server URL, a setting, or starting and
// stopping the manager is not: the service posts every station's pass key to
// the configured server, so whoever may set the URL may collect the keys.
#pragma once

#include "platform/Pipe.h"

#include <cstdint>
#include <string_view>

namespace kss {

// The polkit action a user needs to change the service.
constexpr const char* CONFIGURE_ACTION = "com.kavex.kssc.configure";

// May `peer` do `operation` (a name for the log)? Root may, and so may the
// uid this process runs as; anyone else only with the polkit authorization
// of CONFIGURE_ACTION for the peer process (no authority: no). A refusal
// writes one log line naming the uid and the operation.
bool peerMayChange(const platform::PeerCredentials& peer, const char* operation);

// Writes `line` to the log for a request of `uid` that was refused. Any
// thread.
void logRefusal(uint32_t uid, std::string_view line);

} // namespace kss
