// UTF-16 text helpers and the error number table: conversions and round
// trips, bad UTF-8, case-insensitive comparison, errno mapping and texts.
#include "platform/Text.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// narrow keeps only the low byte of each UTF-16 unit, so U+0141 becomes 0x41 and U+20AC becomes
// 0xAC. widen turns each byte into one unit and reads it as unsigned, so 0xFF becomes U+00FF.
TEST(Text, NarrowTakesTheLowByteWidenKeepsEachByte)
{
    EXPECT_EQ(narrow(u"abc"), "abc");
    // The explicit length of 5 keeps the embedded NUL and the 'z' after it, which a
    // terminator-based constructor would drop.
    EXPECT_EQ(narrow(std::u16string(u"\u0141\u00E5\u20AC\0z", 5)), std::string("\x41\xE5\xAC\0z", 5));
    EXPECT_EQ(widen("abc"), u"abc");
    EXPECT_EQ(widen("\xE5\xFF"), std::u16string(u"\u00E5\u00FF"));
    EXPECT_EQ(widen(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
    // Every byte survives widen then narrow.
    std::string all;
    // All 256 byte values, including 0 and 0x80 to 0xFF. Since narrow keeps the low byte of what
    // widen produced, each one must come back unchanged.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    EXPECT_EQ(narrow(widen(all)), all);
}

// The rows sit at encoding boundaries. U+07FF is the last two-byte form and U+0800 the first
// three-byte form. U+FFFF is the last unit without a pair. U+1F600 is a surrogate pair that must
// become one four-byte sequence. U+10FFFF is the highest code point.
TEST(Text, Utf8RoundTrips)
{
    struct Row {
        std::u16string text;
        std::string utf8;
    } rows[] = {
        {u"", ""},
        {u"KSSService_Server", "KSSService_Server"},
        {u"\u00E5\u00E4\u00F6", "\xC3\xA5\xC3\xA4\xC3\xB6"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {u"\u20AC", "\xE2\x82\xAC"},
        {u"\uFFFF", "\xEF\xBF\xBF"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    };
    // Each row is checked in both directions, so the encoder and decoder must agree on every
    // boundary.
    for (const Row& row : rows) {
        // A failure is labelled with the UTF-8 bytes of its row.
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(toUtf8(row.text), row.utf8);
        EXPECT_EQ(fromUtf8(row.utf8), row.text);
    }
}

TEST(Text, LoneSurrogatesBecomeReplacementCharacters)
{
    // The literal is split so that 'b' is not read as part of the \xD800 escape. A surrogate
    // without its partner has no code point, so it is written as U+FFFD (EF BF BD).
    EXPECT_EQ(toUtf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(toUtf8(u"\xDC00"), "\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8(u"\xD83D"), "\xEF\xBF\xBD");   // high surrogate at the end
}

// In these rows, every byte of a rejected sequence yields its own U+FFFD, e.g. the overlong C0 80
// gives two. Decoding resumes at the next byte, so the 'A' after the cut-off E2 82 survives.
TEST(Text, BadUtf8GivesReplacementCharactersNeverBrokenUtf16)
{
    const std::u16string R = u"\uFFFD";
    struct Row {
        const char* name;
        std::string bytes;
        std::u16string expected;
    } rows[] = {
        {"stray continuation", "a\x80" "b", u"a" + R + u"b"},
        {"truncated at end", "a\xC3", u"a" + R},
        {"truncated before text", "\xE2\x82" "A", R + R + u"A"},
        {"invalid lead", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
        {"lead FF", "\xFF", R},
        {"overlong NUL", "\xC0\x80", R + R},
        {"overlong slash", "\xE0\x80\xAF", R + R + R},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"largest four-byte form", "\xF7\xBF\xBF\xBF", R + R + R + R},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::u16string out = fromUtf8(row.bytes);
        EXPECT_EQ(out, row.expected);
        // Beyond the expected text, no output unit may be a surrogate. A code point above U+FFFF,
        // or an encoded surrogate, must never leak out as half a pair.
        for (char16_t c : out)
            EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Text, U16len)
{
    const char16_t text[] = u"abc";
    // A null pointer counts as length 0 rather than being read.
    EXPECT_EQ(u16len(nullptr), 0u);
    EXPECT_EQ(u16len(text), 3u);
    // The second argument caps the count: with 2 it stops at 2, with 10 it stops at the terminator
    // after 3.
    EXPECT_EQ(u16len(text, 2), 2u);
    EXPECT_EQ(u16len(text, 10), 3u);
    EXPECT_EQ(u16len(u""), 0u);
}

// Compares at most n units and ends early at a terminator or at the end of the shorter view. Only
// the sign of the result is checked.
TEST(Text, U16nicmpComparesAsciiLettersWithoutCase)
{
    struct Row {
        std::u16string_view a, b;
        size_t n;
        int sign;
    } rows[] = {
        {u"vid_04d8&pid_a59c", u"VID_04D8&PID_A59C", 17, 0},
        {u"VID_04D8&PID_A59C&SN_1", u"vid_04d8&pid_a59c", 17, 0},
        {u"abc", u"abd", 3, -1},
        {u"abd", u"ABC", 3, 1},
        {u"abc", u"abd", 2, 0},
        {u"ab", u"abc", 3, -1},     // the shorter ends first
        {u"abc", u"ab", 3, 1},
        {u"abc", u"xyz", 0, 0},
        {u"", u"", 5, 0},
        // Letters compare as lower case, so '_' (0x5F) sorts before 'A'.
        {u"_", u"A", 1, -1},
        {u"[", u"a", 1, -1},
        // Only ASCII letters fold.
        {u"\u00C5", u"\u00E5", 1, -1},
        // A terminator inside the view ends the comparison.
        {std::u16string_view(u"ab\0x", 4), std::u16string_view(u"AB\0y", 4), 4, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.a) + " / " + narrow(row.b));
        int r = u16nicmp(row.a, row.b, row.n);
        // Reduces any result to -1, 0 or 1, since only its sign is specified, not its size.
        EXPECT_EQ((r > 0) - (r < 0), row.sign);
    }
}

// What the shell hands over (its quotes gone) becomes the one line both
// programs parse, each argument still one token.
TEST(Text, CommandLineTextKeepsEachArgumentOneToken)
{
    // Each case lists the arguments as the shell delivers them, without their quotes, and the
    // single line expected back.
    struct Case {
        std::vector<const char*> args;   // after the program name
        const char* line;
    } cases[] = {
        {{}, ""},
        {{"/install", "/start"}, "/install /start"},
        {{"/log", "/tmp/my logs/k.log", "/persist"}, "/log \"/tmp/my logs/k.log\" /persist"},
        {{"--log=/tmp/a b.log"}, "--log=\"/tmp/a b.log\""},
        {{"/log=a b"}, "/log=\"a b\""},
        {{"-x y=1"}, "\"-x y=1\""},
        {{"=a b"}, "\"=a b\""},
        {{"/log", "\"a b\""}, "/log \"a b\""},            // the user's own quotes
        {{"/log \"a b\" /exit"}, "/log \"a b\" /exit"},   // a whole line in one argument
        {{"/log", ""}, "/log "},
        {{"a\tb"}, "a\tb"},
    };
    // The rows show an argument with a space being quoted. For an option with '=', only the part
    // after the '=' is quoted ("/log=a b"), unless the space comes first or the name is empty.
    // Arguments already quoted are kept as they are. An empty argument leaves only its separating
    // space. A tab is not quoted.
    for (const Case& c : cases) {
        // "prog" stands in argv[0]. The expected lines show that commandLineText leaves the
        // program name out.
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(commandLineText(static_cast<int>(argv.size()), argv.data()), c.line) << c.line;
    }
}

// Maps errno values onto the platform's error numbers. Several values share one code (EACCES,
// EPERM and EROFS all give ERROR_ACCESS_DENIED). Anything not in the table, including 0-adjacent
// EDOM, negatives and 99999, becomes ERROR_GEN_FAILURE.
TEST(WinErrorTable, ErrnoMapsOntoTheSystemsNumbers)
{
    struct Row {
        int err;
        uint32_t code;
    } rows[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EBADF, ERROR_INVALID_HANDLE},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {EAGAIN, ERROR_IO_PENDING},
        {EWOULDBLOCK, ERROR_IO_PENDING},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOSPC, ERROR_DISK_FULL},
        {EPIPE, ERROR_BROKEN_PIPE},
        {ECONNRESET, ERROR_BROKEN_PIPE},
        {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
        {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
        {EIO, ERROR_GEN_FAILURE},
        {ETIMEDOUT, ERROR_TIMEOUT},
        {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
        {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {ENOSYS, ERROR_NOT_SUPPORTED},
        {ECANCELED, ERROR_OPERATION_ABORTED},
        // Unknown values.
        {EDOM, ERROR_GEN_FAILURE},
        {-1, ERROR_GEN_FAILURE},
        {99999, ERROR_GEN_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        EXPECT_EQ(winErrorFromErrno(row.err), row.code);
        // A distinct value is stored first, so the check after the call proves
        // setLastErrorFromErrno wrote the code. This holds even for errno 0, which maps to
        // ERROR_SUCCESS.
        setLastError(12345);
        // setLastErrorFromErrno both returns the mapped code and stores it as the last error.
        EXPECT_EQ(setLastErrorFromErrno(row.err), row.code);
        EXPECT_EQ(getLastError(), row.code);
    }
}

// The last error is kept per thread. A new thread starts at ERROR_SUCCESS, and what it sets does
// not reach the thread that started it.
TEST(WinErrorTable, LastErrorBelongsToItsThread)
{
    setLastError(ERROR_ACCESS_DENIED);
    // Starts at 1 rather than 0, so a stored ERROR_SUCCESS can be told apart from a value that was
    // never written.
    uint32_t seen = 1;
    std::thread other([&] {
        seen = getLastError();
        setLastError(ERROR_BUSY);
    });
    // The join orders the other thread's write of seen before the checks read it.
    other.join();
    EXPECT_EQ(seen, ERROR_SUCCESS);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

TEST(WinErrorTable, EveryNumberHasAText)
{
    // Every code here must have a non-empty system text and no HTTP text. The HTTP list below must
    // hold the reverse, so each code is in exactly one table.
    const uint32_t system[] = {
        ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_OUTOFMEMORY,
        ERROR_NOT_READY, ERROR_WRITE_FAULT, ERROR_READ_FAULT, ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION,
        ERROR_HANDLE_EOF, ERROR_NOT_SUPPORTED, ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE,
        ERROR_DISK_FULL, ERROR_SEM_TIMEOUT, ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_BUSY,
        ERROR_ALREADY_EXISTS, ERROR_FILENAME_EXCED_RANGE, ERROR_BAD_PIPE, ERROR_PIPE_BUSY, ERROR_NO_DATA,
        ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, WAIT_TIMEOUT, ERROR_NO_MORE_ITEMS, ERROR_PIPE_CONNECTED,
        ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS, ERROR_CANTOPEN,
        ERROR_CANTREAD, ERROR_CANTWRITE, ERROR_REGISTRY_CORRUPT, ERROR_REGISTRY_IO_FAILED,
        ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_DOES_NOT_EXIST,
        ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
        ERROR_SERVICE_EXISTS, ERROR_DEVICE_NOT_CONNECTED, ERROR_CONNECTION_REFUSED, ERROR_NETWORK_UNREACHABLE,
        ERROR_INVALID_STATE, ERROR_TIMEOUT, ERROR_DEVICE_REMOVED, NTE_BAD_DATA,
    };
    for (uint32_t code : system) {
        SCOPED_TRACE(code);
        auto text = systemErrorText(code);
        ASSERT_TRUE(text.has_value());
        EXPECT_FALSE(text->empty());
        // Texts come without a trailing line break, so callers can put them inside a log line as
        // they are.
        EXPECT_NE(text->back(), '\n');
        EXPECT_NE(text->back(), '\r');
        EXPECT_FALSE(httpErrorText(code).has_value());
    }
    const uint32_t http[] = {
        ERROR_WINHTTP_OUT_OF_HANDLES, ERROR_WINHTTP_TIMEOUT, ERROR_WINHTTP_INTERNAL_ERROR, ERROR_WINHTTP_INVALID_URL,
        ERROR_WINHTTP_UNRECOGNIZED_SCHEME, ERROR_WINHTTP_NAME_NOT_RESOLVED, ERROR_WINHTTP_LOGIN_FAILURE,
        ERROR_WINHTTP_OPERATION_CANCELLED, ERROR_WINHTTP_CANNOT_CONNECT, ERROR_WINHTTP_CONNECTION_ERROR,
        ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, ERROR_WINHTTP_INVALID_SERVER_RESPONSE, ERROR_WINHTTP_SECURE_FAILURE,
    };
    for (uint32_t code : http) {
        SCOPED_TRACE(code);
        auto text = httpErrorText(code);
        ASSERT_TRUE(text.has_value());
        EXPECT_FALSE(text->empty());
        // The HTTP range is not in the system table.
        EXPECT_FALSE(systemErrorText(code).has_value());
    }
    // Two texts are checked word for word; the others only for being present and trimmed.
    EXPECT_EQ(systemErrorText(WAIT_TIMEOUT), "The wait operation timed out.");
    EXPECT_EQ(systemErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    // A number missing from a table gives no text at all rather than a generic one.
    EXPECT_FALSE(systemErrorText(4242).has_value());
    EXPECT_FALSE(httpErrorText(12999).has_value());
}

} // namespace
