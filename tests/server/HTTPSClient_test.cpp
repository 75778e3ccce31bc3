// The server link's thread: request bodies, queueing, timer arming,
// batching, registration order, resets, shutdown and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "server/ServerDocuments.h"
#include "tests/server/LinkFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kss::test {
namespace {

std::string statusBody(const StationStatus& s)
{
    std::string out = "ss_state=";
    writeStatusDocument(out, s);
    return out;
}

std::string batchBody(uint32_t first, uint32_t count)
{
    std::deque<StationMessage> queue;
    for (uint32_t i = first; i < first + count; ++i)
        queue.push_back(keyData(i));
    std::string out;
    writeMessageBatch(out, queue, queue.size());
    return out;
}

// ---- request bodies ----

enum class KeyKind { None, Temporary, Stored };

class RequestBodies : public LinkFixture, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(RequestBodies, CarryThePassKeyPrefixOnlyWhenTheStationHasAKey)
{
    if (GetParam() == KeyKind::Temporary)
        reg.makeTemporaryPassKey();
    if (GetParam() == KeyKind::Stored) {
        uint32_t error = 0;
        ASSERT_TRUE(reg.setPassKey("stored-Key.42", error));
    }
    const std::string key = passKey();
    const std::string prefix = key.empty() ? "" : "pass_key=" + key + "&";
    if (GetParam() == KeyKind::Temporary) {
        EXPECT_EQ(key.size(), 6u);
    }
    start();

    // Queued first (they wait: the coalescing delay is minutes here), then
    // the registration, which the batch follows.
    link->queueMessageToServer(keyData(1));
    link->queueMessageToServer(keyData(2));
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(controller.waitFor("setRegState(8,0)", 2));

    auto posts = script->posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].path, "/ss/ss_register.php");
    EXPECT_EQ(posts[0].body, prefix + statusBody(sampleStatus()));
    EXPECT_EQ(posts[1].path, "/ss/ss_post.php");
    EXPECT_EQ(posts[1].body, prefix + batchBody(1, 2));
}

INSTANTIATE_TEST_SUITE_P(Keys, RequestBodies, ::testing::Values(KeyKind::None, KeyKind::Temporary, KeyKind::Stored));

// post() itself, called while the link's thread is idle.
struct PostCase {
    const char* name;
    const char* storedKey;     // null: none
    std::string formData;
    bool sent;                 // reached the transport
    std::string body;          // when sent
    uint32_t errorCode;        // when not sent
    const char* logText;       // when not sent
};

