// The machine-wide named mutex: one holder at a time, "already exists" for
// the next, released with its holder, a lock file open to Everyone, and no
// harm from whatever is found at the lock file's place.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace {

using namespace platform;
namespace test = kss::test;

constexpr const char* kName = "Global\\KSSControllerMutex";

// A listening Unix socket at `path`, left behind as a socket file.
void bindSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
}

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

TEST_F(InstanceLockTest, BadNamesFailWithoutHarm)
{
    for (const char* name : {"", "Global\\", ".", "..", "Global\\..", "a/b", "../escape"}) {
        InstanceLock lock;
        setLastError(0);
        EXPECT_FALSE(lock.acquire(name)) << name;
        EXPECT_EQ(getLastError(), ERROR_INVALID_NAME) << name;
        EXPECT_EQ(lock.failure(), "the instance lock name \"" + std::string(name) + "\" is not a file name");
    }

    // A runtime directory that cannot be made (a file in the way).
    std::ofstream(env.path("notadir")) << "x";
    setenv("KSS_RUNTIME_DIR", env.path("notadir/run").c_str(), 1);
    InstanceLock lock;
    EXPECT_FALSE(lock.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.failure(), "cannot make the runtime directory \"" + env.path("notadir/run") +
                                  "\" (mkdir: Not a directory)");
}

// Whatever is found at the lock file's place in the shared directory is
// refused at once, named, and left as it was: nothing is followed, nothing
// waits (a FIFO opened for reading waits for a writer), no mode changes.
TEST_F(InstanceLockTest, SomethingOtherThanAFileAtItsPlaceIsRefusedAtOnce)
{
    const std::string target = env.path("precious");
    std::ofstream(target) << "x";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);

    struct Row {
        const char* kind;
        std::function<void(const std::string&)> make;
        bool madeAfterTheLook;   // the look before the open misses it
    } rows[] = {
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, false},
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, true},
        {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink("/nowhere", p.c_str()), 0); }, false},
        {"a directory", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }, false},
        {"a directory", [](const std::string& p) { ASSERT_TRUE(std::filesystem::create_directory(p)); }, true},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, true},
        {"a socket", [](const std::string& p) { bindSocket(p); }, false},
        {"a socket", [](const std::string& p) { bindSocket(p); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + (row.madeAfterTheLook ? " made after the look" : ""));
        std::filesystem::remove_all(lockFile());
        row.make(lockFile());
        std::optional<FailNth<&Syscalls::lstat>> blind;
        if (row.madeAfterTheLook)
            blind.emplace(1, ENOENT);
        InstanceLock lock;
        setLastError(0);
        EXPECT_FALSE(lock.acquire(kName));
        EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.holder(), 0);
        blind.reset();
        EXPECT_EQ(lock.failure(),
                  "the instance lock \"" + lockFile() + "\" is " + row.kind + ", not a regular file");
    }
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(test::readFile(target), "x");
}

TEST_F(InstanceLockTest, AHolderIsNamedByItsProcess)
{
    // Held in this process.
    InstanceLock mine;
    ASSERT_TRUE(mine.acquire(kName));
    EXPECT_EQ(mine.failure(), "");
    InstanceLock second;
    EXPECT_FALSE(second.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second.holder(), getpid());
    EXPECT_EQ(second.failure(),
              "the instance lock \"" + lockFile() + "\" is held by process " + std::to_string(getpid()));
    mine.release();

    // Held by another process.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        InstanceLock lock;
        char c = lock.acquire(kName) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // Holds it until the parent closes its end.
        [[maybe_unused]] ssize_t n = read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    InstanceLock third;
    EXPECT_FALSE(third.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(third.holder(), child);
    EXPECT_EQ(third.failure(),
              "the instance lock \"" + lockFile() + "\" is held by process " + std::to_string(child));
    close(done[1]);
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Gone with its holder.
    EXPECT_TRUE(third.acquire(kName));
    EXPECT_EQ(third.holder(), 0);
    EXPECT_EQ(third.failure(), "");
}

TEST_F(InstanceLockTest, OpenFailureIsReportedWithItsError)
{
    FailNth<&Syscalls::open> fail(1, EACCES, 0);
    InstanceLock lock;
    EXPECT_FALSE(lock.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.failure(), "cannot open the instance lock \"" + lockFile() + "\": Permission denied");
}

} // namespace
