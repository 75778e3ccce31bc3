// Reg's value table through getValue/setValue: defaults and minimums, the
// error lines and their exact texts, text termination, the default log path,
// and a hive that is not a database, locked, unwritable or shared.
#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/RegistryTesting.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kss;

// Same timestamp width as the log writer's prefix; logLines strips it.
constexpr size_t kStampChars = 21;   // "YYYY/MM/DD HH:MM:SS  "

// Reg's static getValue/setValue have no station, so the expected lines here carry no "[7]"
// prefix.
class RegTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Log::setPath(platform::fromUtf8(env.path("kss.log")))); }
    void TearDown() override
    {
        Log::setPath(u"");
        platform::testing::setRegistryReadOnly(false);
        // Resets the busy timeout changed by the locked-hive test to -1.
        platform::testing::setRegistryBusyTimeoutMs(-1);
    }

    // The log's lines without their timestamps.
    std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(env.path("kss.log")));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() >= kStampChars ? line.substr(kStampChars) : line);
        return out;
    }
    void clearLog() { std::filesystem::remove(env.path("kss.log")); }

    // A DWORD value is always passed as 4 bytes.
    static bool setDword(uint32_t id, const char16_t* sub, uint32_t v) { return Reg::setValue(id, sub, &v, 4); }
    // The size is given in bytes, 520 for 260 units. The buffer's text is returned even when
    // nothing was found, because a failed read leaves it empty.
    static std::u16string getText(uint32_t id, const char16_t* sub, bool& found)
    {
        char16_t buf[260];
        found = Reg::getValue(id, sub, buf, sizeof buf);
        return buf;
    }

    test::TempEnv env;
};

// stored empty means nothing is written first, so the read must yield the default.
struct DwordCase {
    const char* label;
    uint32_t id;
    const char16_t* sub;
    std::optional<uint32_t> stored;
    uint32_t expected;
};

class RegDwordTest : public RegTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(RegDwordTest, DefaultAndMinimumApplyOnRead)
{
    const DwordCase& c = GetParam();
    if (c.stored) {
        ASSERT_TRUE(setDword(c.id, c.sub, *c.stored));
    }
    // The 0xDEADBEEF preset shows whether getValue wrote anything at all.
    uint32_t value = 0xDEADBEEF;
    EXPECT_TRUE(Reg::getValue(c.id, c.sub, &value, sizeof value));
    EXPECT_EQ(value, c.expected);
    EXPECT_TRUE(logLines().empty());

    // Stored unchanged: the minimum is applied on reading only.
    if (c.stored) {
        // The raw value is read past Reg. A context with a server sub-key, such as "01" for
        // Priority, opens sub; the others use root.
        platform::RegKey root, sub;
        Reg::openContext(root, sub, c.id, c.sub);
        uint32_t raw = 0, size = 4;
        ASSERT_EQ(platform::regQueryValue(sub.isOpen() ? sub : root, kRegValues[c.id].name, nullptr, &raw, &size), 0u);
        EXPECT_EQ(raw, *c.stored);
    }
}

