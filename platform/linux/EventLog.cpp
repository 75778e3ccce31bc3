// The event log on syslog, or on a file named by KSS_EVENT_LOG.
#include "platform/EventLog.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace platform {

namespace {

// openlog keeps the ident pointer, so the ident, the open and the close are
// taken together under this lock.
std::mutex gSyslogLock;

bool appendToFile(const char* path, std::string_view source, std::string_view text)
{
    std::string line;
    line.reserve(source.size() + text.size() + 3);
    line.append(source).append(": ").append(text).push_back('\n');
    int fd = retryOnEintr([&] { return sys().open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
    if (fd < 0) {
        recordFailure("open", errno);
        return false;
    }
    // One write with O_APPEND: entries of several processes do not mix.
    ssize_t n = retryOnEintr([&] { return sys().write(fd, line.data(), line.size()); });
    int err = n < 0 ? errno : EIO;
    sys().close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        recordFailure("write", err);
        return false;
    }
    return true;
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
