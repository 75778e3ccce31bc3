// Where the system keeps its files: defaults and environment overrides, and
// creating directories with their parents.
#include "platform/Paths.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Saves the variables the paths read and puts them back afterwards, so a
// test that sets or unsets them leaves the process as it found it.
class SavedEnvironment {
public:
    SavedEnvironment()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~SavedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    static constexpr const char* kNames[] = {"KSS_MACHINE_DB", "KSS_USER_DB", "KSS_MACHINE_KEY", "KSS_RUNTIME_DIR",
                                             "KSS_STATION_DIR", "TMPDIR", "XDG_CONFIG_HOME", "HOME"};

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class PathsTest : public ::testing::Test {
protected:
    SavedEnvironment saved_;   // first in, last out: restored after TempEnv is gone
    kss::test::TempEnv env_;
};

struct PathCase {
    const char* name;
    std::function<std::string()> path;
    std::vector<std::pair<const char*, const char*>> env;   // value null: unset
    std::string expected;
};

TEST_F(PathsTest, DefaultsAndOverrides)
{
    const PathCase cases[] = {
        {"machine db set", machineDbPath, {{"KSS_MACHINE_DB", "/x/m.db"}}, "/x/m.db"},
        {"machine db unset", machineDbPath, {{"KSS_MACHINE_DB", nullptr}}, "/var/lib/kssc/machine.db"},
        {"machine db empty", machineDbPath, {{"KSS_MACHINE_DB", ""}}, "/var/lib/kssc/machine.db"},
        {"user db set", userDbPath, {{"KSS_USER_DB", "/x/u.db"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/x/u.db"},
        {"user db from XDG", userDbPath, {{"KSS_USER_DB", nullptr}, {"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, "/cfg/kssc/user.db"},
        {"user db from HOME", userDbPath, {{"KSS_USER_DB", nullptr}, {"XDG_CONFIG_HOME", nullptr}, {"HOME", "/home/u"}}, "/home/u/.config/kssc/user.db"},
        {"user db, XDG empty", userDbPath, {{"KSS_USER_DB", nullptr}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/kssc/user.db"},
        {"user db, XDG relative", userDbPath, {{"KSS_USER_DB", nullptr}, {"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/kssc/user.db"},
        {"machine key set", machineKeyPath, {{"KSS_MACHINE_KEY", "/x/k"}}, "/x/k"},
        {"machine key unset", machineKeyPath, {{"KSS_MACHINE_KEY", nullptr}}, "/var/lib/kssc/machine.key"},
        {"runtime dir set", runtimeDir, {{"KSS_RUNTIME_DIR", "/x/run"}}, "/x/run"},
        {"runtime dir unset", runtimeDir, {{"KSS_RUNTIME_DIR", nullptr}}, "/run/kssc"},
        {"station dir set", stationDir, {{"KSS_STATION_DIR", "/x/st"}}, "/x/st"},
        {"station dir unset", stationDir, {{"KSS_STATION_DIR", nullptr}}, ""},
        {"temp dir unset", tempDir, {{"TMPDIR", nullptr}}, "/tmp/"},
        {"temp dir empty", tempDir, {{"TMPDIR", ""}}, "/tmp/"},
        {"temp dir plain", tempDir, {{"TMPDIR", "/a/b"}}, "/a/b/"},
        {"temp dir with slash", tempDir, {{"TMPDIR", "/a/b/"}}, "/a/b/"},
        {"temp dir with slashes", tempDir, {{"TMPDIR", "/a/b///"}}, "/a/b/"},
        {"temp dir root", tempDir, {{"TMPDIR", "/"}}, "/"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.env) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(c.path(), c.expected);
    }
}

TEST_F(PathsTest, TestEnvironmentPointsEverythingIntoItsDirectory)
{
    for (const std::string& path : {machineDbPath(), userDbPath(), machineKeyPath(), runtimeDir(), stationDir(), tempDir()})
        EXPECT_EQ(path.rfind(env_.dir() + "/", 0), 0u) << path;
}

bool isDir(const std::string& path) { return std::filesystem::is_directory(path); }

TEST_F(PathsTest, MakeDirectories)
{
    std::ofstream(env_.path("file")) << "x";
    ASSERT_TRUE(isDir(env_.dir()));
    struct Row {
        std::string path;
        bool ok;
        uint32_t error;          // when not ok
        std::string mustExist;   // when ok
    } rows[] = {
        {env_.path("a/b/c"), true, 0, env_.path("a/b/c")},
        {env_.path("a/b/c"), true, 0, env_.path("a/b/c")},   // already there
        {env_.path("a/b"), true, 0, env_.path("a/b")},
        {env_.path("t/u/"), true, 0, env_.path("t/u")},
        {env_.path("p//q///r"), true, 0, env_.path("p/q/r")},
        {env_.path("a/./d/../e"), true, 0, env_.path("a/e")},
        {env_.dir(), true, 0, env_.dir()},
        {"/", true, 0, "/"},
        {env_.path("file"), false, ERROR_ALREADY_EXISTS, ""},
        {env_.path("file/sub"), false, ERROR_PATH_NOT_FOUND, ""},
        {"", false, ERROR_INVALID_PARAMETER, ""},
        {std::string("bad\0name", 8), false, ERROR_INVALID_PARAMETER, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        setLastError(0);
        EXPECT_EQ(makeDirectories(row.path), row.ok);
        if (row.ok)
            EXPECT_TRUE(isDir(row.mustExist));
        else
            EXPECT_EQ(getLastError(), row.error);
    }
    EXPECT_FALSE(std::filesystem::exists("bad"));
}

TEST_F(PathsTest, MadeDirectoryHasTheModeExactly)
{
    mode_t old = ::umask(022);
    bool made = makeDirectories(env_.path("parent/run"), 01777);
    ::umask(old);
    ASSERT_TRUE(made);
    struct stat st{};
    ASSERT_EQ(::stat(env_.path("parent/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(PathsTest, FailedMkdirLeavesNothingAndSaysWhy)
{
    FailNth<&Syscalls::mkdir> fail(1, EACCES, 0);
    EXPECT_FALSE(makeDirectories(env_.path("x/y")));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_STREQ(lastSysFailure().call, "mkdir");
    EXPECT_FALSE(std::filesystem::exists(env_.path("x")));
}

TEST_F(PathsTest, RacingCreatorsBothSucceed)
{
    const std::string target = env_.path("race/one/two/three");
    bool results[4] = {};
    std::vector<std::thread> threads;
    for (bool& r : results)
        threads.emplace_back([&] { r = makeDirectories(target); });
    for (auto& t : threads)
        t.join();
    for (bool r : results)
        EXPECT_TRUE(r);
    EXPECT_TRUE(isDir(target));
}

} // namespace