// Check period: default 7200, minimum 600, so a stored 100 reads as 600. All bits set stays as
// stored, so the comparison is unsigned. Retry period: minimum 60, default 120. USB check: 0 is
// raised to 60, default 300.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegDwordTest,
    ::testing::Values(DwordCase{"CheckPeriodDefault", RV_REG_CHECK_PERIOD, nullptr, std::nullopt, 7200},
                      DwordCase{"CheckPeriodRaisedToMinimum", RV_REG_CHECK_PERIOD, nullptr, 100, 600},
                      DwordCase{"CheckPeriodAllBitsIsUnsigned", RV_REG_CHECK_PERIOD, nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu},
                      DwordCase{"CheckPeriodAtMinimum", RV_REG_CHECK_PERIOD, nullptr, 600, 600},
                      DwordCase{"RetryPeriodDefault", RV_REG_RETRY_PERIOD, nullptr, std::nullopt, 120},
                      DwordCase{"RetryPeriodBelowMinimum", RV_REG_RETRY_PERIOD, nullptr, 59, 60},
                      DwordCase{"UsbCheckPeriodZero", RV_USB_CHECK_PERIOD, nullptr, 0, 60},
                      DwordCase{"UsbCheckPeriodDefault", RV_USB_CHECK_PERIOD, nullptr, std::nullopt, 300},
                      DwordCase{"LogLevelDefault", RV_LOG_LEVEL, nullptr, std::nullopt, 0},
                      DwordCase{"LogLevelStored", RV_LOG_LEVEL, nullptr, 3, 3},
                      DwordCase{"CompressionOff", RV_COMPRESSION, nullptr, 0, 0},
                      DwordCase{"PriorityOfServer", RV_PRIORITY, u"01", 2, 2},
                      DwordCase{"ListOnlyDefault", RV_LIST_ONLY, nullptr, std::nullopt, 0},
                      DwordCase{"ListOnlyStored", RV_LIST_ONLY, nullptr, 1, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// With fewer than 4 bytes the read fails and the buffer is left untouched; no default is written.
TEST_F(RegTest, DwordIntoLessThanFourBytesIsNotDefaulted)
{
    uint8_t small[2] = {0xAA, 0xAA};
    EXPECT_FALSE(Reg::getValue(RV_REG_CHECK_PERIOD, nullptr, small, sizeof small));
    EXPECT_EQ(small[0], 0xAA);
}

// call must answer false and log exactly line, with its timestamp removed.
struct ErrorCase {
    const char* label;
    std::function<bool()> call;
    const char* line;
};

class RegErrorTest : public RegTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(RegErrorTest, AnswersFalseAndLogsOneExactLine)
{
    EXPECT_FALSE(GetParam().call());
    EXPECT_EQ(logLines(), std::vector<std::string>{GetParam().line});
}

// Globals give the capture-less lambdas below storage that outlives the test setup.
uint32_t gDword;
char16_t gText[64];

// Id 12 equals RV_COUNT (see openContext below), the first id out of range; all bits print as
// unsigned 4294967295. Location and URL need a sub-key, and an empty one counts as none. Null data
// with size 0 deletes, so deleting an absent URL reports error 2. The sub-key a\\b is refused with
// error 87.
INSTANTIATE_TEST_SUITE_P(
    Lines, RegErrorTest,
    ::testing::Values(
        ErrorCase{"GetIdTwelve", [] { return Reg::getValue(12, nullptr, &gDword, 4); },
                  "Reg::getValue[160] Reg value 12 out of range"},
        ErrorCase{"GetIdAllBits", [] { return Reg::getValue(0xFFFFFFFFu, nullptr, &gDword, 4); },
                  "Reg::getValue[160] Reg value 4294967295 out of range"},
        ErrorCase{"SetIdTwelve", [] { return Reg::setValue(12, nullptr, &gDword, 4); },
                  "Reg::setValue[228] Reg value 12 out of range"},
        ErrorCase{"LocationWithoutSubKey", [] { return Reg::getValue(RV_LOCATION, nullptr, gText, sizeof gText); },
                  "Reg::openContext[120] Context not selected getting key Location"},
        ErrorCase{"LocationWithEmptySubKey", [] { return Reg::getValue(RV_LOCATION, u"", gText, sizeof gText); },
                  "Reg::openContext[120] Context not selected getting key Location"},
        ErrorCase{"SetUrlWithoutServer", [] { return Reg::setValue(RV_URL, nullptr, u"http://x", 0); },
                  "Reg::openContext[120] Context not selected getting key URL"},
        ErrorCase{"NullBuffer", [] { return Reg::getValue(RV_LOG_LEVEL, nullptr, nullptr, 4); },
                  "Reg::getValue[164] Null data or data size specified for key LogLevel"},
        ErrorCase{"ZeroSize", [] { return Reg::getValue(RV_LOG_LEVEL, nullptr, &gDword, 0); },
                  "Reg::getValue[164] Null data or data size specified for key LogLevel"},
        ErrorCase{"DeleteAbsentUrl", [] { return Reg::setValue(RV_URL, u"01", nullptr, 0); },
                  "Reg::setValue[239] Unable to delete key 'URL' [WinErr(2) The system cannot find the file "
                  "specified.]"},
        ErrorCase{"BadServerName", [] { return Reg::getValue(RV_URL, u"a\\\\b", gText, sizeof gText); },
                  "Reg::openContext[136] Unable to open context 'a\\\\b' in root "
                  "'SOFTWARE\\Kavex\\KSSController\\Servers' [WinErr(87) The parameter is incorrect.]"}),
    [](const auto& info) { return std::string(info.param.label); });

// openContext throws Err with the text and code 0 instead of logging. Both keys stay closed.
TEST_F(RegTest, OpenContextThrowsWithTheTextAndLeavesKeysClosed)
{
    platform::RegKey root, sub;
    try {
        Reg::openContext(root, sub, RV_COUNT, nullptr);
        ADD_FAILURE() << "no error";
    } catch (Err& e) {
        EXPECT_EQ(e.text(), "Reg::openContext[115] Reg value 12 out of range");
        EXPECT_EQ(e.code(), 0u);
        e.discard();
    }
    EXPECT_FALSE(root.isOpen());
    EXPECT_FALSE(sub.isOpen());

    // Location lives under the stations key, with the given name as its sub-key.
    Reg::openContext(root, sub, RV_LOCATION, u"abc");
    EXPECT_EQ(root.path, kStationsKeyPath);
    EXPECT_EQ(sub.path, std::u16string(kStationsKeyPath) + u"\\abc");
    // Contexts without a sub-key ignore one given; the user interface lives in the user hive.
    Reg::openContext(root, sub, RV_LIST_ONLY, u"ignored");
    EXPECT_EQ(root.path, u"SOFTWARE\\Kavex\\KSSController\\GUI");
    EXPECT_EQ(root.hivePath, env.path("user.db"));
    EXPECT_FALSE(sub.isOpen());
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RegTest, UrlOfServerOneIsSetReadAndDeleted)
{
    // URLs are kept per server sub-key. "02" finds nothing, and null data deletes the "01" value.
    ASSERT_TRUE(Reg::setValue(RV_URL, u"01", u"https://sync.example/kss", 0));
    bool found = false;
    EXPECT_EQ(getText(RV_URL, u"01", found), u"https://sync.example/kss");
    EXPECT_TRUE(found);
    EXPECT_EQ(getText(RV_URL, u"02", found), u"");
    EXPECT_FALSE(found);

    EXPECT_TRUE(Reg::setValue(RV_URL, u"01", nullptr, 0));
    EXPECT_EQ(getText(RV_URL, u"01", found), u"");
    EXPECT_FALSE(found);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RegTest, TextWithSizeZeroIsStoredWithItsTerminator)
{
    // Size 0 means the size is derived from the text with its terminator. "Svenska" is 7 units
    // plus 1, times 2 bytes, giving 16, stored as REG_SZ.
    ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, u"Svenska", 0));
    platform::RegKey root, sub;
    Reg::openContext(root, sub, RV_LANGUAGE, nullptr);
    uint32_t type = 0, size = 0;
    ASSERT_EQ(platform::regQueryValue(root, u"Language", &type, nullptr, &size), 0u);
    EXPECT_EQ(type, platform::REG_SZ);
    EXPECT_EQ(size, 16u);
}

