// Where the system keeps its files: defaults and environment overrides, and
// creating directories with their parents.
#include "platform/Paths.h"

#include "platform/WinError.h"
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
    // Each name in kNames is recorded as nullopt when it is unset. This keeps unset apart from
    // set-but-empty, which the path functions treat alike in some cases but the restore must not.
    SavedEnvironment()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    // Each variable is put back exactly as found: set again to its saved value, or unset if it was
    // missing.
    ~SavedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Only these names are restored. A variable a test changes that is missing from this list
    // keeps the test's value in every later test of the process.
    static constexpr const char* kNames[] = {"KSS_MACHINE_DB",       "KSS_USER_DB",     "KSS_MACHINE_KEY",
                                             "KSS_RUNTIME_DIR",      "KSS_STATION_DIR", "TMPDIR",
                                             "XDG_CONFIG_HOME",      "HOME",            "KSS_USER_RUNTIME_DIR",
                                             "XDG_RUNTIME_DIR"};

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class PathsTest : public ::testing::Test {
protected:
    SavedEnvironment saved_;   // first in, last out: restored after TempEnv is gone
    kss::test::TempEnv env_;
};

// This is one row of a path table. env is applied in order before path is called, and path is a
// function so that it reads the environment at the moment of the call.
struct PathCase {
    const char* name;
    std::function<std::string()> path;
    std::vector<std::pair<const char*, const char*>> env;   // value null: unset
    std::string expected;
};