class PostBody : public LinkFixture, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostBody, BuildsTheBodyOrFailsWithoutSending)
{
    const PostCase& c = GetParam();
    if (c.storedKey) {
        uint32_t error = 0;
        ASSERT_TRUE(reg.setPassKey(c.storedKey, error));
    }
    start();
    uint32_t errorCode = 0xDEAD;
    const bool replied = link->post(u"/ss/ss_post.php", c.formData.c_str(), errorCode);
    EXPECT_EQ(replied, c.sent);
    ASSERT_EQ(script->postCount(), c.sent ? 1u : 0u);
    if (c.sent) {
        EXPECT_EQ(errorCode, 0u);
        EXPECT_EQ(script->posts()[0].body, c.body);
        EXPECT_STREQ(link->receiveBuffer(), "{\"reg_state\":\"ok\"}");
        // The span that held the key is wiped once the body is sent.
        const char* buffer = link->requestBuffer();
        EXPECT_TRUE(std::all_of(buffer, buffer + HTTPSClient::PASS_KEY_SCRUB_BYTES, [](char ch) { return ch == 0; }));
    } else {
        EXPECT_EQ(errorCode, c.errorCode);
        EXPECT_NE(log().find(c.logText), std::string::npos) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PostBody,
    ::testing::Values(
        PostCase{"NoKeyFormOnly", nullptr, "kssp=[]", true, "kssp=[]", 0, ""},
        PostCase{"KeyAndForm", "k3y", "kssp=[]", true, "pass_key=k3y&kssp=[]", 0, ""},
        PostCase{"KeyWithoutFormHasNoAmpersand", "k3y", "", true, "pass_key=k3y", 0, ""},
        PostCase{"KeyOf64Characters", "0123456789012345678901234567890123456789012345678901234567890123", "x",
                 true, "pass_key=0123456789012345678901234567890123456789012345678901234567890123&x", 0, ""},
        PostCase{"KeyOver64CharactersIsNotSent", "01234567890123456789012345678901234567890123456789012345678901234",
                 "x", false, "", 122, "Error setting pass key"},
        PostCase{"BodyOverTheRequestBuffer", nullptr, std::string(HTTPSClient::REQUEST_BUFFER_BYTES, 'a'), false, "",
                 0, "HTTPSClient::post: request body of 81920 bytes exceeds the request buffer"},
        PostCase{"BodyFillingTheRequestBuffer", nullptr, std::string(HTTPSClient::REQUEST_BUFFER_BYTES - 1, 'a'),
                 true, std::string(HTTPSClient::REQUEST_BUFFER_BYTES - 1, 'a'), 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A post's buffers exist for that post only: an idle link holds none
// (a thousand of them would hold a quarter of a gigabyte), and nothing of
// the pass key or of the reply (which may carry a new key) stays behind.
TEST_F(LinkFixture, BuffersLiveForOnePostAndItsReply)
{
    uint32_t error = 0;
    ASSERT_TRUE(reg.setPassKey("k3y", error));
    start();
    EXPECT_EQ(link->requestBuffer(), nullptr);
    EXPECT_EQ(link->receiveBuffer(), nullptr);
    for (bool replies : {true, false}) {
        SCOPED_TRACE(replies);
        if (!replies)
            script->fail(platform::ERROR_WINHTTP_CANNOT_CONNECT);
        // Called while the link's thread is idle, as post() is above.
        EXPECT_EQ(link->postAndProcess(u"/ss/ss_post.php", "kssp=[]"), replies);
        EXPECT_EQ(link->requestBuffer(), nullptr);
        EXPECT_EQ(link->receiveBuffer(), nullptr);
        EXPECT_EQ(link->receivedLength(), 0u);
    }
    ASSERT_EQ(script->postCount(), 2u);
    EXPECT_EQ(script->posts()[0].body, "pass_key=k3y&kssp=[]");
}

class NoIdentity : public LinkFixture {
protected:
    NoIdentity() { selectIdentity = false; }
};

TEST_F(NoIdentity, SendsNothingAndReportsAMissingReply)
{
    start();
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(controller.waitFor("setRegState(4,0)"));
    EXPECT_EQ(script->postCount(), 0u);
    EXPECT_NE(log().find("Windows error 0"), std::string::npos);
}

// ---- transport failures ----

struct FailureCase {
    uint32_t errorCode;
    uint32_t result;
};

class TransportFailure : public LinkFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransportFailure, MapsTheErrorCodeToARegistrationResult)
{
    start();
    script->fail(GetParam().errorCode);
    link->requestRegistration(sampleStatus());
    const std::string expected =
        "setRegState(" + std::to_string(GetParam().result) + "," + std::to_string(GetParam().errorCode) + ")";
    ASSERT_TRUE(controller.waitFor(expected));
    EXPECT_EQ(controller.calls(), std::vector<std::string>{expected});
}

INSTANTIATE_TEST_SUITE_P(Rows, TransportFailure,
                         ::testing::Values(FailureCase{1, REG_NETWORK_DOWN}, FailureCase{12002, REG_SERVER_UNREACHABLE},
                                           FailureCase{12007, REG_SERVER_UNREACHABLE},
                                           FailureCase{12029, REG_SERVER_UNREACHABLE},
                                           FailureCase{12015, REG_SERVER_REFUSED},
                                           FailureCase{12030, REG_SERVER_REFUSED},
                                           FailureCase{12044, REG_SERVER_REFUSED}, FailureCase{0, REG_SERVER_ERROR},
                                           FailureCase{5, REG_SERVER_ERROR}, FailureCase{12017, REG_SERVER_ERROR}));

TEST_F(LinkFixture, DefaultTransportIsTheHttpsOne)
{
    // A port nobody listens on: the real transport reports it unreachable.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    std::u16string url = u"http://127.0.0.1:" + platform::widen(std::to_string(ntohs(addr.sin_port)));
    ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));

    link = std::make_unique<HTTPSClient>(7, controller, reg);
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(controller.waitFor("setRegState(2,12029)"));
}

// ---- queueing and timer arming ----

struct QueueCase {
    const char* name;
    uint8_t control;
    uint8_t seq;
    bool queued;
};

class Queueing : public LinkFixture, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(Queueing, DropsOnlyAcksOfTheControllersOwnMessages)
{
    start();
    StationMessage m = keyData(0);
    m.control = GetParam().control;
    m.seq = GetParam().seq;
    link->queueMessageToServer(m);
    EXPECT_EQ(link->queuedToServer(), GetParam().queued ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Queueing,
                         ::testing::Values(QueueCase{"AckSeq63", 0x40, 63, true}, QueueCase{"AckSeq64", 0x40, 64, false},
                                           QueueCase{"AckSeq200", 0x41, 200, false},
                                           QueueCase{"PlainSeq64", 4, 64, true}, QueueCase{"PlainSeq200", 4, 200, true},
                                           QueueCase{"NakSeq100", 0x85, 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class FlushLog : public LinkFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FlushLog, NamesEveryHundredthQueuedMessageWhenActivityIsTraced)
{
    Log::setLevel(GetParam());
    start();
    script->holdNextPost();
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(script->waitUntilHeld());
    for (uint32_t i = 0; i < 200; ++i)
        link->queueMessageToServer(keyData(i));
    script->release();

    const bool traced = (GetParam() & Log::LEVEL_ACTIVITY) != 0;
    const std::string text = log();
    for (int n : {100, 200}) {
        const std::string line =
            "HTTPSClient::queueMessageToServer: Flushing HTTP buffer with " + std::to_string(n) + " messages queued";
        EXPECT_EQ(text.find(line) != std::string::npos, traced) << line;
    }
    EXPECT_EQ(text.find("Flushing HTTP buffer with 99 "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Levels, FlushLog, ::testing::Values(0u, 1u, 2u, 3u));

TEST_F(LinkFixture, NinetyNineMessagesWaitAndTheHundredthSendsThemAtOnce)
{
    start();
    for (uint32_t i = 0; i < 99; ++i)
        link->queueMessageToServer(keyData(i));
    EXPECT_EQ(link->queuedToServer(), 99u);
    link->queueMessageToServer(keyData(99));
    ASSERT_TRUE(script->waitForPosts(1));
    // Had any of the first 99 gone out on its own, this post would be short.
    EXPECT_EQ(script->posts()[0].body, batchBody(0, 100));
}

enum class Arming { Now, LaterAfterRegistration, PriorityRequest };

class ArmPostTimer : public LinkFixture, public ::testing::WithParamInterface<Arming> {};

// Each way of arming "at once" posts without the (here ten-minute) delay.
TEST_P(ArmPostTimer, PostsAtOnce)
{
    start();
    size_t postsBefore = 0;
    switch (GetParam()) {
    case Arming::Now:
        link->queueMessageToServer(keyData(1));
        link->armPostTimer(true);
        break;
    case Arming::LaterAfterRegistration:
        // A registration leaves bPostNow set (only a batch clears it), so
        // the next arming without "now" is at once too.
        link->requestRegistration(sampleStatus());
        ASSERT_TRUE(controller.waitFor("setRegState(8,0)"));
        postsBefore = 1;
        link->queueMessageToServer(keyData(1));   // arms with now = false
        break;
    case Arming::PriorityRequest:
        link->queueMessageToServer(keyData(1, 0xD5));
        break;
    }
    ASSERT_TRUE(script->waitForPosts(postsBefore + 1));
    EXPECT_EQ(entryCount(script->posts().back().body), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, ArmPostTimer,
                         ::testing::Values(Arming::Now, Arming::LaterAfterRegistration, Arming::PriorityRequest));

// ---- batching ----

TEST_F(LinkFixture, TwoHundredFiftyQueuedGoOutAsTwoBatchesAndFiftyWait)
{
    start();
    // Hold the link on a registration so that all 250 are queued at once.
    script->holdNextPost();
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(script->waitUntilHeld());
    for (uint32_t i = 0; i < 250; ++i)
        link->queueMessageToServer(keyData(i));
    script->release();

    ASSERT_TRUE(controller.waitFor("setRegState(8,0)", 3));
    auto posts = script->posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[1].body, batchBody(0, 100));
    EXPECT_EQ(posts[1].postedCount, 100);
    EXPECT_EQ(posts[2].body, batchBody(100, 100));
    EXPECT_EQ(posts[2].postedCount, 200);
    EXPECT_EQ(link->queuedToServer(), 50u);
    EXPECT_EQ(controller.count("showText(Posted\n100 msgs...)"), 1u);
    EXPECT_EQ(controller.count("showText(Posted\n200 msgs...)"), 1u);

    // The next arming sends the rest.
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitForPosts(4));
    EXPECT_EQ(script->posts()[3].body, batchBody(200, 50));
    EXPECT_EQ(script->posts()[3].postedCount, 250);
    EXPECT_TRUE(controller.waitFor("showText(Posted\n250 msgs...)"));
}

TEST_F(LinkFixture, BatchIsCutWhereThePostedTotalReachesAHundred)
{
    start();
    script->holdNextPost();
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(script->waitUntilHeld());
    for (uint32_t i = 0; i < 130; ++i)
        link->queueMessageToServer(keyData(i));
    script->release();
    ASSERT_TRUE(controller.waitFor("setRegState(8,0)", 2));
    EXPECT_EQ(link->queuedToServer(), 30u);

    // The batch of 30 brings postedCount to 130; while it is out, 200 more come.
    script->holdNextPost();
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());
    for (uint32_t i = 130; i < 330; ++i)
        link->queueMessageToServer(keyData(i));
    script->release();

    ASSERT_TRUE(script->waitForPosts(5));
    ASSERT_TRUE(controller.waitFor("setRegState(8,0)", 5));
    auto posts = script->posts();
    ASSERT_EQ(posts.size(), 5u);
    EXPECT_EQ(posts[2].body, batchBody(100, 30));
    EXPECT_EQ(posts[2].postedCount, 130);
    EXPECT_EQ(posts[3].body, batchBody(130, 70));
    EXPECT_EQ(posts[3].postedCount, 200);
    EXPECT_EQ(posts[4].body, batchBody(200, 100));
    EXPECT_EQ(posts[4].postedCount, 300);
    EXPECT_EQ(link->queuedToServer(), 30u);
}

TEST_F(LinkFixture, RegistrationGoesBeforeQueuedMessagesWhichFollowAtOnce)
{
    start();
    for (uint32_t i = 0; i < 5; ++i)
        link->queueMessageToServer(keyData(i));
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(script->waitForPosts(2));
    auto posts = script->posts();
    EXPECT_EQ(posts[0].path, "/ss/ss_register.php");
    EXPECT_EQ(posts[1].path, "/ss/ss_post.php");
    EXPECT_EQ(posts[1].body, batchBody(0, 5));
    EXPECT_EQ(posts[1].postedCount, 5);
}

TEST_F(LinkFixture, TimerWithNothingQueuedSendsNothing)
{
    start();
    link->armPostTimer(true);
    // A registration afterwards is the first post: the empty wake sent nothing.
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(script->waitForPosts(1));
    EXPECT_EQ(script->posts()[0].path, "/ss/ss_register.php");
}

// ---- sync-state reset ----

class SoftReset : public LinkFixture, public ::testing::WithParamInterface<bool> {};

// The reply to a post made before a soft reset is ignored; the registration
// after it (which ends the reset) is heard again.
TEST_P(SoftReset, IgnoresTheReplyOfAPostMadeBeforeIt)
{
    const bool reset = GetParam();
    start();
    script->answer("{\"reg_state\":\"bad_pass\"}");
    script->answer("{\"reg_state\":\"locked\"}");
    script->holdNextPost();
    link->queueMessageToServer(keyData(1));
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());
    if (reset) {
        link->resetSyncState(false);
        EXPECT_EQ(link->postedCount(), -1);
    }
    script->release();
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(controller.waitFor("setRegState(7,0)"));

    std::vector<std::string> expected;
    if (!reset)
        expected.push_back("setRegState(6,0)");
    expected.push_back("setRegState(7,0)");
    auto calls = controller.calls();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string& c) { return c.rfind("showText", 0) == 0; }),
                calls.end());
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(script->closeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, SoftReset, ::testing::Bool());

TEST_F(LinkFixture, QueueingAMessageEndsAReset)
{
    start();
    link->resetSyncState(false);
    EXPECT_EQ(link->postedCount(), -1);
    link->queueMessageToServer(keyData(1));
    EXPECT_EQ(link->postedCount(), 0);
}

// One key's sync ends while another key in the same station goes on: a
// hard reset for its plug drops that plug's records only, and the reply to
// a post under way loses only that plug's part.
TEST_F(LinkFixture, ResetOfOnePlugKeepsTheOtherPlugsRecordsAndReplies)
{
    start();
    script->answer(R"({"reg_state":"ok","kssp":[{"address":1,"seq":65,"type":6,"data":"1101"},)"
                   R"({"address":2,"seq":66,"type":6,"data":"2202"}]})");
    link->requestRegistration(sampleStatus());
    ASSERT_TRUE(controller.waitFor("signalServerMessages"));
    // The next post carries the reply for both plugs; plug 1 is reset while it is out.
    script->answer(R"({"reg_state":"ok","kssp":[{"address":1,"seq":67,"type":6,"data":"1103"},)"
                   R"({"address":2,"seq":68,"type":6,"data":"2204"}],)"
                   R"("tran_state":[{"address":1,"state":"done"},{"address":2,"state":"confirm"}]})");
    script->holdNextPost();
    StationMessage two = keyData(1);
    two.address = 2;
    link->queueMessageToServer(keyData(1));
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());
    link->queueMessageToServer(keyData(2));
    link->queueMessageToServer(two);