struct TextCase {
    const char* label;
    // stored is written exactly as given, with a terminator only where the text includes one.
    // expected is the whole buffer afterwards, so bytes beyond the terminator are checked too.
    std::optional<std::u16string> stored;   // units exactly as stored, terminator only when given
    uint32_t bufferUnits;
    bool found;
    std::u16string expected;                // the whole buffer afterwards
};

class RegTextTest : public RegTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(RegTextTest, TextIsAlwaysTerminatedInsideTheBuffer)
{
    const TextCase& c = GetParam();
    if (c.stored) {
        ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, c.stored->data(),
                                  static_cast<uint32_t>(c.stored->size() * sizeof(char16_t))));
    }
    std::u16string buffer(c.bufferUnits, u'#');
    // The size is passed in bytes, two per unit.
    EXPECT_EQ(Reg::getValue(RV_LANGUAGE, nullptr, buffer.data(), c.bufferUnits * 2), c.found);
    EXPECT_EQ(buffer, c.expected);
}

// "abcd" into 4 units loses its last unit to the terminator and still counts as found. Nine units
// into 4 fail and the first unit is cleared. A value not stored also clears the first unit. An
// empty text is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegTextTest,
    ::testing::Values(
        TextCase{"WithTerminator", std::u16string(u"abc\0", 4), 6, true, std::u16string(u"abc\0##", 6)},
        TextCase{"WithoutTerminatorRoomAfter", u"abc", 6, true, std::u16string(u"abc\0##", 6)},
        TextCase{"WithoutTerminatorExactlyFilling", u"abcd", 4, true, std::u16string(u"abc\0", 4)},
        TextCase{"TooLongForTheBuffer", std::u16string(u"abcdefgh\0", 9), 4, false, std::u16string(u"\0###", 4)},
        TextCase{"NotStored", std::nullopt, 3, false, std::u16string(u"\0##", 3)},
        TextCase{"EmptyText", std::u16string(u"\0", 1), 3, true, std::u16string(u"\0##", 3)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegTest, LogFileIntoTooSmallABufferIsNotFound)
{
    // 31 units plus the terminator do not fit in 8, so the read fails and small[0] is cleared. A
    // 260-unit read still returns the whole path.
    const char16_t path[] = u"/var/log/kssc/KSSController.log";
    ASSERT_TRUE(Reg::setValue(RV_LOG_FILE, nullptr, path, 0));
    char16_t small[8];
    EXPECT_FALSE(Reg::getValue(RV_LOG_FILE, nullptr, small, sizeof small));
    EXPECT_EQ(small[0], u'\0');
    bool found = false;
    EXPECT_EQ(getText(RV_LOG_FILE, nullptr, found), path);
    EXPECT_TRUE(found);
}

TEST_F(RegTest, DefaultLogPathPrefersTheConfiguredOneEvenWhenEmpty)
{
    char16_t buffer[MAX_PATH_UNITS];
    // With no value configured, the answer is false and the path falls back to the temporary
    // folder of the test environment.
    EXPECT_FALSE(Reg::defaultLogPath(buffer));
    EXPECT_EQ(std::u16string(buffer), platform::fromUtf8(env.path("tmp/KSSController.log")));

    ASSERT_TRUE(Reg::setValue(RV_LOG_FILE, nullptr, u"/data/kss.log", 0));
    EXPECT_TRUE(Reg::defaultLogPath(buffer));
    EXPECT_EQ(std::u16string(buffer), u"/data/kss.log");

    // An empty path is a value found: the log file stays off.
    ASSERT_TRUE(Reg::setValue(RV_LOG_FILE, nullptr, u"", 0));
    EXPECT_TRUE(Reg::defaultLogPath(buffer));
    EXPECT_EQ(std::u16string(buffer), u"");

    // A temporary folder longer than the buffer is taken as none.
    ASSERT_TRUE(Reg::setValue(RV_LOG_FILE, nullptr, nullptr, 0));
    // A temporary folder of 301 characters is longer than the buffer. Only the bare file name is
    // returned, and the answer is false.
    setenv("TMPDIR", ("/" + std::string(300, 't')).c_str(), 1);
    EXPECT_FALSE(Reg::defaultLogPath(buffer));
    EXPECT_EQ(std::u16string(buffer), u"KSSController.log");
}

TEST_F(RegTest, UserInterfaceValuesLiveInTheUserHive)
{
    ASSERT_TRUE(setDword(RV_LIST_ONLY, nullptr, 1));
    ASSERT_TRUE(setDword(RV_LOG_LEVEL, nullptr, 2));
    // Pointing KSS_USER_DB at a new file resets ListOnly to its default 0. LogLevel, kept in the
    // machine hive, still reads 2.
    setenv("KSS_USER_DB", env.path("other-user.db").c_str(), 1);
    uint32_t v = 9;
    EXPECT_TRUE(Reg::getValue(RV_LIST_ONLY, nullptr, &v, 4));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &v, 4));
    EXPECT_EQ(v, 2u);
}

