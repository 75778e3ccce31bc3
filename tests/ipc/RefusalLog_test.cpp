// Lines about refused requests, bounded per uid: a few a minute, then one
// line counting what was left out, in a table of uids that is bounded too.
#include "ipc/PeerAuth.h"

#include "config/Err.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace kss;

namespace {

constexpr uint64_t kWindow = 60'000;

// One refused request: who, when (ms on the test's clock), and the lines
// it must write.
struct Step {
    uint32_t uid;
    uint64_t at;
    std::vector<std::string> lines;
};

std::string refused(uint32_t uid, int n) { return "refused " + std::to_string(n) + " of " + std::to_string(uid); }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The sequence of `count` requests of `uid` at time `at`, numbered from
// `first`, of which the first `logged` are written.
std::vector<Step> burst(uint32_t uid, uint64_t at, int first, int count, int logged)
{
    std::vector<Step> out;
    for (int n = first; n < first + count; ++n)
        out.push_back({uid, at, n - first < logged ? std::vector<std::string>{refused(uid, n)}
                                                    : std::vector<std::string>{}});
    return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RefusalLog, BoundedPerUidWithACountOfWhatWasLeftOut)
{
    const Case cases[] = {
        {"five are written, the rest counted when the next window opens",
         join({burst(1000, 0, 0, 8, 5),
               {{1000, kWindow, {RefusalLog::suppressedLine(1000, 3), refused(1000, 8)}}}})},
        {"the window is a minute from its first line",
         join({burst(1000, 10, 0, 5, 5),
               {{1000, 10 + kWindow - 1, {}}},
               {{1000, 10 + kWindow, {RefusalLog::suppressedLine(1000, 1), refused(1000, 6)}}}})},
        {"nothing left out: no count line",
         join({burst(1000, 0, 0, 3, 3), {{1000, kWindow * 5, {refused(1000, 3)}}}})},
        {"each uid has its own bound",
         join({burst(1000, 0, 0, 7, 5), burst(65534, 1, 0, 6, 5),
               {{65534, kWindow + 1, {RefusalLog::suppressedLine(65534, 1), refused(65534, 6)}}},
               {{1000, kWindow + 2, {RefusalLog::suppressedLine(1000, 2), refused(1000, 7)}}}})},
        {"a new window has the full bound again",
         join({burst(7, 0, 0, 6, 5), {{7, kWindow, {RefusalLog::suppressedLine(7, 1), refused(7, 6)}}},
               burst(7, kWindow, 7, 5, 4)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 0;
        RefusalLog log(kWindow, [&] { return now; });
        std::map<uint32_t, int> numbers;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now = step.at;
            const int n = numbers[step.uid]++;
            EXPECT_EQ(log.admit(step.uid, refused(step.uid, n)), step.lines) << "step " << i;
        }
    }
}

// The table of uids is bounded: the uid refused least recently makes room,
// and what it had left out is said then rather than lost.
TEST(RefusalLog, TheTableOfUidsIsBounded)
{
    uint64_t now = 0;
    RefusalLog log(kWindow, [&] { return now; }, 1, 3);
    EXPECT_EQ(log.admit(1, "a1").size(), 1u);
    EXPECT_TRUE(log.admit(1, "a2").empty());
    EXPECT_EQ(log.admit(2, "b1").size(), 1u);
    EXPECT_EQ(log.admit(3, "c1").size(), 1u);
    EXPECT_TRUE(log.admit(3, "c2").empty());
    // 1 was refused least recently: put out, with its count.
    EXPECT_EQ(log.admit(4, "d1"), (std::vector<std::string>{RefusalLog::suppressedLine(1, 1), "d1"}));
    // 2 next, which had nothing left out.
    EXPECT_EQ(log.admit(5, "e1"), std::vector<std::string>{"e1"});
    // 1 comes back as a new uid, putting out 3 and its count.
    EXPECT_EQ(log.admit(1, "a3"), (std::vector<std::string>{RefusalLog::suppressedLine(3, 1), "a3"}));
    // 4 and 5 are still counted: over their bound within the window.
    EXPECT_TRUE(log.admit(4, "d2").empty());
    EXPECT_TRUE(log.admit(5, "e2").empty());
}

// Many threads refusing one uid at once write exactly the bound.
TEST(RefusalLog, ThreadsShareOneBound)
{
    std::atomic<uint64_t> now{0};
    RefusalLog log(kWindow, [&] { return now.load(); });
    std::atomic<size_t> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                written += log.admit(42, "refused").size();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(written.load(), REFUSAL_LINES_PER_WINDOW);
    now = kWindow;
    EXPECT_EQ(log.admit(42, "refused"),
              (std::vector<std::string>{RefusalLog::suppressedLine(42, 2000 - REFUSAL_LINES_PER_WINDOW), "refused"}));
}

// logRefusal itself: a flood from one uid adds a few lines to the log file.
TEST(RefusalLog, AFloodAddsAFewLinesToTheLog)
{
    test::TempEnv env;
    const std::string path = env.path("tmp/refusals.log");
    Log::setPath(std::u16string(path.begin(), path.end()));
    for (int i = 0; i < 20'000; ++i)
        logRefusal(4242, "KMSSMainSvr: refused setValue for uid 4242");
    logRefusal(4243, "KMSSMainSvr: refused setValue for uid 4243");
    Log::setPath(u"");
    const std::string text = test::readFile(path);
    size_t lines = 0, of4242 = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    for (size_t at = 0; (at = text.find("uid 4242", at)) != std::string::npos; ++at)
        ++of4242;
    EXPECT_EQ(of4242, REFUSAL_LINES_PER_WINDOW) << text;
    EXPECT_EQ(lines, REFUSAL_LINES_PER_WINDOW + 1) << text;
    EXPECT_NE(text.find("KMSSMainSvr: refused setValue for uid 4243\n"), std::string::npos) << text;
}

} // namespace
