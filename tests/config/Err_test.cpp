// The diagnostic log and Err: the line format with station id and error
// text, writing exactly once however an Err ends, the codes an Err takes,
// whole lines under several threads, and a log file that comes and goes.
#include "config/Err.h"

#include "platform/Text.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kss;

namespace {

// Matches the stamp that opens every line: a date with slashes, the time, then two spaces. Its six
// groups let TimestampIsUtcNow rebuild the time, and the text after the match is the line's body.
const std::regex kStamp(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})  )");

// Every test logs into its own file and leaves the process-wide log state
// as it found it: no path, no echo.
class LogTest : public ::testing::Test {
protected:
    // The TempEnv folder is new for each test, so the log file starts out absent. setPath answers
    // true when it accepts the path.
    LogTest() : file_(env_.path("kss.log")) { EXPECT_TRUE(Log::setPath(platform::fromUtf8(file_))); }
    ~LogTest() override
    {
        // An empty path and no echo keep any later test from writing into this folder after
        // TempEnv removes it.
        Log::setPath(u"");
        Log::setEcho(false);
    }

    // The file's lines without their line ends.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        const std::string text = test::readFile(file_);
        size_t start = 0;
        // Splits on '\n' only and drops a trailing '\r', so either line end counts. A missing file
        // reads as empty and gives no lines. start reaches text.size() only when the text ends in
        // '\n', so the check below catches a last line written only in part.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            out.push_back(line);
        }
        EXPECT_EQ(start, text.size()) << "last line not ended";
        return out;
    }

    // The line without its timestamp; fails when the stamp is missing.
    static std::string body(const std::string& line)
    {
        std::smatch m;
        // On a failed match m is empty and the whole line comes back, so the comparison that
        // follows shows what was written.
        EXPECT_TRUE(std::regex_search(line, m, kStamp)) << line;
        return m.empty() ? line : m.suffix().str();
    }

    test::TempEnv env_;
    std::string file_;
};

// ---- line format ----

struct LineCase {
    const char* name;
    int32_t stationId;
    uint32_t code;
    const char* text;
    std::string expected;   // after the timestamp
};

// Makes gtest print a failing row by its name instead of its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineFormat : public LogTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineFormat, StampStationTextAndCode)
{
    const LineCase& c = GetParam();
    // The temporary Err writes its line when it dies at the end of this statement, so the file
    // already holds that one line on the next.
    Err(c.code, c.stationId) << c.text;
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(body(all[0]), c.expected);
}

// A nonzero station id puts "[id] " first, negatives included, and zero puts nothing. A nonzero
// code adds " [WinErr(code) text]", where the text is a system text, one of the HTTP texts, or
// nothing for an unknown code. 0xFFFFFFFE prints unsigned, as 4294967294.
INSTANTIATE_TEST_SUITE_P(
    Rows, LineFormat,
    ::testing::Values(
        LineCase{"NoStation", 0, 0, "Killing controller", "Killing controller"},
        LineCase{"Station", 7, 0, "Killing controller", "[7] Killing controller"},
        LineCase{"NegativeStation", -2, 0, "x", "[-2] x"},
        LineCase{"SystemText", 0, 5, "Reg::openContext[133] Unable to open root key 'SOFTWARE\\Kavex\\KSSController'",
                 "Reg::openContext[133] Unable to open root key 'SOFTWARE\\Kavex\\KSSController' [WinErr(5) Access is "
                 "denied.]"},
        // Not a system text: found among the HTTP transport texts.
        LineCase{"HttpText", 3, 12029, "post",
                 "[3] post [WinErr(12029) A connection with the server could not be established]"},
        LineCase{"UnknownCode", 0, 99999, "x", "x [WinErr(99999)]"},
        LineCase{"UnknownHttpCode", 0, 12999, "x", "x [WinErr(12999)]"},
        LineCase{"CodeAsUnsigned", 0, 0xFFFFFFFEu, "x", "x [WinErr(4294967294)]"},
        LineCase{"EmptyText", 4, 0, "", "[4] "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, TimestampIsUtcNow)
{
    // A zone far from UTC shows a local stamp at once.
    const char* savedTz = std::getenv("TZ");
    const std::string saved = savedTz ? savedTz : "";
    // The POSIX zone "XYZ-5:30" puts local time 5 hours 30 minutes ahead of UTC, so a stamp
    // written in local time would fall far outside [before, after].
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    const std::time_t before = std::time(nullptr);
    Err(0) << "now";
    const std::time_t after = std::time(nullptr);
    // TZ is restored before any assertion, so a failed ASSERT cannot leave the process in the odd
    // zone.
    savedTz ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();

    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(all[0], m, kStamp));
    std::tm stamp{};
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC. Both the stamp and time() drop the fraction of the second,
    // so a UTC stamp lies between before and after.
    const std::time_t written = timegm(&stamp);
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
}

TEST_F(LogTest, AppendsTextsAndNumbers)
{
    {
        Err e(0);
        // Integers print in decimal as their types give them. The char16_t text keeps only each
        // unit's low byte (U+00E5 gives 0xE5, U+2026 gives 0x26), and null text pointers add
        // nothing.
        e << "Reg value " << int32_t{-12} << ' ' << uint32_t{4294967295u} << ' ' << int64_t{-5000000000}
          << ' ' << uint64_t{18446744073709551615u} << ' ' << u"\u00e5\u2026" << static_cast<const char*>(nullptr)
          << static_cast<const char16_t*>(nullptr);
        // text() shows the body built so far. The line itself is written only when e dies at the
        // closing brace.
        EXPECT_EQ(e.text(), "Reg value -12 4294967295 -5000000000 18446744073709551615 \xE5\x26");
    }
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(body(all[0]), "Reg value -12 4294967295 -5000000000 18446744073709551615 \xE5\x26");
}

// ---- where lines go ----

TEST_F(LogTest, NoPathAndNoEchoWritesNothing)
{
    ASSERT_TRUE(Log::setPath(u""));
    Err(3) << "lost";
    // The direct write call is held to the same rule as an Err.
    Log::write(0, "lost too", 5);
    // Nothing anywhere in the test's directory: neither the old file nor a default one.
    EXPECT_TRUE(std::filesystem::is_empty(env_.path("tmp")));
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(env_.dir()))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()),
              (std::set<std::string>{"run", "stations", "tmp"}));
}