    link->resetSyncState(true, 1);
    StationMessage m;
    ASSERT_TRUE(link->takeServerMessage(false, m));
    EXPECT_EQ(m.address, 2);
    EXPECT_EQ(m.data[0], 0x22);
    // Whether more is waiting now depends on how soon the link posts again
    // after the cut post; what is left is counted at the end.

    // The cut post fails and plug 2's message goes out after it (with the
    // reply the cut post never read); then a post that is not cut. Each
    // brings plug 2's part of its reply only.
    ASSERT_TRUE(controller.waitFor("setRegState(4,12017)"));
    ASSERT_TRUE(pollUntil([&] { return script->postCount() >= 3; }));
    const std::string leftover = script->posts()[2].body;
    EXPECT_NE(leftover.find(R"({"address":2,)"), std::string::npos) << leftover;   // plug 2's message stayed
    EXPECT_EQ(leftover.find(R"({"address":1,)"), std::string::npos) << leftover;
    script->answer(R"({"reg_state":"ok","kssp":[{"address":1,"seq":69,"type":6,"data":"1105"},)"
                   R"({"address":2,"seq":70,"type":6,"data":"2206"}],)"
                   R"("tran_state":[{"address":1,"state":"done"},{"address":2,"state":"done"}]})");
    script->holdNextPost();
    link->queueMessageToServer(two);
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());
    link->resetSyncState(false, 1);
    script->release();
    ASSERT_TRUE(controller.waitFor("setPlugState(2,6)"));
    EXPECT_EQ(controller.count("setPlugState(2,5)"), 1u);
    for (uint8_t second : {0x04, 0x06}) {
        ASSERT_TRUE(link->takeServerMessage(false, m));
        EXPECT_EQ(m.data[0], 0x22);
        EXPECT_EQ(m.data[1], second);
    }
    EXPECT_FALSE(link->hasServerMessages());
    for (const auto& call : controller.calls())
        EXPECT_NE(call, "setPlugState(1,6)");
}

