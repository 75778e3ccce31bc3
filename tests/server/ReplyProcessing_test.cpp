// What the link does with the server's replies. The replies are handed to
// processReply / postAndProcess on the test's thread while the link's own
// thread sits idle, so every outcome is there when the call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/server/LinkFixture.h"

namespace kss::test {
namespace {

using Calls = std::vector<std::string>;

// One table row: the reply text, the controller calls expected in exact order, texts that must
// each appear somewhere in the log, and how many records can be drained afterwards; queued
// defaults to 0, so rows that give only four values expect an empty queue.
struct ReplyCase {
    const char* name;
    std::string reply;
    Calls calls;                          // controller calls, in order
    std::vector<std::string> logged;      // texts the log must hold
    size_t queued = 0;                    // records left in aMsgFromServer
};

// Adds gtest's parameter plumbing to LinkFixture, so each row of replyCases() runs against a fresh
// fixture.
class ReplyProcessing : public LinkFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyProcessing, ReportsAndQueuesAsTheReplySays)
{
    const ReplyCase& c = GetParam();
    // Set before start so the controller already holds "Lab": a reply naming "Lab" makes
    // setLocation answer "unchanged" and no sendStationStore follows, while "Hall 2" answers
    // "changed" and sendStationStore comes after the reg state.
    controller.holdLocation("Lab");
    start();
    link->processReply(c.reply.c_str());
    // The whole vector is compared, so a missing, extra or reordered controller call fails the
    // row.
    EXPECT_EQ(controller.calls(), c.calls);
    const std::string text = log();
    // Each expected text is a substring search rather than a whole-log match; on failure the full
    // log is printed after the missing line.
    for (const std::string& line : c.logged)
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- log:\n" << text;
    size_t queued = 0;
    // Drains the queue until takeServerMessage returns false, so the count is every record the
    // reply left behind.
    for (StationMessage m; link->takeServerMessage(false, m);)
        ++queued;
    EXPECT_EQ(queued, c.queued);
}

// A bare "kssp" member (no braces) holding an ack and a data record, spliced into replies with
// different reg_state values; when both are queued the row expects 2.
const std::string kKsspTwo = "\"kssp\":[{\"address\":1,\"seq\":3,\"ack\":1},{\"address\":1,\"seq\":4,\"type\":6,"
                             "\"data\":\"c001\"}]";

// Rows for reg_state: matching is case sensitive ("OK" is not "ok"), and an unknown, empty,
// missing or non-string value, a non-object root and unparseable input all give the same
// setRegState(4,0). The "RegStateMissing" and "NewLocation" rows show location is applied before
// the reg state is reported. Comments in the JSON are accepted, while 5000 nested brackets fail to
// parse.
std::vector<ReplyCase> replyCases()
{
    // Logged alike for a missing reg_state, a non-string one and a root that is not an object.
    const std::string notFound = "reg_state not found in response from server";
    // kssp and tran_state are acted on only when reg_state gives the state "ok" gives. A non-array
    // kssp and non-object elements are skipped. A type 7 data entry is not queued: it is logged,
    // the reg state is reported again as (4,0) and setPlugState(address,7) follows; with "ack" it
    // is queued like any ack. In tran_state, "confirm", "done" and "aborted" give 5, 6 and 7;
    // "Done", a numeric state and a non-object are skipped, and a missing address reads as plug 0.
    return {
        {"Ok", R"({"reg_state":"ok"})", {"setRegState(8,0)"}, {}},
        {"Registered", R"({"reg_state":"registered"})", {"setRegState(8,0)"}, {}},
        {"Reregister", R"({"reg_state":"reregister"})", {"setRegState(5,0)"}, {}},
        {"Unregistered", R"({"reg_state":"unregistered"})", {"setRegState(5,0)"}, {}},
        {"BadPass", R"({"reg_state":"bad_pass"})", {"setRegState(6,0)"}, {}},
        {"Locked", R"({"reg_state":"locked"})", {"setRegState(7,0)"}, {}},
        {"Refused", R"({"reg_state":"refused"})", {"setRegState(3,0)"}, {}},
        {"CapitalOkIsNotRecognized", R"({"reg_state":"OK"})", {"setRegState(4,0)"},
         {"[7] reg_state value 'OK' not recognized"}},
        {"EmptyRegState", R"({"reg_state":""})", {"setRegState(4,0)"}, {"reg_state value '' not recognized"}},
        {"RegStateMissing", R"({"location":"Lab"})", {"setLocation(Lab)", "setRegState(4,0)"}, {notFound}},
        {"RegStateNotAString", R"({"reg_state":8})", {"setRegState(4,0)"}, {notFound}},
        {"RootIsAnArray", R"([{"reg_state":"ok"}])", {"setRegState(4,0)"}, {notFound}},
        {"RootIsAString", R"("ok")", {"setRegState(4,0)"}, {notFound}},
        {"CommentsAllowed", "/* hello */ {\"reg_state\": \"ok\" // trailing\n}", {"setRegState(8,0)"}, {}},
        {"NotJson",
         "<html>500</html>",
         {"setRegState(4,0)"},
         {"Error parsing JSON string from server. Raw message follows:\n----------------------\n<html>500</html>\n"
          "----------------------\n"}},
        {"EmptyReply", "", {"setRegState(4,0)"}, {"Error parsing JSON string from server."}},
        {"TooDeeplyNested", std::string(5000, '['), {"setRegState(4,0)"}, {"Error parsing JSON string from server."}},
        {"NewLocation", R"({"reg_state":"ok","location":"Hall 2"})",
         {"setLocation(Hall 2)", "setRegState(8,0)", "sendStationStore"}, {}},
        {"SameLocation", R"({"reg_state":"ok","location":"Lab"})", {"setLocation(Lab)", "setRegState(8,0)"}, {}},
        {"LocationNotAString", R"({"reg_state":"ok","location":5})", {"setRegState(8,0)"}, {}},
        {"ServerErrorText", R"({"reg_state":"locked","_error":"account frozen"})", {"setRegState(7,0)"},
         {"[7] _error from server: account frozen"}},
        // Server messages are read only when registered.
        {"KsspWhenRegistered", "{\"reg_state\":\"ok\"," + kKsspTwo + "}",
         {"setRegState(8,0)", "signalServerMessages"}, {}, 2},
        {"KsspWithBadPassIsIgnored", "{\"reg_state\":\"bad_pass\"," + kKsspTwo + "}", {"setRegState(6,0)"}, {}, 0},
        {"KsspWithUnknownRegStateIsIgnored", "{\"reg_state\":\"fine\"," + kKsspTwo + "}", {"setRegState(4,0)"}, {}, 0},
        {"KsspNotAnArray", R"({"reg_state":"ok","kssp":{"address":1,"seq":3,"ack":1}})", {"setRegState(8,0)"}, {}, 0},
        {"KsspElementsNotObjectsSkipped", R"({"reg_state":"ok","kssp":[1,"x",null,[],{"address":2,"seq":1,"ack":1}]})",
         {"setRegState(8,0)", "signalServerMessages"}, {}, 1},
        {"EmptyKssp", R"({"reg_state":"ok","kssp":[]})", {"setRegState(8,0)"}, {}, 0},
        {"KeyErrorFromServer", R"({"reg_state":"ok","kssp":[{"address":2,"seq":9,"type":7,"data":"05"}]})",
         {"setRegState(8,0)", "setRegState(4,0)", "setPlugState(2,7)"},
         {"KSSP ERROR from server: {\"address\":2, \"seq\":9, \"type\":7, \"data\":\"05\"}"}, 0},
        {"KeyErrorAckIsQueued", R"({"reg_state":"ok","kssp":[{"address":2,"seq":9,"type":7,"ack":1}]})",
         {"setRegState(8,0)", "signalServerMessages"}, {}, 1},
        {"NakFromServer", R"({"reg_state":"ok","kssp":[{"address":1,"seq":3,"nak":5}]})", {"setRegState(8,0)"},
         {"KSSP NAK from server: {\"address\":1, \"seq\":3, \"nak\":5}"}, 0},
        {"TranStates",
         R"({"reg_state":"ok","tran_state":[{"address":1,"state":"confirm"},{"address":2,"state":"done"},)"
         R"({"address":3,"state":"aborted"},{"address":1,"state":"Done"},{"address":2,"state":6},5,)"
         R"({"state":"confirm"}]})",
         {"setRegState(8,0)", "setPlugState(1,5)", "setPlugState(2,6)", "setPlugState(3,7)", "setPlugState(0,5)"},
         {}},
        {"TranStateWhenNotRegistered", R"({"reg_state":"locked","tran_state":[{"address":1,"state":"done"}]})",
         {"setRegState(7,0)"}, {}},
        {"TranStateNotAnArray", R"({"reg_state":"ok","tran_state":{"address":1,"state":"done"}})",
         {"setRegState(8,0)"}, {}},
    };
}

// Each row's name becomes the test name, so names must stay unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Rows, ReplyProcessing, ::testing::ValuesIn(replyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// No reply at all is treated like an unparseable one for the reported state, but carries error 0
// and logs the platform error text instead of a parse message.
TEST_F(LinkFixture, MissingReplyIsAServerErrorWithWindowsErrorZero)
{
    start();
    link->processReply(nullptr);
    EXPECT_EQ(controller.calls(), Calls{"setRegState(4,0)"});
    EXPECT_NE(log().find("[7] Windows error 0"), std::string::npos);
}

// ---- pass key ----

TEST_F(LinkFixture, NewPassKeyIsStoredAndPassedToTheStation)
{
    // The key starts out temporary; after the reply it must no longer be plain and must read back
    // as the value from the reply.
    reg.makeTemporaryPassKey();
    start();
    link->processReply(R"({"reg_state":"ok","new_pass_key":"pk-7f3a9","location":"Lab"})");
    // No location is held here, so "Lab" counts as a change, which is why sendStationStore
    // follows.
    EXPECT_EQ(controller.calls(), (Calls{"setLocation(Lab)", "setRegState(8,0)", "sendStationStore"}));
    EXPECT_FALSE(reg.isPlainPassKey());
    EXPECT_EQ(passKey(), "pk-7f3a9");
}

// An empty new_pass_key would wipe the stored key: it is ignored with a
// log line, and the rest of the reply is acted on.
TEST_F(LinkFixture, EmptyNewPassKeyKeepsTheStoredOne)
{
    // Out-parameter for setPassKey's failure code; ASSERT stops the test before start if the key
    // cannot be stored.
    uint32_t error = 0;
    ASSERT_TRUE(reg.setPassKey("pk-kept", error));
    start();
    link->processReply(R"({"reg_state":"ok","new_pass_key":""})");
    // The reply has no location, so the only call is the reg state.
    EXPECT_EQ(controller.calls(), (Calls{"setRegState(8,0)"}));
    EXPECT_EQ(passKey(), "pk-kept");
    EXPECT_NE(log().find("empty new_pass_key in response from server ignored"), std::string::npos) << log();
}

// Clears selectIdentity when the fixture is constructed, so every test in this fixture starts
// without a selected identity.
class UnselectedIdentity : public LinkFixture {
protected:
    UnselectedIdentity() { selectIdentity = false; }
};

// Without its station's key in the store the pass key cannot be written: the
// store's code goes with REG_SERVER_ERROR and reg_state is not looked at.
TEST_F(UnselectedIdentity, PassKeyThatCannotBeStoredIsAServerErrorWithTheStoresCode)
{
    start();
    link->processReply(R"({"reg_state":"ok","new_pass_key":"pk-1","kssp":[{"address":1,"seq":1,"ack":1}]})");
    // The 2 is the store's failure code, passed in place of the usual 0.
    EXPECT_EQ(controller.calls(), Calls{"setRegState(4,2)"});
    EXPECT_NE(log().find("Reg::setPassKey[416]"), std::string::npos) << log();
    // No reg_state text at all in the log proves the value was neither recognized nor reported
    // missing.
    EXPECT_EQ(log().find("reg_state"), std::string::npos);
    // The ack in kssp is not queued either: after the failed key write, nothing more of the reply
    // is handled.
    EXPECT_FALSE(link->hasServerMessages());
}

// ---- replies during a reset ----

TEST_F(LinkFixture, RepliesAreIgnoredWhileAResetIsInForce)
{
    start();
    // Answers are used in order: the first goes to the post made during the reset, the second to
    // the one after it.
    script->answer(R"({"reg_state":"locked","kssp":[{"address":1,"seq":1,"ack":1}]})");
    script->answer(R"({"reg_state":"locked"})");
    // Starts a reset, during which the replies that come back are dropped.
    link->resetSyncState(false);
    link->postAndProcess(u"/ss/ss_post.php", "kssp=[]");
    EXPECT_EQ(script->postCount(), 1u);   // posted all the same
    // The "locked" reply and its ack leave no trace: no reg state and nothing queued.
    EXPECT_TRUE(controller.calls().empty());
    EXPECT_FALSE(link->hasServerMessages());

    link->queueMessageToServer(keyData(1));   // ends the reset (the timer is minutes away)
    link->postAndProcess(u"/ss/ss_post.php", "kssp=[]");
    // Only one call: the first reply stayed dropped, and only the second was handled once the
    // reset ended.
    EXPECT_EQ(controller.calls(), Calls{"setRegState(7,0)"});
}

// A failed post is reported even during a reset: it says nothing about the
// conversation, only about the server.
TEST_F(LinkFixture, TransportFailureIsReportedEvenDuringAReset)
{
    start();
    // The scripted error code is expected back unchanged as the second argument of setRegState.
    script->fail(12029);
    link->resetSyncState(false);
    link->postAndProcess(u"/ss/ss_post.php", "kssp=[]");
    EXPECT_EQ(controller.calls(), Calls{"setRegState(2,12029)"});
}

// ---- server entries as station messages ----

struct EntryCase {
    const char* name;
    std::string entry;
    // Numbers keep their low byte (300 gives 44, -1 gives 0xFF, 262 gives 6); strings, booleans,
    // fractions and missing keys read 0, while 2.0 reads 2.
    uint8_t address, seq, control, type;
    std::vector<uint8_t> data;   // leading data bytes; the rest stay 0xFF
};

// Parameterized over entryCases(); each row is wrapped in a reply whose reg_state is "ok".
class ServerEntry : public LinkFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(ServerEntry, BecomesThisStationMessage)
{
    const EntryCase& c = GetParam();
    start();
    link->processReply(("{\"reg_state\":\"ok\",\"kssp\":[" + c.entry + "]}").c_str());
    // Built the way the link must build it: value-initialized, data filled with 0xFF, then the
    // row's leading bytes, so memcmp can check every byte of the message.
    StationMessage expected{};
    expected.address = c.address;
    expected.seq = c.seq;
    expected.control = c.control;
    expected.type = c.type;
    std::memset(expected.data, 0xFF, sizeof expected.data);
    std::copy(c.data.begin(), c.data.end(), expected.data);
    // NAK rows are not queued, so they are checked through the log line, written in messageEntry
    // form.
    if (expected.isNak()) {
        // A NAK is only logged, in its entry form.
        EXPECT_NE(log().find("KSSP NAK from server: " + messageEntry(expected)), std::string::npos) << log();
        EXPECT_FALSE(link->hasServerMessages());
        return;
    }
    StationMessage m{};
    // ASSERT, since memcmp on a message that was never filled would only add noise.
    ASSERT_TRUE(link->takeServerMessage(false, m));
    EXPECT_EQ(std::memcmp(&m, &expected, sizeof m), 0)
        << "got      " << messageEntry(m) << "\nexpected " << messageEntry(expected);
    // Exactly one record per entry.
    EXPECT_FALSE(link->hasServerMessages());
}

// Sixty distinct bytes 1, 5, 9 … 237 (i*4+1), so high and low digits both vary and a misplaced
// byte shows up.
std::vector<uint8_t> sixtyBytes()
{
    std::vector<uint8_t> v;
    for (int i = 0; i < 60; ++i)
        v.push_back(static_cast<uint8_t>(i * 4 + 1));
    return v;
}

// Lower-case hex of the sixty bytes, 120 digits, then tail: "" fills data exactly, "7" adds an odd
// digit that is dropped, and "8899" adds a 61st byte that is ignored, so all three decode to the
// same 60 bytes with control 61.
std::string sixtyBytesHex(const char* tail)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : sixtyBytes()) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s + tail;
}