// Variables set by one case stay set for the next, because nothing resets them between rows. So
// each row sets every variable its result depends on. A relative XDG_CONFIG_HOME such as "cfg" is
// ignored in favour of HOME. A relative XDG_RUNTIME_DIR gives "" and no folder. TMPDIR "/a/b///"
// collapses to "/a/b/", and "/" stays "/".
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
        {"user runtime dir set", userRuntimeDir, {{"KSS_USER_RUNTIME_DIR", "/x/ur"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/x/ur"},
        {"user runtime dir from XDG", userRuntimeDir, {{"KSS_USER_RUNTIME_DIR", nullptr}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/kssc"},
        {"user runtime dir, XDG relative", userRuntimeDir, {{"KSS_USER_RUNTIME_DIR", nullptr}, {"XDG_RUNTIME_DIR", "run/user/7"}}, ""},
        {"user runtime dir, neither", userRuntimeDir, {{"KSS_USER_RUNTIME_DIR", ""}, {"XDG_RUNTIME_DIR", nullptr}}, ""},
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
        // A null value unsets the variable, which tests the fallback rather than the empty-string
        // case.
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
    // rfind(prefix, 0) == 0 is a starts-with test. The "/" after the directory keeps a sibling
    // such as dir + "x" from passing.
    for (const std::string& path :
         {machineDbPath(), userDbPath(), machineKeyPath(), runtimeDir(), userRuntimeDir(), stationDir(), tempDir()})
        EXPECT_EQ(path.rfind(env_.dir() + "/", 0), 0u) << path;
}

bool isDir(const std::string& path) { return std::filesystem::is_directory(path); }

// Rows run in order, so the second "a/b/c" row finds it made by the first. Success needs only the
// end directory to exist, so "a/./d/../e" must yield a/e. A regular file at the path gives
// ERROR_ALREADY_EXISTS, a file in the middle gives ERROR_PATH_NOT_FOUND, and an empty path or one
// with a NUL gives ERROR_INVALID_PARAMETER.
TEST_F(PathsTest, MakeDirectories)
{
    // This regular file is what the two failure rows run into.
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
        // The error is cleared first, so a code left by an earlier row cannot satisfy the check.
        setLastError(0);
        EXPECT_EQ(makeDirectories(row.path), row.ok);
        if (row.ok)
            EXPECT_TRUE(isDir(row.mustExist));
        else
            EXPECT_EQ(getLastError(), row.error);
    }
    // The path with an embedded NUL must be refused whole, not cut at the NUL, which would make
    // "bad" in the current directory.
    EXPECT_FALSE(std::filesystem::exists("bad"));
}

// The umask 022 would turn 0775 into 0755. Expecting 0775 shows that the mode asked for is applied
// in full whatever the umask.
TEST_F(PathsTest, MadeDirectoryHasTheModeExactly)
{
    // The umask is restored before the assert, so a failure cannot leave it changed for later
    // tests.
    mode_t old = ::umask(022);
    bool made = makeDirectories(env_.path("parent/run"), 0775);
    ::umask(old);
    ASSERT_TRUE(made);
    struct stat st{};
    ASSERT_EQ(::stat(env_.path("parent/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
}

// What the service refuses to serve from: a folder in which another user
// could create, replace or jam its socket and lock.
TEST_F(PathsTest, RuntimeFolderSafety)
{
    const bool root = ::geteuid() == 0;
    // The required owner named in each message depends on whether the check runs as root.
    const std::string owner = root ? "owned by root with mode 0755"
                                   : "owned by user " + std::to_string(::geteuid()) + " and writable by no one else";
    const std::string good = env_.path("good");
    ASSERT_TRUE(makeDirectories(good, 0755));
    std::ofstream(env_.path("file")) << "x";
    struct Row {
        const char* name;
        std::function<void(const std::string&)> make;   // null: nothing made
        std::string problem;                            // "" when safe; the folder's name follows "the runtime folder "
        bool needsRoot;
    } rows[] = {
        {"0755", [](const std::string& p) { ASSERT_TRUE(makeDirectories(p, 0755)); }, "", false},
        {"0700", [](const std::string& p) { ASSERT_TRUE(makeDirectories(p, 0700)); }, "", false},
        {"1777", [](const std::string& p) { ASSERT_TRUE(makeDirectories(p, 01777)); },
         " is writable by every user (mode 1777); it must be " + owner, false},
        {"0757", [](const std::string& p) { ASSERT_TRUE(makeDirectories(p, 0757)); },
         " is writable by every user (mode 0757); it must be " + owner, false},
        {"0775", [](const std::string& p) { ASSERT_TRUE(makeDirectories(p, 0775)); },
         " is writable by its group (mode 0775); it must be " + owner, false},
        {"missing", nullptr, " does not exist", false},
        {"a file", [](const std::string& p) { std::ofstream(p) << "x"; },
         " is not a directory; it must be a directory " + owner, false},
        {"a link to a good folder", [&](const std::string& p) { ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0); },
         " is a symbolic link; it must be a directory " + owner, false},
        {"another user's 0755",
         [](const std::string& p) {
             ASSERT_TRUE(makeDirectories(p, 0755));
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         " belongs to user 65534; it must be " + owner, true},
    };
    // n gives each row a fresh folder (rt0, rt1, ...), so no row sees what an earlier one made.
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only root can chown a folder to another user, so that row is skipped otherwise.
        if (row.needsRoot && !root)
            continue;
        const std::string dir = env_.path("rt" + std::to_string(n++));
        if (row.make)
            row.make(dir);
        // Each folder is checked with and without a trailing slash. The message quotes the name as
        // it was asked.
        for (const std::string& asked : {dir, dir + "/"}) {
            // problem starts non-empty, so a safe folder shows that the check empties it rather
            // than leaving it alone.
            std::string problem = "left over";
            EXPECT_EQ(runtimeDirIsSafe(asked, problem), row.problem.empty());
            EXPECT_EQ(problem, row.problem.empty() ? "" : "the runtime folder \"" + asked + "\"" + row.problem);
        }
    }
}

// Where an ordinary user's process makes its pipes and lock: never in a
// folder that is root's or another user's.
TEST_F(PathsTest, ServingFolderOfAnOrdinaryUser)
{
    // Without root the test folder belongs to this user, so the serving folder is the runtime
    // folder itself.
    if (::geteuid() != 0) {
        // The test folder is this user's own, so it serves from there.
        EXPECT_EQ(servingRuntimeDir(), runtimeDir());
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(servingRuntimeDir(), runtimeDir()) << "root serves from the service's folder";
    setenv("KSS_RUNTIME_DIR", "/proc/no-such-folder", 1);
    // For root the configured folder is returned even when it cannot exist. No check or fallback
    // applies.
    EXPECT_EQ(servingRuntimeDir(), "/proc/no-such-folder") << "root serves from the service's folder, whatever it is";

    // The other user must be able to reach the folders inside the test directory.
    ASSERT_EQ(::chmod(env_.dir().c_str(), 0755), 0);
    const std::string open = env_.path("open");
    // open is writable by all. users belongs to the other user and is where that user's fallback
    // folder kssc is made. mine, inside open, also belongs to that user, and link-to-mine points
    // at it.
    ASSERT_TRUE(makeDirectories(open, 0777));
    const std::string users = env_.path("users");
    ASSERT_TRUE(makeDirectories(users, 0755));
    ASSERT_EQ(::chown(users.c_str(), kss::test::kOtherUid, kss::test::kOtherUid), 0);
    const std::string mine = open + "/mine";
    ASSERT_TRUE(makeDirectories(mine, 0755));
    ASSERT_EQ(::chown(mine.c_str(), kss::test::kOtherUid, kss::test::kOtherUid), 0);
    ASSERT_EQ(symlink(mine.c_str(), (open + "/link-to-mine").c_str()), 0);
    const std::string userDir = users + "/kssc";

    struct Row {
        const char* name;
        std::string runtime;
        const char* user;       // KSS_USER_RUNTIME_DIR; null: unset, with XDG_RUNTIME_DIR unset too
        std::string expected;
    } rows[] = {
        {"root's folder", env_.path("run"), userDir.c_str(), userDir},
        {"root's folder, no user folder", env_.path("run"), nullptr, env_.path("run")},
        {"a folder of the user's own", mine, userDir.c_str(), mine},
        {"a link to the user's own", open + "/link-to-mine", userDir.c_str(), userDir},
        {"missing, could be made", open + "/new/run", userDir.c_str(), open + "/new/run"},
        {"missing, in root's folder", env_.path("run") + "/sub", userDir.c_str(), userDir},
    };
    // A folder the user owns is served from directly. A missing one is served from when it could
    // be made, as under open. A link, even to the user's own folder, is not followed, and neither
    // is a place under root's folder; both fall back to userDir. With no user folder configured,
    // root's folder comes back as is.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // userDir is removed first, so each row that falls back shows that it is made anew.
        std::filesystem::remove_all(userDir);
        setenv("KSS_RUNTIME_DIR", row.runtime.c_str(), 1);
        // XDG_RUNTIME_DIR is unset so that only KSS_USER_RUNTIME_DIR decides the user folder.
        unsetenv("XDG_RUNTIME_DIR");
        if (row.user)
            setenv("KSS_USER_RUNTIME_DIR", row.user, 1);
        else
            unsetenv("KSS_USER_RUNTIME_DIR");
        // The call runs as the other user. An empty result fails the row, since nothing can then
        // be compared.
        std::optional<std::string> serving = kss::test::asOtherUser([] { return servingRuntimeDir(); });
        ASSERT_TRUE(serving);
        EXPECT_EQ(*serving, row.expected);
        // A fallback folder must be made private: mode 0700 and owned by the user who asked.
        if (row.expected == userDir) {
            struct stat st{};
            ASSERT_EQ(::lstat(userDir.c_str(), &st), 0) << "the user's folder is made";
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, kss::test::kOtherUid);
        }
    }
}

TEST_F(PathsTest, FailedMkdirLeavesNothingAndSaysWhy)
{
    // mkdir fails with EACCES, which must come back as ERROR_ACCESS_DENIED, with the failing call
    // named as "mkdir". Since the first level fails, "x" must not exist afterwards.
    FailNth<&Syscalls::mkdir> fail(1, EACCES, 0);
    EXPECT_FALSE(makeDirectories(env_.path("x/y")));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_STREQ(lastSysFailure().call, "mkdir");
    EXPECT_FALSE(std::filesystem::exists(env_.path("x")));
}

// Four threads make the same nested path at once. Each must succeed even when another thread made
// some level first between its look and its mkdir, so a directory that appears mid-way counts as
// made.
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
