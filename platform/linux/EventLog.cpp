// The event log on syslog, or on a file named by KSS_EVENT_LOG.
#include "platform/EventLog.h"

#include "platform/LogFile.h"

#include <syslog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

// openlog keeps the ident pointer, so the ident, the open and the close are
// taken together under this lock.
std::mutex gSyslogLock;

// Through the log file's own checks: the service runs as root, and a link
// or a FIFO at the name must not redirect or stall its error reports.
bool appendToFile(const char* path, std::string_view source, std::string_view text)
{
    std::string line;
    line.reserve(source.size() + text.size() + 3);
    line.append(source).append(": ").append(text).push_back('\n');
    return appendToLogFile(path, line);
}

} // namespace

bool reportErrorEvent(std::string_view source, std::string_view text)
{
    const char* file = std::getenv("KSS_EVENT_LOG");
    if (file && *file)
        return appendToFile(file, source, text);

    std::lock_guard g(gSyslogLock);
    const std::string ident(source);
    const std::string message(text);
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", message.c_str());
    ::closelog();
    return true;
}

} // namespace platform
