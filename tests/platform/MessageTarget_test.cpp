// Posted messages: delivery in order, failure once the target is gone, ids
// never reused, and posting from many threads.
#include "platform/MessageTarget.h"
#include "platform/WinError.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace platform;

// The target counts as signalled only while a message waits in its queue: a wait with a timeout of
// 0 returns WAIT_TIMEOUT when it is empty and WAIT_OBJECT_0 when it is not, so the check never
// blocks.
TEST(MessageTarget, DeliversInOrderAndSignalsWhileNotEmpty)
{
    MessageTarget target;
    ASSERT_NE(target.id(), 0u);
    EXPECT_EQ(waitForSingleObject(target, 0), WAIT_TIMEOUT);

    ASSERT_TRUE(postMessage(target.id(), 0x8001, 7, 1));
    ASSERT_TRUE(postMessage(target.id(), 0x8001, 8, 2));
    EXPECT_EQ(waitForSingleObject(target, 0), WAIT_OBJECT_0);

    Message m{};
    // Here peek takes the oldest message off the queue. After it and one get, peek finds nothing,
    // so the second message (lParam 2) can only have come from get.
    ASSERT_TRUE(target.peek(m));
    EXPECT_EQ(m.message, 0x8001u);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_EQ(m.lParam, 1);
    EXPECT_EQ(waitForSingleObject(target, 0), WAIT_OBJECT_0);   // one still waiting
    ASSERT_TRUE(target.get(m, 1000));
    EXPECT_EQ(m.lParam, 2);
    EXPECT_FALSE(target.peek(m));
    EXPECT_EQ(waitForSingleObject(target, 0), WAIT_TIMEOUT);
}

// An id stays dead once its target is destroyed. Posting to it fails with ERROR_INVALID_HANDLE,
// and this still holds after a new target has been made, because the new one gets a different id.
// Zero is never a target's id.
TEST(MessageTarget, PostingToAGoneTargetFailsAndIdsAreNotReused)
{
    uint32_t oldId;
    {
        MessageTarget gone;
        oldId = gone.id();
    }
    setLastError(0);
    EXPECT_FALSE(postMessage(oldId, 0x8001, 1, 1));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);

    MessageTarget fresh;
    EXPECT_NE(fresh.id(), oldId);
    EXPECT_FALSE(postMessage(oldId, 0x8001, 1, 1));
    EXPECT_FALSE(postMessage(0, 0x8001, 1, 1));
}

TEST(MessageTarget, ManyPostersNothingLost)
{
    MessageTarget target;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                postMessage(target.id(), 0x8001, static_cast<uint64_t>(t), i);
        });
    int received = 0;
    std::vector<int64_t> lastPerThread(kThreads, -1);
    Message m{};
    // The loop ends after 2000 messages, or when get times out. A lost message therefore ends the
    // loop, and the count check after the joins reports it.
    while (received < kThreads * kEach && target.get(m, 10000)) {
        // Each poster's messages arrive in the order it posted them.
        EXPECT_GT(m.lParam, lastPerThread[m.wParam]);
        lastPerThread[m.wParam] = m.lParam;
        ++received;
    }
    for (auto& th : posters)
        th.join();
    EXPECT_EQ(received, kThreads * kEach);
}

// A queue holding MAX_QUEUED messages refuses the next post with ERROR_NOT_ENOUGH_QUOTA and keeps
// its count. Taking one off with peek frees exactly one slot: the post of -2 fits, and the post of
// -3 is refused again.
TEST(MessageTarget, AFullQueueRefusesPostsUntilDrained)
{
    MessageTarget target;
    for (size_t i = 0; i < MessageTarget::MAX_QUEUED; ++i)
        ASSERT_TRUE(postMessage(target.id(), 0x8001, 1, static_cast<int64_t>(i))) << i;
    setLastError(0);
    EXPECT_FALSE(postMessage(target.id(), 0x8001, 1, -1));
    EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_EQ(target.pending(), MessageTarget::MAX_QUEUED);

    Message m{};
    ASSERT_TRUE(target.peek(m));
    EXPECT_EQ(m.lParam, 0);
    EXPECT_TRUE(postMessage(target.id(), 0x8001, 1, -2));
    EXPECT_FALSE(postMessage(target.id(), 0x8001, 1, -3));
}

// Ids name notification sockets shared by every process of the machine:
// two processes never hand out the same id.