std::vector<EntryCase> entryCases()
{
    // Hex pairs are read in either case, and a pair stops at its first non-hex character: "zz" and
    // "g0" give 0, "a-" gives 0x0A, and "10" gives 0x10.
    return {
        {"Ack", R"({"address":1,"seq":7,"ack":0})", 1, 7, 0x40, 0, {}},
        {"AckReadsNothingElse", R"({"address":1,"seq":7,"ack":null,"nak":3,"type":6,"data":"90"})", 1, 7, 0x40, 0, {}},
        {"Nak", R"({"address":2,"seq":9,"nak":5})", 2, 9, 0x85, 0, {}},
        {"NakCodeLowSixBits", R"({"address":2,"seq":9,"nak":70,"type":6})", 2, 9, 0x86, 0, {}},
        {"NakNotANumber", R"({"address":2,"seq":9,"nak":"x"})", 2, 9, 0x80, 0, {}},
        {"Data", R"({"address":1,"seq":7,"type":6,"data":"90ff"})", 1, 7, 3, 6, {0x90, 0xFF}},
        {"DataEitherCase", R"({"address":3,"seq":200,"type":6,"data":"ABcd0F"})", 3, 200, 4, 6, {0xAB, 0xCD, 0x0F}},
        {"OddFinalCharacterDropped", R"({"address":1,"seq":1,"type":6,"data":"abc"})", 1, 1, 2, 6, {0xAB}},
        {"SingleCharacter", R"({"address":1,"seq":1,"type":6,"data":"a"})", 1, 1, 1, 6, {}},
        {"EmptyData", R"({"address":1,"seq":1,"type":6,"data":""})", 1, 1, 1, 6, {}},
        {"NoData", R"({"address":1,"seq":1,"type":6})", 1, 1, 0, 6, {}},
        {"DataNotAString", R"({"address":1,"seq":1,"type":6,"data":1234})", 1, 1, 0, 6, {}},
        {"NonHexPairs", R"({"address":1,"seq":1,"type":6,"data":"zz10a-g0"})", 1, 1, 5, 6, {0x00, 0x10, 0x0A, 0x00}},
        {"HundredTwentyDigits", R"({"address":1,"seq":1,"type":6,"data":")" + sixtyBytesHex("") + "\"}", 1, 1, 61, 6,
         sixtyBytes()},
        {"HundredTwentyOneDigits", R"({"address":1,"seq":1,"type":6,"data":")" + sixtyBytesHex("7") + "\"}", 1, 1, 61,
         6, sixtyBytes()},
        {"BeyondSixtyBytesIgnored", R"({"address":1,"seq":1,"type":6,"data":")" + sixtyBytesHex("8899") + "\"}", 1, 1,
         61, 6, sixtyBytes()},
        {"MissingKeysReadZero", R"({"type":6,"data":"11"})", 0, 0, 2, 6, {0x11}},
        {"NumbersKeepTheirLowByte", R"({"address":300,"seq":-1,"type":262,"data":"01"})", 44, 0xFF, 2, 6, {0x01}},
        {"NumbersOfTheWrongTypeReadZero", R"({"address":"1","seq":1.5,"type":true,"data":"01"})", 0, 0, 2, 0, {0x01}},
        {"IntegralDoubleIsANumber", R"({"address":2.0,"seq":5,"type":6,"data":"01"})", 2, 5, 2, 6, {0x01}},
    };
}

