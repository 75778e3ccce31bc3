// The log file's size limit: a full file becomes "<path>.1" and a new one
// begins, so no stream of lines fills the disk; what is at the ".1" name
// and is not the writer's own is never followed, replaced or written.
#include "platform/LogFile.h"

#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"
#include "tests/platform/AsOtherUser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace platform;
namespace test = kss::test;

constexpr uint64_t kLimit = 100;

class LogFileLimit : public ::testing::Test {
protected:
    void SetUp() override { setenv("KSS_LOG_LIMIT_BYTES", std::to_string(kLimit).c_str(), 1); }
    void TearDown() override { unsetenv("KSS_LOG_LIMIT_BYTES"); }

    static uint64_t sizeOf(const std::string& path)
    {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    // "line NN" and filler to `width` bytes with its newline.
    static std::string line(int n, size_t width = 30)
    {
        std::string text = "line " + std::to_string(n) + " ";
        text.resize(width - 1, '.');
        return text + "\n";
    }

    test::TempEnv env;
    const std::string log = env.path("tmp/KSSController.log");
    const std::string older = log + ".1";
    const std::string precious = env.path("precious");
};

TEST_F(LogFileLimit, TheLimitComesFromTheConstantUnlessATestSetsIt)
{
    const struct {
        const char* value;   // null: unset
        uint64_t limit;
    } rows[] = {
        {nullptr, LOG_FILE_LIMIT}, {"", LOG_FILE_LIMIT},    {"abc", LOG_FILE_LIMIT}, {"0", LOG_FILE_LIMIT},
        {"-5", LOG_FILE_LIMIT},    {"12x", LOG_FILE_LIMIT}, {"100", 100},            {"1048576", 1048576},
        {"99999999999999999999999", LOG_FILE_LIMIT},
    };
    EXPECT_EQ(LOG_FILE_LIMIT, 10u << 20);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value)
            setenv("KSS_LOG_LIMIT_BYTES", row.value, 1);
        else
            unsetenv("KSS_LOG_LIMIT_BYTES");
        EXPECT_EQ(logFileLimit(), row.limit);
    }
}

TEST_F(LogFileLimit, AFullFileBecomesTheOlderOneAndANewOneBegins)
{
    const mode_t old = ::umask(0);
    std::vector<std::string> lines;
    for (int n = 0; n < 20; ++n) {
        lines.push_back(line(n));
        std::string why;
        ASSERT_TRUE(appendToLogFile(log, lines.back(), &why)) << why;
        // At most the limit and the line that crossed it.
        EXPECT_LE(sizeOf(log), kLimit + 30) << n;
        EXPECT_LE(sizeOf(older), kLimit + 30) << n;
    }
    ::umask(old);
    // 30-byte lines: the fourth takes a file past 100 bytes, the fifth
    // starts the next one. Only the last two files are kept.
    EXPECT_EQ(test::readFile(log), lines[16] + lines[17] + lines[18] + lines[19]);
    EXPECT_EQ(test::readFile(older), lines[12] + lines[13] + lines[14] + lines[15]);
    // Both private, whatever the umask.
    for (const std::string& path : {log, older}) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

// A line longer than the limit still goes whole into a file of its own.
TEST_F(LogFileLimit, ALongLineIsWrittenWhole)
{
    const std::string longLine = line(1, 250);
    ASSERT_TRUE(appendToLogFile(log, longLine));
    ASSERT_TRUE(appendToLogFile(log, line(2)));
    EXPECT_EQ(test::readFile(older), longLine);
    EXPECT_EQ(test::readFile(log), line(2));
}

// What someone put at the ".1" name (the default log lives in a shared
// temporary folder) is left as it was; the full file is emptied instead, so
// the log stays bounded all the same.
TEST_F(LogFileLimit, WhatIsPlantedAtTheOlderNameIsLeftAlone)
{
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* what;
        std::function<void()> plant;
        bool needsRoot;
    } rows[] = {
        {"a link to a file", [&] { ASSERT_EQ(symlink(precious.c_str(), older.c_str()), 0); }, false},
        {"a dangling link", [&] { ASSERT_EQ(symlink(env.path("made").c_str(), older.c_str()), 0); }, false},
        {"a directory", [&] { ASSERT_TRUE(std::filesystem::create_directory(older)); }, false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(older.c_str(), 0666), 0); }, false},
        {"another user's file",
         [&] {
             std::ofstream(older) << "theirs\n";
             ASSERT_EQ(::chown(older.c_str(), test::kOtherUid, test::kOtherUid), 0);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needsRoot && !root)
            continue;
        std::filesystem::remove_all(older);
        std::filesystem::remove(log);
        std::ofstream(precious) << "precious\n";
        row.plant();
        struct stat before{};
        ASSERT_EQ(::lstat(older.c_str(), &before), 0);
        for (int n = 0; n < 12; ++n) {
            ASSERT_TRUE(appendToLogFile(log, line(n)));
            EXPECT_LE(sizeOf(log), kLimit + 30) << n;
        }
        EXPECT_EQ(test::readFile(log), line(8) + line(9) + line(10) + line(11));
        struct stat after{};
        ASSERT_EQ(::lstat(older.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(test::readFile(precious), "precious\n");
        EXPECT_FALSE(std::filesystem::exists(env.path("made")));
        if (row.needsRoot) {
            EXPECT_EQ(test::readFile(older), "theirs\n");
        }
    }
}

// An older file of the writer's own is replaced.
TEST_F(LogFileLimit, TheWritersOwnOlderFileIsReplaced)
{
    std::ofstream(older) << "stale\n";
    std::ofstream(log) << std::string(kLimit, 'x');
    ASSERT_TRUE(appendToLogFile(log, line(1)));
    EXPECT_EQ(test::readFile(older), std::string(kLimit, 'x'));
    EXPECT_EQ(test::readFile(log), line(1));
}

TEST_F(LogFileLimit, AFailedRenameEmptiesTheFileInstead)
{
    std::ofstream(log) << std::string(kLimit, 'x');
    {
        FailNth<&Syscalls::rename> fail(1, EPERM);
        ASSERT_TRUE(appendToLogFile(log, line(1)));
        EXPECT_EQ(fail.calls(), 1u);
    }
    EXPECT_EQ(test::readFile(log), line(1));
    EXPECT_FALSE(std::filesystem::exists(older));
}

} // namespace
