// The diagnostic log's file. The service runs as root and its default log
// lives in a shared temporary folder, while a message trace holds pass keys:
// the file is private to the user who writes it, and whatever another user
// put at its name (a link to some other file, a FIFO, a file of theirs) is
// refused rather than written to or waited on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The size at which a log file is started again: the full file becomes
// "<path>.1" (one older file is kept) and a new one begins, so that no
// stream of lines, however long, fills the disk.
constexpr uint64_t LOG_FILE_LIMIT = 10u << 20;
// LOG_FILE_LIMIT, unless KSS_LOG_LIMIT_BYTES holds a positive decimal
// number; only tests set it, to reach the limit in a few lines.
uint64_t logFileLimit();

// Appends `text` to the file at `path` in one write, creating the file with
// mode 0600. Never follows a symbolic link, never waits (on a FIFO, a
// device), and writes only into a regular file owned by the user the
// program runs as. False with the last error set and `why` (when given) a
// short reason for a log or console line: "it is a directory", "it is a
// symbolic link", "it belongs to user 1000", "Permission denied"...
// A file that has reached logFileLimit() is renamed to "<path>.1" first,
// replacing an older one of the same user; when something else is at that
// name (a link, another user's file), it is left alone and the file is
// emptied instead, so the log stays bounded either way.
bool appendToLogFile(const std::string& path, std::string_view text, std::string* why = nullptr);

// Writes `data` into a new file at `path`, mode 0600, which must not exist
// yet: whatever is at the name (a file, a link someone put there) makes it
// fail rather than be written through. Nothing is left at `path` on failure.
// False with the last error set and `why` (when given) a short reason.
bool writeNewPrivateFile(const std::string& path, std::string_view data, std::string* why = nullptr);

} // namespace platform