TEST_F(RegTest, HiveThatIsNotADatabaseFailsCleanlyAndStaysAsItWas)
{
    std::string garbage;
    // 64 lines of text in place of the machine hive. Both the read and the write fail with error
    // 1015 when opening the root key, and the file is left byte for byte as it was.
    for (int i = 0; i < 64; ++i)
        garbage += "garbage, not a hive " + std::to_string(i) + "\n";
    {
        std::ofstream f(env.path("machine.db"), std::ios::binary);
        f << garbage;
    }
    uint32_t v = 0;
    EXPECT_FALSE(Reg::getValue(RV_REG_CHECK_PERIOD, nullptr, &v, 4));
    EXPECT_FALSE(setDword(RV_LOG_LEVEL, nullptr, 1));
    const std::string line =
        "Reg::openContext[133] Unable to open root key 'SOFTWARE\\Kavex\\KSSController' [WinErr(1015) The structure "
        "of one of the files containing registry data is corrupted.]";
    EXPECT_EQ(logLines(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(test::readFile(env.path("machine.db")), garbage);
}

TEST_F(RegTest, LockedHiveFailsAfterTheBusyTimeOut)
{
    ASSERT_TRUE(setDword(RV_LOG_LEVEL, nullptr, 1));
    ASSERT_TRUE(Reg::setValue(RV_LOCATION, u"known", u"Hall", 0));
    // The busy timeout is cut to 50 ms so the locked calls fail fast. The other connection holds
    // an exclusive transaction with an uncommitted delete.
    platform::testing::setRegistryBusyTimeoutMs(50);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(env.path("machine.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM reg_values", nullptr, nullptr, nullptr), SQLITE_OK);

    // The write fails with error 170. Opening a station context not yet in the hive fails the same
    // way, while reads still see the values from before the delete.
    EXPECT_FALSE(setDword(RV_LOG_LEVEL, nullptr, 2));
    char16_t location[32];
    EXPECT_FALSE(Reg::getValue(RV_LOCATION, u"newstation", location, sizeof location));
    // Readers go on, and so do opens of keys that exist.
    uint32_t v = 0;
    EXPECT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &v, 4));
    EXPECT_EQ(v, 1u);
    EXPECT_TRUE(Reg::getValue(RV_LOCATION, u"known", location, sizeof location));
    EXPECT_EQ(std::u16string(location), u"Hall");
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "Reg::setValue[244] Unable to set key 'LogLevel' [WinErr(170) The requested resource is in use.]",
                  "Reg::openContext[136] Unable to open context 'newstation' in root "
                  "'SOFTWARE\\Kavex\\KSSController\\SyncStations' [WinErr(170) The requested resource is in use.]"}));

    // After the rollback the lock is gone and writes succeed again.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(setDword(RV_LOG_LEVEL, nullptr, 2));
    EXPECT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &v, 4));
    EXPECT_EQ(v, 2u);
}

