// The machine-wide named mutex: one holder at a time, "already exists" for
// the next, released with its holder, a lock file open to Everyone, and no
// harm from whatever is found at the lock file's place.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace platform;

constexpr const char* kName = "Global\\KSSControllerMutex";

mode_t modeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class InstanceLockTest : public ::testing::Test {
protected:
    std::string lockFile() const { return env.path("run/KSSControllerMutex"); }
    kss::test::TempEnv env;
};

TEST_F(InstanceLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo)
{
    InstanceLock first;
    ASSERT_TRUE(first.acquire(kName));
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.path(), lockFile());

    InstanceLock second;
    setLastError(0);
    EXPECT_FALSE(second.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(second.held());
    // Asked again it is still refused, and the first keeps it.
    EXPECT_FALSE(second.acquire("KSSControllerMutex"));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(first.held());

    first.release();
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(second.acquire(kName));
    EXPECT_TRUE(std::filesystem::exists(lockFile()));   // left for the next holder

    // Going out of scope lets go too.
    {
        InstanceLock third;
        EXPECT_FALSE(third.acquire(kName));
    }
    second.release();
    {
        InstanceLock fourth;
        EXPECT_TRUE(fourth.acquire(kName));
    }
    InstanceLock fifth;
    EXPECT_TRUE(fifth.acquire(kName));
}

TEST_F(InstanceLockTest, LockFileIsOpenToEveryoneWhateverTheUmask)
{
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        std::filesystem::remove(lockFile());
        mode_t old = umask(mask);
        InstanceLock lock;
        bool ok = lock.acquire(kName);
        umask(old);
        ASSERT_TRUE(ok);
        EXPECT_EQ(modeOf(lockFile()), 0666u);
    }
    // A file of ours left with a narrower mode is opened up again.
    ASSERT_EQ(chmod(lockFile().c_str(), 0600), 0);
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire(kName));
    EXPECT_EQ(modeOf(lockFile()), 0666u);
}

TEST_F(InstanceLockTest, MissingRuntimeDirectoryIsMadeSharedLikeTmp)
{
    std::string dir = env.path("run/deeper");
    setenv("KSS_RUNTIME_DIR", dir.c_str(), 1);
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire(kName));
    EXPECT_EQ(modeOf(dir), 01777u);
    EXPECT_EQ(lock.path(), dir + "/KSSControllerMutex");
}

TEST_F(InstanceLockTest, BadNamesAndPlacesFailWithoutHarm)
{
    for (const char* name : {"", "Global\\", ".", "..", "Global\\..", "a/b", "../escape"}) {
        InstanceLock lock;
        setLastError(0);
        EXPECT_FALSE(lock.acquire(name)) << name;
        EXPECT_EQ(getLastError(), ERROR_INVALID_NAME) << name;
    }

    // A link planted at the lock file's place is not followed: the file it
    // points to keeps its mode.
    std::string target = env.path("precious");
    std::ofstream(target) << "x";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), lockFile().c_str()), 0);
    {
        InstanceLock lock;
        EXPECT_FALSE(lock.acquire(kName));
        EXPECT_NE(getLastError(), ERROR_SUCCESS);
        EXPECT_NE(getLastError(), ERROR_ALREADY_EXISTS);
    }
    EXPECT_EQ(modeOf(target), 0600u);
    std::filesystem::remove(lockFile());

    // A directory in its place.
    std::filesystem::create_directory(lockFile());
    {
        InstanceLock lock;
        EXPECT_FALSE(lock.acquire(kName));
        EXPECT_NE(getLastError(), ERROR_ALREADY_EXISTS);
    }
    std::filesystem::remove(lockFile());

    // A runtime directory that cannot be made (a file in the way).
    std::ofstream(env.path("notadir")) << "x";
    setenv("KSS_RUNTIME_DIR", env.path("notadir/run").c_str(), 1);
    {
        InstanceLock lock;
        EXPECT_FALSE(lock.acquire(kName));
        EXPECT_NE(getLastError(), ERROR_SUCCESS);
        EXPECT_FALSE(lock.held());
    }
}

TEST_F(InstanceLockTest, OpenFailureIsReportedWithItsError)
{
    FailNth<&Syscalls::open> fail(1, EACCES, 0);
    InstanceLock lock;
    EXPECT_FALSE(lock.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(lock.held());
}

} // namespace