// Row names become test names, as for ReplyProcessing.
INSTANTIATE_TEST_SUITE_P(Rows, ServerEntry, ::testing::ValuesIn(entryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers to priority requests go to the front, each ahead of the last, so
// two of them end up in reverse order ahead of everything else.
TEST_F(LinkFixture, PriorityRecordsGoToTheFrontInReverseOrder)
{
    start();
    // Trace: 2 goes to the front, then 4 ahead of it; 1, 3 and 5 keep arrival order behind them.
    // The second reply puts 6 ahead of all five.
    link->processReply(R"({"reg_state":"ok","kssp":[{"address":1,"seq":1,"type":6,"data":"2201"},)"
                       R"({"address":1,"seq":2,"type":6,"data":"9001"},{"address":1,"seq":3,"type":6,"data":""},)"
                       R"({"address":1,"seq":4,"type":6,"data":"dd02"},{"address":1,"seq":5,"type":5,"data":"d101"}]})");
    link->processReply(R"({"reg_state":"ok","kssp":[{"address":1,"seq":6,"type":6,"data":"D7"}]})");
    std::vector<int> order;
    for (StationMessage m; link->takeServerMessage(false, m);)
        order.push_back(m.seq);
    // 6, 4 and 2 (0xD7, 0xDD, 0x90); 3 has no data byte; 5 is not KeyData.
    EXPECT_EQ(order, (std::vector<int>{6, 4, 2, 1, 3, 5}));
    // One signal per reply that queued something, not one per record.
    EXPECT_EQ(controller.count("signalServerMessages"), 2u);
}

} // namespace
} // namespace kss::test