TEST_F(RegTest, UnwritableHiveAnswersAccessDeniedForReadsAndWrites)
{
    ASSERT_TRUE(setDword(RV_LOG_LEVEL, nullptr, 1));
    // Read-only mode refuses even reads, at the root key with error 5. The value written before
    // comes back once the mode is off.
    platform::testing::setRegistryReadOnly(true);
    uint32_t v = 0;
    EXPECT_FALSE(Reg::getValue(RV_LOG_LEVEL, nullptr, &v, 4));
    EXPECT_FALSE(setDword(RV_LOG_LEVEL, nullptr, 2));
    const std::string line =
        "Reg::openContext[133] Unable to open root key 'SOFTWARE\\Kavex\\KSSController' [WinErr(5) Access is denied.]";
    EXPECT_EQ(logLines(), (std::vector<std::string>{line, line}));

    platform::testing::setRegistryReadOnly(false);
    EXPECT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &v, 4));
    EXPECT_EQ(v, 1u);
}

TEST_F(RegTest, ThreadsReadAndWriteTogetherWithoutErrors)
{
    constexpr int kRounds = 150;
    int failures[3] = {};
    // Thread 0 writes and reads a machine-hive DWORD from 600 up, at or above its minimum. Thread
    // 1 creates and reads four station sub-keys. Thread 2 writes the user hive and reads the
    // machine hive. Each thread counts only into its own slot of failures.
    auto worker = [&](int t) {
        for (int i = 0; i < kRounds; ++i) {
            uint32_t v = 600 + static_cast<uint32_t>(i), back = 0;
            char16_t text[64];
            char16_t station[] = u"s0";
            station[1] = static_cast<char16_t>(u'0' + i % 4);
            bool ok = true;
            if (t == 0)
                ok = setDword(RV_REG_CHECK_PERIOD, nullptr, v) && Reg::getValue(RV_REG_CHECK_PERIOD, nullptr, &back, 4);
            else if (t == 1)
                ok = Reg::setValue(RV_LOCATION, station, u"Hall", 0) && Reg::getValue(RV_LOCATION, station, text, sizeof text);
            else
                ok = setDword(RV_LIST_ONLY, nullptr, i & 1) && Reg::getValue(RV_LOG_LEVEL, nullptr, &back, 4);
            if (!ok)
                ++failures[t];
        }
    };
    // No call may fail and nothing may be logged while the three run together.
    std::thread a(worker, 0), b(worker, 1), c(worker, 2);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failures[0] + failures[1] + failures[2], 0);
    EXPECT_TRUE(logLines().empty()) << test::readFile(env.path("kss.log"));
}

} // namespace
