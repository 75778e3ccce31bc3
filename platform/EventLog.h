// The event log: error reports for the administrator, kept by the system
// apart from the program's own diagnostic log.
#pragma once

#include <string_view>

namespace platform {

// Records one error entry: `text` under the name of `source`. Goes to syslog
// (journald) at error priority; when KSS_EVENT_LOG is set, the entry is
// appended to that file as "<source>: <text>" instead, so tests keep the
// machine's log clean. False with the last error set when the entry could
// not be written.
bool reportErrorEvent(std::string_view source, std::string_view text);

} // namespace platform
