// Message target ids name notification sockets, so they differ between
// processes: a forked child's ids are not its parent's.
#include "platform/MessageTarget.h"
#include "platform/WinError.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace platform;

TEST(MessageTarget, IdsOfDifferentProcessesDiffer)
{
    std::vector<uint32_t> mine;
    std::vector<std::unique_ptr<MessageTarget>> keep;
    for (int i = 0; i < 3; ++i) {
        keep.push_back(std::make_unique<MessageTarget>());
        mine.push_back(keep.back()->id());
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t ids[3];
        std::vector<std::unique_ptr<MessageTarget>> theirs;
        for (auto& id : ids) {
            theirs.push_back(std::make_unique<MessageTarget>());
            id = theirs.back()->id();
        }
        // _exit leaves the child without running gtest's or static teardown; its status is 0 only
        // when all 12 id bytes reached the pipe.
        _exit(write(fds[1], ids, sizeof ids) == sizeof ids ? 0 : 1);
    }
    // The parent closes its write end so the read below ends at end-of-file if the child dies
    // early, rather than blocking.
    close(fds[1]);
    uint32_t theirs[3] = {};
    EXPECT_EQ(read(fds[0], theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // theirs starts zeroed, so a short read also fails the nonzero check, besides a zero id.
    for (uint32_t t : theirs) {
        EXPECT_NE(t, 0u);
        for (uint32_t m : mine)
            EXPECT_NE(t, m);
    }
}
