// Asking the polkit authority whether a local process may do something.
// Used where one process acts for another: the pipe server for a client
// that wants to change the service, and the service control routines for
// the user who wants to start or stop it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class PolkitAnswer {
    Authorized,
    NotAuthorized,     // the authority answered no (or would need interaction)
    NoAuthority,       // no system bus, no authority, or no answer in time
};

// Whether the process `pid` of user `uid` holds `actionId`, without user
// interaction. `details` go to the authority as the check's details (for
// example {"unit", "KSSController.service"}, {"verb", "start"}). The system
// bus is the standard one, so DBUS_SYSTEM_BUS_ADDRESS may point it at a
// private bus. Never waits more than about a second; never throws.
PolkitAnswer checkAuthorization(uint32_t pid, uint32_t uid, const std::string& actionId,
                                const std::vector<std::pair<std::string, std::string>>& details = {});

// The text for a log line: "authorized", "not authorized", "no authority".
const char* polkitAnswerText(PolkitAnswer answer);

} // namespace platform
