// Files the service writes as root into places others may share: the event
// log named by KSS_EVENT_LOG and new private files (the test CA bundle). What
// somebody else put at the name is never written through, and a failed write
// leaves nothing behind.
#include "platform/EventLog.h"
#include "platform/LogFile.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace platform;

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(target) << "precious\n";
        setenv("KSS_EVENT_LOG", name.c_str(), 1);
    }
    void TearDown() override { unsetenv("KSS_EVENT_LOG"); }

    kss::test::TempEnv env;
    const std::string name = env.path("tmp/file");
    const std::string target = env.path("tmp/precious");
};

TEST_F(PrivateFiles, ANewFileIsPrivateAndHoldsEveryByte)
{
    std::string data(3 << 20, 'x');   // more than one write may take
    data.back() = 'y';
    std::string why;
    ASSERT_TRUE(writeNewPrivateFile(name, data, &why)) << why;
    EXPECT_EQ(modeOf(name) & 07777, 0600u);
    EXPECT_EQ(contents(name), data);

    // The name is taken now: a second write does not replace it.
    EXPECT_FALSE(writeNewPrivateFile(name, "other", &why));
    EXPECT_EQ(why, "something is already at that name");
    EXPECT_EQ(contents(name), data);
}

TEST_F(PrivateFiles, ANewFileIsNeverWrittenThroughWhatIsAtItsName)
{
    const struct {
        const char* what;
        std::function<void()> put;
    } cases[] = {
        {"a link to a file", [&] { ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0); }},
        {"a dangling link", [&] { ASSERT_EQ(symlink(env.path("tmp/made").c_str(), name.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(name.c_str());
        c.put();
        EXPECT_FALSE(writeNewPrivateFile(name, "secret"));
        EXPECT_EQ(contents(target), "precious\n");
        EXPECT_NE(access(env.path("tmp/made").c_str(), F_OK), 0);
    }
}

TEST_F(PrivateFiles, AFailedWriteLeavesNothingBehind)
{
    FailNth<&Syscalls::write> fail(1, ENOSPC);
    std::string why;
    EXPECT_FALSE(writeNewPrivateFile(name, "secret", &why));
    EXPECT_EQ(fail.calls(), 1u);
    EXPECT_FALSE(why.empty());
    EXPECT_NE(access(name.c_str(), F_OK), 0);
}

TEST_F(PrivateFiles, TheEventLogFileIsPrivateAndNeverFollowsALinkOrWaitsOnAFifo)
{
    ASSERT_TRUE(reportErrorEvent("KSSService", "first"));
    ASSERT_TRUE(reportErrorEvent("KSSService", "second"));
    EXPECT_EQ(contents(name), "KSSService: first\nKSSService: second\n");
    EXPECT_EQ(modeOf(name) & 07777, 0600u);

    unlink(name.c_str());
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    EXPECT_FALSE(reportErrorEvent("KSSService", "into the link"));
    EXPECT_EQ(contents(target), "precious\n");

    // Nobody reads this FIFO: the report fails at once instead of waiting.
    unlink(name.c_str());
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    EXPECT_FALSE(reportErrorEvent("KSSService", "into the FIFO"));
}

} // namespace