struct HardCase {
    const char* name;
    uint32_t level;
    bool fill;          // records waiting in both queues
    bool logLine;
};

class HardReset : public LinkFixture, public ::testing::WithParamInterface<HardCase> {};

TEST_P(HardReset, EmptiesBothQueuesAndCutsThePostInProgress)
{
    const HardCase& c = GetParam();
    Log::setLevel(c.level);
    start();
    if (c.fill) {
        // Two server records wait for the controller ...
        script->answer("{\"reg_state\":\"ok\",\"kssp\":[{\"address\":1,\"seq\":1,\"ack\":1},"
                       "{\"address\":1,\"seq\":2,\"ack\":1}]}");
        link->requestRegistration(sampleStatus());
        ASSERT_TRUE(controller.waitFor("signalServerMessages"));
    }
    // ... and a post is out while more station messages queue behind it.
    script->holdNextPost();
    link->queueMessageToServer(keyData(1));
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());
    if (c.fill) {
        link->queueMessageToServer(keyData(2));
        link->queueMessageToServer(keyData(3));
    }

    link->resetSyncState(true);
    EXPECT_EQ(script->closeCount(), 1);
    EXPECT_FALSE(link->hasServerMessages());
    EXPECT_EQ(link->queuedToServer(), 0u);
    EXPECT_EQ(link->postedCount(), -1);
    // The cut post ends as a failed one.
    ASSERT_TRUE(controller.waitFor("setRegState(4,12017)"));

    const std::string line =
        "HTTPSClient::resetSyncState(hard): aMsgFromServer.size() = 2, aMsgToServer.size() =  2";
    EXPECT_EQ(log().find(line) != std::string::npos, c.logLine) << log();
    EXPECT_EQ(log().find("HTTPSClient::resetSyncState"), c.logLine ? log().find(line) : std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, HardReset,
                         ::testing::Values(HardCase{"DroppedWithMessageTrace", 2, true, true},
                                           HardCase{"DroppedWithoutMessageTrace", 1, true, false},
                                           HardCase{"NothingDropped", 3, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- server messages for the controller ----

TEST_F(LinkFixture, TakeServerMessageHonoursPriorityOnly)
{
    start();
    link->processReply("{\"reg_state\":\"ok\",\"kssp\":[{\"address\":1,\"seq\":5,\"type\":6,\"data\":\"2201\"},"
                       "{\"address\":2,\"seq\":6,\"type\":6,\"data\":\"9201\"}]}");
    StationMessage m{};
    ASSERT_TRUE(link->hasServerMessages());
    ASSERT_TRUE(link->takeServerMessage(true, m));
    EXPECT_EQ(m.address, 2);
    EXPECT_FALSE(link->takeServerMessage(true, m));   // the front is not a priority answer
    ASSERT_TRUE(link->takeServerMessage(false, m));
    EXPECT_EQ(m.address, 1);
    EXPECT_FALSE(link->hasServerMessages());
    EXPECT_FALSE(link->takeServerMessage(false, m));
}

// ---- shutdown and destruction ----

TEST_F(LinkFixture, ShutdownDuringAPostEndsTheThread)
{
    Log::setLevel(Log::LEVEL_ACTIVITY);
    start();
    script->holdNextPost();
    link->queueMessageToServer(keyData(1));
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());

    link->shutdown();
    EXPECT_TRUE(link->exiting());
    script->release();   // the reply headers come in after the exit request
    ASSERT_TRUE(waitForLog("HTTPSClient::ThreadProc: Exiting HTTPSClient"));
    EXPECT_NE(log().find("HTTPSClient::post: aborting response due to exit"), std::string::npos);

    // The thread is gone: nothing more is posted, and a second shutdown is harmless.
    link->queueMessageToServer(keyData(2));
    link->armPostTimer(true);
    link->shutdown();
    link.reset();
    EXPECT_EQ(script->postCount(), 1u);
}

TEST_F(LinkFixture, DestructionStopsTheThreadAndCutsAPostInProgress)
{
    Log::setLevel(Log::LEVEL_ACTIVITY);
    start();
    ASSERT_TRUE(waitForLog("HTTPSClient::ThreadProc: Starting up HTTPSClient"));
    script->holdNextPost();
    link->queueMessageToServer(keyData(1));
    link->armPostTimer(true);
    ASSERT_TRUE(script->waitUntilHeld());

    link.reset();   // returns only once the held post was cut and the thread ended
    EXPECT_GE(script->closeCount(), 1);

    const std::string text = log();
    const char* order[] = {"HTTPSClient::~HTTPSClient: entered", "HTTPSClient::shutdown",
                           "HTTPSClient::ThreadProc: Exiting HTTPSClient", "HTTPSClient::~HTTPSClient: thread exited"};
    size_t at = 0;
    for (const char* line : order) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
}

TEST_F(LinkFixture, ShutdownIsLoggedWhateverTheLevel)
{
    start();
    link->shutdown();
    EXPECT_NE(log().find("[7] HTTPSClient::shutdown"), std::string::npos);
}

} // namespace
} // namespace kss::test
