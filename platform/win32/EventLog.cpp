// The event log through ReportEvent, or a file named by KSS_EVENT_LOG.
#include "platform/EventLog.h"

#include "platform/LogFile.h"
#include "platform/win32/Win32.h"

#include <string>

namespace platform {

// When KSS_EVENT_LOG names a file, the event log is never touched. The line "source: text\n" is
// appended there instead, so source "kss" and text "x" give "kss: x\n". Otherwise the source is
// registered for this one call and reports a single error string.
bool reportErrorEvent(std::string_view source, std::string_view text)
{
    const std::string file = win32::environment("KSS_EVENT_LOG");
    if (!file.empty()) {
        std::string line;
        line.reserve(source.size() + text.size() + 3);
        line.append(source).append(": ").append(text).push_back('\n');
        return appendToLogFile(file, line);
    }
    const std::wstring name = win32::wideFromUtf8(std::string(source));
    HANDLE log = RegisterEventSourceW(nullptr, name.c_str());
    if (!log) {
        win32::recordFailure("RegisterEventSource");
        return false;
    }
    const std::wstring message = win32::wideFromUtf8(std::string(text));
    const wchar_t* strings[] = {message.c_str()};
    const BOOL ok = ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    // Saved before DeregisterEventSource can change the thread's last error.
    const uint32_t error = ok ? 0 : GetLastError();
    DeregisterEventSource(log);
    if (!ok) {
        win32::recordFailure("ReportEvent", error);
        return false;
    }
    return true;
}

} // namespace platform