TEST_F(LogTest, EchoGoesToStandardOutput)
{
    ASSERT_TRUE(Log::setPath(u""));
    Log::setEcho(true);
    testing::internal::CaptureStdout();
    Err(7) << "echoed";
    const std::string out = testing::internal::GetCapturedStdout();
    // With echo on, the same stamped line reaches standard output. The optional \r allows either
    // line end.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}  \[7\] echoed\r?\n$)"))) << out;
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(LogTest, FileCreatedAgainAfterDeletion)
{
    Err(0) << "first";
    // After the file is removed, the next line makes it again, and only that line is in it.
    ASSERT_TRUE(std::filesystem::remove(file_));
    Err(0) << "second";
    auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(body(all[0]), "second");
}

TEST_F(LogTest, NewPathTakesTheNextLine)
{
    const std::string other = env_.path("other.log");
    Err(0) << "one";
    ASSERT_TRUE(Log::setPath(platform::fromUtf8(other)));
    EXPECT_EQ(platform::toUtf8(Log::path()), other);
    Err(0) << "two";
    // The old file keeps only "one", and "two" went to the new path.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(body(lines()[0]), "one");
    EXPECT_EQ(test::readFile(other).find("two") != std::string::npos, true);

    // A path over 259 units is refused and the old one stays.
    EXPECT_FALSE(Log::setPath(std::u16string(260, u'a')));
    EXPECT_TRUE(Log::setPath(std::u16string(259, u'a')));
    ASSERT_TRUE(Log::setPath(platform::fromUtf8(file_)));
    EXPECT_FALSE(Log::setPath(std::u16string(260, u'a')));
    EXPECT_EQ(platform::toUtf8(Log::path()), file_);
}

TEST_F(LogTest, UnopenableFileLosesTheLineQuietly)
{
    // setPath accepts a path whose folder is missing. The failure shows only when a line is
    // written.
    ASSERT_TRUE(Log::setPath(platform::fromUtf8(env_.path("missing/dir/kss.log"))));
    Err(0) << "lost";
    // No folders are made for the log. The line is dropped and the system's error text is kept.
    EXPECT_FALSE(std::filesystem::exists(env_.path("missing")));
    EXPECT_EQ(Log::fileProblem(), "No such file or directory");
    // A new path forgets the old problem.
    ASSERT_TRUE(Log::setPath(platform::fromUtf8(file_)));
    EXPECT_EQ(Log::fileProblem(), "");
}

// The log may sit in a shared temporary folder while a trace holds pass
// keys: the file is made private, and whatever another user put at its name
// is refused at once, left as it was, with the reason kept for the program.
TEST_F(LogTest, OnlyAPrivateRegularFileOfOurOwnIsWritten)
{
    {
        // With umask 0, the 0600 seen below is the log's own choice of mode, not the umask's.
        const mode_t old = umask(0);
        Err(0) << "made";
        umask(old);
        struct stat st{};
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Log::fileProblem(), "");
    }

    const std::string target = env_.path("precious");
    // Opening a FIFO for writing with no reader can fail by itself. Holding a read end makes sure
    // the refusal comes from the type check.
    int reader = -1;   // a FIFO's reader, so that its open would succeed
    struct Row {
        const char* label;
        std::function<void()> make;
        const char* problem;
    } rows[] = {
        {"link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), file_.c_str()), 0); }, "it is a symbolic link"},
        {"dangling link", [&] { ASSERT_EQ(symlink(env_.path("new").c_str(), file_.c_str()), 0); },
         "it is a symbolic link"},
        {"directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(file_)); }, "it is a directory"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(file_.c_str(), 0666), 0); }, "it is a FIFO, not a regular file"},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(file_.c_str(), 0666), 0);
             reader = open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         },
         "it is a FIFO, not a regular file"},
        {"another user's file",
         [&] {
             std::ofstream(file_) << "theirs\n";
             // Only root can hand the file to another owner. For any other user the row's problem
             // is null and the row is skipped.
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() == 0 ? "it belongs to user 65534" : nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (!row.problem)
            continue;   // needs root to make
        // Each row starts with target holding "keep\n", nothing at the log's name and no "new", so
        // a write through a link, or a link's target being made, would show.
        std::ofstream(target, std::ios::trunc) << "keep\n";
        std::filesystem::remove_all(file_);
        std::filesystem::remove(env_.path("new"));
        row.make();
        Err(0) << "refused";
        EXPECT_EQ(Log::fileProblem(), row.problem);
        EXPECT_EQ(test::readFile(target), "keep\n");
        EXPECT_FALSE(std::filesystem::exists(env_.path("new")));
        if (reader >= 0) {
            char buf[64];
            // A result of 0 or -1 (EAGAIN on this non-blocking end) means no bytes came into the
            // FIFO.
            EXPECT_LE(read(reader, buf, sizeof buf), 0);   // nothing went into the FIFO
            close(reader);
            reader = -1;
        }
    }
    // Once the obstruction is gone, the next line is written and the kept problem is cleared.
    std::filesystem::remove_all(file_);
    Err(0) << "again";
    EXPECT_EQ(Log::fileProblem(), "");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(body(lines()[0]), "again");
}

TEST_F(LogTest, EchoThatFailsStopsAndTheFileGoesOn)
{
    // Standard output on a pipe whose reader has gone.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With the read end closed, writes to the pipe fail with EPIPE. SIGPIPE is ignored below, so
    // the failure comes back as an error instead of ending the test process.
    close(fds[0]);
    // Flushes pending output before the descriptor swap, so no earlier text goes into the dead
    // pipe.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
    close(fds[1]);
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);

    Log::setEcho(true);
    Err(0) << "first";
    // The failed echo of "first" turns echo off. "second" then goes only to the file.
    const bool echoAfter = Log::echo();
    Err(0) << "second";

    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The failed write left stdout's error flag set. Clearing it lets later output work.
    std::clearerr(stdout);
    sigaction(SIGPIPE, &old, nullptr);

    EXPECT_FALSE(echoAfter);
    // Both lines reached the file, even though the echo of the first one failed.
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(body(lines()[1]), "second");
}

// ---- written exactly once ----

TEST_F(LogTest, WrittenOnceHoweverTheErrEnds)
{
    struct Row {
        const char* name;
        void (*run)();
        size_t lines;
    };
    // Every ending gives one line, however many Err objects shared it through copy, move or throw.
    // Only discard gives none, and finish called twice still writes once.
    const Row rows[] = {
        {"dropped", [] { Err(0) << "dropped"; }, 1},
        {"dropped at end of scope", [] { Err e(0); e << "scoped"; }, 1},
        {"finished then dropped", [] { Err e(0); e << "finished"; e.finish(); e.finish(); }, 1},
        {"discarded", [] { Err e(0); e << "discarded"; e.discard(); }, 0},
        {"thrown, caught, finished", [] {
             try {
                 throw Err(0) << "thrown";
             } catch (Err& e) {
                 e.finish();
             }
         }, 1},
        {"thrown moved", [] {
             try {
                 throw std::move(Err(0) << "moved");
             } catch (Err& e) {
                 e.finish();
             }
         }, 1},
        {"WinErr thrown", [] {
             platform::setLastError(5);
             try {
                 throw WinErr(2) << "win";
             } catch (Err& e) {
                 e.finish();
             }
         }, 1},
        {"rethrown as a copy", [] {
             try {
                 try {
                     throw Err(0) << "rethrown";
                 } catch (Err& e) {
                     e << " again";
                     // throw e throws a copy of the caught Err, already extended with " again".
                     // The original and its copy together still give one line.
                     throw e;
                 }
             } catch (Err& e) {
                 e.finish();
             }
         }, 1},
        {"copied", [] {
             Err a(0);
             a << "copied";
             Err b(a);
         }, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removing the file first makes lines() count only this row's output, since a missing file
        // counts as zero lines.
        std::filesystem::remove(file_);
        r.run();
        EXPECT_EQ(lines().size(), r.lines);
    }
}

TEST_F(LogTest, DroppedErrWaitsForTheEndOfItsScope)
{
    {
        Err e(0);
        e << "later";
        // Nothing is written while e is alive.
        EXPECT_FALSE(std::filesystem::exists(file_));
    }
    EXPECT_EQ(lines().size(), 1u);
}

// ---- codes ----

TEST(ErrCode, TheWaysToMakeOne)
{
    // Set before the rows are built, so each form that takes the last error reads 183.
    platform::setLastError(183);
    struct Row {
        const char* name;
        Err err;
        uint32_t code;
    };
    // A station id alone gives code 0. The LastError tag, the code 0xFFFFFFFF and WinErr take the
    // thread's last error, and any other code is kept as given.
    Row rows[] = {
        {"station id only", Err(7), 0},
        {"last error", Err(Err::LastError{}, 7), 183},
        {"code -1 is the last error", Err(0xFFFFFFFFu, 7), 183},
        {"given code", Err(5u, 7), 5},
        {"WinErr", WinErr(7), 183},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.err.code(), r.code);
        EXPECT_EQ(r.err.stationId(), 7);
        // Discarded, so none of the rows writes a line when the array dies.
        r.err.discard();
    }
}

TEST(ErrCode, LastErrorTakenAtConstruction)
{
    platform::setLastError(5);
    Err e(0xFFFFFFFFu, 0);
    // Changing the last error afterwards leaves e's code at 5, because the code was read when e
    // was made.
    platform::setLastError(2);
    EXPECT_EQ(e.code(), 5u);
    e.discard();

    // The last error is the making thread's own.
    uint32_t other = 0;
    std::thread([&] {
        platform::setLastError(87);
        Err t(0xFFFFFFFFu, 0);
        other = t.code();
        t.discard();
    }).join();
    EXPECT_EQ(other, 87u);
    // The other thread's 87 did not reach this thread, whose last error is still the 2 set above.
    WinErr w(0);
    EXPECT_EQ(w.code(), 2u);
    w.discard();
}

// ---- threads ----

TEST_F(LogTest, LinesFromSeveralThreadsNeverMix)
{
    // 6 threads by 150 lines makes 900 lines of over 200 characters each. A torn or mixed write
    // would fail the pattern or the count.
    constexpr int THREADS = 6;
    constexpr int LINES = 150;
    const std::string padding(200, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &padding] {
            for (int i = 0; i < LINES; ++i)
                Err(t + 1) << "line " << i << ' ' << padding << " end";
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto all = lines();
    ASSERT_EQ(all.size(), size_t{THREADS * LINES});
    const std::regex whole(R"(^\[(\d+)\] line (\d+) \.{200} end$)");
    std::set<std::pair<int, int>> seen;
    for (const std::string& line : all) {
        std::smatch m;
        const std::string rest = body(line);
        ASSERT_TRUE(std::regex_match(rest, m, whole)) << line;
        // Each (station, index) pair turns up once, so no line was lost or doubled.
        EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << line;
    }
}

TEST_F(LogTest, LockIsReentrant)
{
    // The same thread takes the lock twice and writes while holding it. This must not deadlock,
    // and both lines land.
    Log::lock();
    Err(0) << "under the lock";
    Log::lock();
    Log::write(0, "twice", 0);
    Log::unlock();
    Log::unlock();
    EXPECT_EQ(lines().size(), 2u);
}

} // namespace
