// Err, WinErr and the process-wide diagnostic log.
#include "config/Err.h"

#include "platform/LogFile.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kss {

namespace {

struct LogState {
    std::recursive_mutex lock;        // the log lock: path, echo and every line
    std::u16string path;              // under the lock
    std::string fileProblem;          // under the lock: why the last line missed the file
    bool echo = false;                // under the lock
    std::atomic<uint32_t> level{0};   // set once at start-up; read without the lock
};

LogState& state()
{
    static LogState* s = new LogState;   // never destroyed: lines may be written during exit
    return *s;
}

} // namespace

Err::Err(int32_t stationId) : stationId_(stationId), code_(0) {}

Err::Err(uint32_t code, int32_t stationId)
    : stationId_(stationId), code_(code == 0xFFFFFFFFu ? platform::getLastError() : code) {}

Err::Err(LastError, int32_t stationId) : stationId_(stationId), code_(platform::getLastError()) {}

// A copy takes the line over from its source, so that one of the two writes
// it: `throw Err(...) << "text"` copies the exception object from the
// temporary (operator<< answers an lvalue), and so does `throw e;` in a
// handler. Every Err is made non-const, so the source may be marked.
Err::Err(const Err& other)
    : text_(other.text_), stationId_(other.stationId_), code_(other.code_), written_(other.written_)
{
    const_cast<Err&>(other).written_ = true;
}

// The source of a move (the temporary of a throw) must not write the line too.
Err::Err(Err&& other) noexcept
    : text_(std::move(other.text_)), stationId_(other.stationId_), code_(other.code_), written_(other.written_)
{
    other.written_ = true;
}

Err::~Err()
{
    finish();
}

Err& Err::operator<<(std::string_view text) { text_.append(text); return *this; }
Err& Err::operator<<(const char* text) { if (text) text_.append(text); return *this; }
Err& Err::operator<<(std::u16string_view text) { text_.append(platform::narrow(text)); return *this; }
Err& Err::operator<<(const char16_t* text) { if (text) *this << std::u16string_view(text); return *this; }
Err& Err::operator<<(char c) { text_.push_back(c); return *this; }
Err& Err::operator<<(int32_t n) { text_.append(std::to_string(n)); return *this; }
Err& Err::operator<<(uint32_t n) { text_.append(std::to_string(n)); return *this; }
Err& Err::operator<<(int64_t n) { text_.append(std::to_string(n)); return *this; }
Err& Err::operator<<(uint64_t n) { text_.append(std::to_string(n)); return *this; }

void Err::finish()
{
    if (written_)
        return;
    written_ = true;
    Log::write(stationId_, text_, code_);
}

std::string winErrSuffix(uint32_t code)
{
    std::string out = " [WinErr(" + std::to_string(code) + ")";
    auto text = platform::systemErrorText(code);
    if (!text && code >= 12000 && code <= 12999)
        text = platform::httpErrorText(code);
    if (text) {
        std::string t = text->substr(0, 2047);
        while (!t.empty() && (t.back() == '\r' || t.back() == '\n'))
            t.pop_back();
        if (!t.empty())
            out += " " + t;
    }
    out += "]";
    return out;
}

namespace Log {

bool setPath(std::u16string_view path)
{
    if (path.size() > MAX_PATH_UNITS)
        return false;
    std::lock_guard g(state().lock);
    state().path.assign(path);
    state().fileProblem.clear();
    return true;
}

std::string fileProblem()
{
    std::lock_guard g(state().lock);
    return state().fileProblem;
}

std::u16string path()
{
    std::lock_guard g(state().lock);
    return state().path;
}

void setLevel(uint32_t level) { state().level.store(level, std::memory_order_relaxed); }
uint32_t level() { return state().level.load(std::memory_order_relaxed); }

void setEcho(bool echo)
{
    std::lock_guard g(state().lock);
    state().echo = echo;
}

bool echo()
{
    std::lock_guard g(state().lock);
    return state().echo;
}

void lock() { state().lock.lock(); }
void unlock() { state().lock.unlock(); }

void write(int32_t stationId, std::string_view text, uint32_t code)
{
    LogState& s = state();
    std::lock_guard g(s.lock);
    if (s.path.empty() && !s.echo)
        return;

    // UTC from the calendar of <chrono>: gmtime_r is not in every C runtime.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02u/%02u %02d:%02d:%02d  ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));

    std::string line = stamp;
    if (stationId != 0) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + std::string in release builds.
        line += '[';
        line += std::to_string(stationId);
        line += "] ";
    }
    line.append(text);
    if (code != 0)
        line += winErrSuffix(code);
    line += '\n';

    if (!s.path.empty()) {
        // Opened, appended and closed per line, so the file may be moved or
        // deleted while the program runs. A line that cannot be written is
        // lost; why is kept for the program to say.
        std::string why;
        if (platform::appendToLogFile(platform::toUtf8(s.path), line, &why))
            s.fileProblem.clear();
        else
            s.fileProblem = why;
    }
    if (s.echo) {
        // A console that went away (output piped into a reader that ended)
        // ends the echo; the log file goes on.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
            s.echo = false;
    }
}

} // namespace Log
} // namespace kss
