// The diagnostic log and the system's error type. An Err is a log line under
// construction; thrown, it is the system's error, written by whoever catches
// it. A dropped Err writes itself at the end of its scope, exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kss {

class Err {
public:
    // Station id, code 0.
    explicit Err(int32_t stationId = 0);
    // Code and station id; the code 0xFFFFFFFF (-1) stands for the calling
    // thread's last error at the time the Err is made.
    Err(uint32_t code, int32_t stationId);
    // Station id and the calling thread's last error as code.
    struct LastError {};
    Err(LastError, int32_t stationId);

    Err(const Err& other);
    Err(Err&& other) noexcept;
    Err& operator=(const Err&) = delete;
    Err& operator=(Err&&) = delete;
    virtual ~Err();

    Err& operator<<(std::string_view text);
    Err& operator<<(const char* text);
    Err& operator<<(std::u16string_view text);   // low byte of each unit
    Err& operator<<(const char16_t* text);
    Err& operator<<(char c);
    Err& operator<<(int32_t n);
    Err& operator<<(uint32_t n);
    Err& operator<<(int64_t n);
    Err& operator<<(uint64_t n);

    // Write the line now (no effect once written).
    void finish();
    // Give up the line without writing it.
    void discard() { written_ = true; }

    const std::string& text() const { return text_; }
    int32_t stationId() const { return stationId_; }
    uint32_t code() const { return code_; }
    void setCode(uint32_t code) { code_ = code; }

private:
    std::string text_;
    int32_t stationId_;
    uint32_t code_;
    bool written_ = false;
};

// An Err carrying the calling thread's last error.
class WinErr : public Err {
public:
    explicit WinErr(int32_t stationId = 0) : Err(LastError{}, stationId) {}
};

// Process-wide log state, set by the hosting program at start-up.
namespace Log {

constexpr uint32_t LEVEL_ACTIVITY = 1;
constexpr uint32_t LEVEL_MESSAGES = 2;
constexpr size_t MAX_PATH_UNITS = 259;

// Under the log lock. A path longer than 259 units is refused (false).
bool setPath(std::u16string_view path);
std::u16string path();
// Why the last line written missed the log file ("it is a directory",
// "Permission denied"...); empty when it reached it, or since setPath. The
// file is opened for each line: never through a symbolic link, never a
// FIFO or device, only a regular file of the program's own user, created
// readable by that user alone.
std::string fileProblem();
void setLevel(uint32_t level);
uint32_t level();                   // read without the lock
inline bool activity() { return (level() & LEVEL_ACTIVITY) != 0; }
inline bool messages() { return (level() & LEVEL_MESSAGES) != 0; }
void setEcho(bool echo);
bool echo();

// Write one line: timestamp, "[id] " when the station id is not 0, the text,
// and " [WinErr(code) text]" when the code is not 0.
void write(int32_t stationId, std::string_view text, uint32_t code = 0);

// The log lock, re-entrant; held for a whole line.
void lock();
void unlock();

} // namespace Log

// The formatted suffix for a code: " [WinErr(" code ")" [" " text] "]".
std::string winErrSuffix(uint32_t code);

} // namespace kss
