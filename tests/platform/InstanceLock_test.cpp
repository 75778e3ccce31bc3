// The named mutex: one holder at a time, "already exists" for the next,
// released with its holder, a lock file no other user can open (and so none
// can hold), its holder seen by others without opening it, and no harm from
// whatever is found at the lock file's place.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"
#include "tests/platform/AsOtherUser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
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

TEST_F(InstanceLockTest, LockFileIsPrivateWhateverTheUmask)
{
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        std::filesystem::remove(lockFile());
        mode_t old = umask(mask);
        InstanceLock lock;
        bool ok = lock.acquire(kName);
        umask(old);
        ASSERT_TRUE(ok);
        EXPECT_EQ(modeOf(lockFile()), 0600u);
    }
    // A file of ours left open to everyone (as an older version made it) is
    // closed to them again.
    ASSERT_EQ(chmod(lockFile().c_str(), 0666), 0);
    InstanceLock lock;
    ASSERT_TRUE(lock.acquire(kName));
    EXPECT_EQ(modeOf(lockFile()), 0600u);
}

TEST_F(InstanceLockTest, MissingRuntimeDirectoryIsMadeWritableByItsOwnerOnly)
{
    std::string dir = env.path("run/deeper");
    setenv("KSS_RUNTIME_DIR", dir.c_str(), 1);
    mode_t old = umask(0);
    InstanceLock lock;
    bool ok = lock.acquire(kName);
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(dir), 0755u);
    EXPECT_EQ(lock.path(), dir + "/KSSControllerMutex");
}

// flock() needs only an open descriptor: a lock file another user could
// open was a lock that user could hold, keeping the service from starting.
TEST_F(InstanceLockTest, AnOrdinaryUserCanNeitherOpenNorHoldRootsLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    {
        InstanceLock made;
        ASSERT_TRUE(made.acquire(kName));
    }
    const std::string file = lockFile();
    std::optional<std::string> answer = test::asOtherUser([&] {
        int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return std::string(flock(fd, LOCK_EX | LOCK_NB) == 0 ? "held it" : "opened it");
        return std::string(errno == EACCES ? "refused" : std::strerror(errno));
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "refused");
    InstanceLock service;
    EXPECT_TRUE(service.acquire(kName)) << service.failure();
}

// A file that another user put at the lock's place (in a folder that was
// open to them) is theirs to hold: refused, and left as it was.
TEST_F(InstanceLockTest, AFileOfAnotherUserAtItsPlaceIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    std::ofstream(lockFile()) << "";
    ASSERT_EQ(chmod(lockFile().c_str(), 0666), 0);
    ASSERT_EQ(chown(lockFile().c_str(), test::kOtherUid, test::kOtherUid), 0);
    InstanceLock lock;
    setLastError(0);
    EXPECT_FALSE(lock.acquire(kName));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.failure(), "the instance lock \"" + lockFile() + "\" belongs to user " +
                                  std::to_string(test::kOtherUid) + ", not to this process's user");
    EXPECT_EQ(modeOf(lockFile()), 0666u);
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

// Holds the lock `name` in a child process until destroyed.
class HeldElsewhere {
public:
    explicit HeldElsewhere(const char* name)
    {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);
            InstanceLock lock;
            char c = lock.acquire(name) ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(2);
            [[maybe_unused]] ssize_t n = read(done[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char c = 0;
        held_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        done_ = done[1];
    }
    ~HeldElsewhere()
    {
        if (done_ >= 0)
            close(done_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int done_ = -1;
    bool held_ = false;
};

// Whether the service's lock is held, as an ordinary user asks it: the file
// in the service's folder is looked up in /proc/locks, never opened.
TEST_F(InstanceLockTest, HeldByAnotherIsLearnedWithoutOpeningTheFile)
{
    long holder = -1;
    EXPECT_FALSE(InstanceLock::heldByAnother(kName, &holder)) << "no file yet";
    EXPECT_EQ(holder, 0);
    {
        InstanceLock mine;
        ASSERT_TRUE(mine.acquire(kName));
        EXPECT_FALSE(InstanceLock::heldByAnother(kName, &holder)) << "held by this process, not another";
    }
    EXPECT_FALSE(InstanceLock::heldByAnother(kName, &holder)) << "a file nobody holds";
    EXPECT_FALSE(InstanceLock::heldByAnother("a/b", &holder)) << "not a file name";

    HeldElsewhere other(kName);
    ASSERT_TRUE(other.held());
    EXPECT_TRUE(InstanceLock::heldByAnother(kName, &holder));
    EXPECT_EQ(holder, other.pid());
    EXPECT_TRUE(InstanceLock::heldByAnother("KSSControllerMutex"));

    // A link at the name is not followed to the held file's locks.
    const std::string elsewhere = env.path("elsewhere");
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    ASSERT_EQ(symlink(lockFile().c_str(), (elsewhere + "/KSSControllerMutex").c_str()), 0);
    setenv("KSS_RUNTIME_DIR", elsewhere.c_str(), 1);
    EXPECT_FALSE(InstanceLock::heldByAnother(kName, &holder));
    EXPECT_EQ(holder, 0);
    setenv("KSS_RUNTIME_DIR", env.path("run").c_str(), 1);

    if (geteuid() != 0)
        return;
    // An ordinary user, who may not open root's lock file, still sees it held.
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    std::optional<std::string> seen = test::asOtherUser([] {
        long pid = 0;
        return InstanceLock::heldByAnother(kName, &pid) ? "held by " + std::to_string(pid) : std::string("free");
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "held by " + std::to_string(other.pid()));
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
