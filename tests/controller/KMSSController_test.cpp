// The station controller against a scripted station on the simulated-station
// transport: the real worker thread, the real server link with a scripted
// transport, and a recording manager.
#include "controller/KMSSController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "config/Err.h"
#include "config/HostFacts.h"
#include "config/Reg.h"
#include "platform/Clock.h"
#include "platform/Host.h"
#include "platform/Text.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"
#include "tests/controller/Controller_Doubles.h"
#include "tests/controller/ScriptedStation.h"

namespace kss::test {
namespace {

using namespace std::chrono_literals;

// Looks up text-table entry `id` and returns it as a wide string, so tests can compare it with the
// status text the controller copied out. An id with no entry gives an empty string.
std::u16string tableTextWide(uint32_t id)
{
    auto text = loadText(id);
    return text ? std::u16string(*text) : std::u16string();
}

// Matches only an acknowledgement whose seq is exactly `seq`, so the tests can skip display texts
// and other traffic until the controller answers one particular unasked station message.
bool isAckOf(const StationMessage& m, uint8_t seq)
{
    return m.isAck() && m.seq == seq;
}

// Each test gets its own temporary environment and log file, one recording host and one server
// script. The station and the controller (station id 1) are made per test by start().
class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::setTimeScale(4);   // the 6-second answer time-out takes 1.5 s
        // The log goes into the test's temporary directory, so waitForLog and log() read only what
        // this test's controller wrote.
        logPath = env.path("kss.log");
        Log::setPath(platform::fromUtf8(logPath));
        // Activity and message logging are both switched on, because many expectations below
        // search the log for exact lines.
        Log::setLevel(Log::LEVEL_ACTIVITY | Log::LEVEL_MESSAGES);
        Log::setEcho(std::getenv("KSS_TEST_ECHO") != nullptr);   // the log on the console, for diagnosis
    }
    void TearDown() override
    {
        // The controller and its worker go first, so no thread still reads the station or writes
        // the log when the station is destroyed and the log path is cleared.
        controller.reset();
        station.reset();
        Log::setPath(u"");
        Log::setEcho(false);
        Log::setLevel(0);
        // Undoes the raised scale of this test or of tests that set 30 or 100, so the next test
        // starts at normal speed.
        platform::setTimeScale(1);
    }

    void start(StationConfig config = {}, bool autoAnswer = false)
    {
        // The station has to exist before the controller, which is given the station's path to
        // connect to.
        station = std::make_unique<ScriptedStation>(config);
        // Before the controller connects: a first message that came in
        // before it would wait unanswered (and stay queued for the test)
        // until the controller gave up on it.
        station->setAutoAnswer(autoAnswer);
        // The transport holds the fixture's shared script, so the test can change replies and read
        // posts while the server link owns the transport.
        controller = std::make_unique<KMSSController>(&host, 1, station->path(), std::make_unique<ScriptedTransport>(server));
        // A failed ASSERT here only leaves this helper; the calling test carries on past it unless
        // it checks for a fatal failure itself.
        ASSERT_TRUE(station->waitForConnections(1));
    }

    StationStatus status() const
    {
        // Zero-initialised, so any field the controller leaves unfilled compares as zero.
        StationStatus s{};
        controller->copyStatus(s);
        return s;
    }
    // Polls the copied status every 2 ms, since copyStatus gives no notification. After the
    // deadline it checks once more, so a state reached during the last sleep still counts.
    bool waitStatus(const std::function<bool(const StationStatus&)>& ready, std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready(status()))
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return ready(status());
    }
    // Unlike waitStatus, there is no last check after the deadline. False means the controller
    // still had something queued at every poll.
    bool waitQuiet(std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (controller->queuedForTesting() == 0)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    // Re-reads the whole log file on each call, so waitForLog's 5 ms polling costs more as the log
    // grows.
    std::string log() const { return readFile(logPath); }
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The station answers the start-up by itself, every plug reports open,
    // the server registers it; then the test answers by hand. (A station of
    // model 2, version 4.3 or later: it is told its registration state.)
    void bringUp(StationConfig config = {})
    {
        start(config, true);
        // At most three plugs are checked. With the default configuration, which other tests show
        // has two plugs, both must report open and plugCount must be 2.
        const uint32_t plugs = std::min<uint32_t>(config.plugCount, 3);
        ASSERT_TRUE(waitStatus([&](const StationStatus& s) {
            for (uint32_t i = 0; i < plugs; ++i)
                if (s.plugStates[i] != PLUG_OPEN)
                    return false;
            return s.plugCount == plugs;
        }));
        // Sets the registration state from the test thread. The server link's reply to the
        // scripted register post may get there first.
        controller->setRegState(REG_REGISTERED, 0);
        // Whichever thread registered it first (this one or the server
        // link's reply) shows the ready text and tells the station.
        ASSERT_TRUE(station->waitForHistory([](const auto& h) {
            bool shown = false, told = false;
            for (auto& [c, m] : h) {
                const std::string text = displayText(m);
                // The ready text counts when it ends in "Ready.", so a location line before it
                // ("Lab 7\nReady.") still matches. The six-character guard keeps compare from
                // being called on a shorter text.
                shown = shown || (text.size() >= 6 && text.compare(text.size() - 6, 6, "Ready.") == 0);
                // Byte 3 of a HostStatus message is where this check expects the registration
                // state the station is told.
                told = told || (m.type == MessageType::HostStatus && m.data[3] == REG_REGISTERED);
            }
            return shown && told;
        }));
        // Waits until nothing is queued before auto-answer is turned off. Otherwise a message from
        // start-up would be left for the test's next() or answerUntil.
        ASSERT_TRUE(waitQuiet());
        station->setAutoAnswer(false);
    }

    // A key goes into `plug`: the station says so, the controller answers.
    void insertKey(uint8_t plug, uint8_t seq)
    {
        // The plug number doubles as the message address (1-based), while plugStates at the end is
        // indexed from 0, so plug 1 is plugStates[0].
        ASSERT_TRUE(station->send(unasked(plug, seq, MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT})));
        ASSERT_TRUE(station->answerUntil([&](const StationMessage& m) { return isAckOf(m, seq); }));
        // The "Connecting..." text that answerUntil stops on is answered explicitly on the next
        // lines before the plug is expected to be ready.
        auto shown = station->answerUntil([](const StationMessage& m) { return displayText(m) == "Connecting..."; });
        ASSERT_TRUE(shown);
        station->answer(*shown);
        ASSERT_TRUE(waitStatus([&](const StationStatus& s) { return s.plugStates[plug - 1] == PLUG_KEY_READY; }));
    }

    // Answer whatever the controller sends until it has nothing queued.
    void drain()
    {
        // Answers whatever the controller sends, polling the station every 20 ms, so the queue
        // count is checked again often. It gives up after 20 s.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (controller->queuedForTesting() != 0 && std::chrono::steady_clock::now() < deadline) {
            if (auto m = station->next(20ms))
                station->answer(*m);
        }
        // Fails the test if the deadline passed with messages still queued.
        ASSERT_EQ(controller->queuedForTesting(), 0u);
    }

    TempEnv env;
    std::string logPath;
    RecordingHost host;
    // Made once per test and shared with every transport made by start(), so replies queued before
    // start() apply to the first posts.
    std::shared_ptr<ServerScript> server = std::make_shared<ServerScript>();
    std::unique_ptr<ScriptedStation> station;
    std::unique_ptr<KMSSController> controller;
};

// ---- the link ----

TEST_F(ControllerTest, SilentStationTimesOutAndReconnectsWithGrowingDelay)
{
    // At 100 times speed, the four back-off waits from 500 ms to 4000 ms pass in well under a
    // second of real time.
    platform::setTimeScale(100);
    start();   // nobody answers

    // Waiting for the 4000 ms line means the three shorter waits have already been logged, if the
    // delays grow as expected.
    ASSERT_TRUE(waitForLog("Recoverable device error, waiting 4000ms before retry...."));
    const std::string text = log();
    size_t at = 0;
    // Each search starts where the previous line was found, so the four delays must appear in this
    // order, each double the one before.
    for (const char* delay : {"500ms", "1000ms", "2000ms", "4000ms"}) {
        size_t found = text.find(std::string("Recoverable device error, waiting ") + delay + " before retry....", at);
        ASSERT_NE(found, std::string::npos) << delay;
        at = found;
    }
    // The first failure is logged as a move from state 3 to state 2 for port 0, with the
    // no-response text.
    EXPECT_NE(text.find("KMSSController::setState(port=0) state(3->2): No response from USB device"), std::string::npos);
    auto failed = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_ERROR; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, u"No response from USB device");
    // A time-out carries the text but no error code.
    EXPECT_EQ(failed->code, 0u);

    // One message in flight per connection; the unanswered one is not sent
    // again, and the next connection starts afresh.
    ASSERT_TRUE(station->waitForConnections(4));
    auto history = station->history();
    // Each of the first three connections carried exactly one message, "Attaching...". It went
    // unanswered until the time-out, and the controller never sent it a second time.
    for (int connection = 1; connection <= 3; ++connection) {
        std::vector<StationMessage> sent;
        for (auto& [c, m] : history)
            if (c == connection)
                sent.push_back(m);
        ASSERT_EQ(sent.size(), 1u) << "connection " << connection;
        EXPECT_EQ(displayText(sent[0]), "Attaching...");
    }
}

TEST_F(ControllerTest, StartUpQueriesIdentifyTheStationAndBindIt)
{
    StationConfig config;
    config.plugCount = 3;
    config.location = "Lab";
    start(config);
    // Auto-answer is off in start(), so the start-up queries are answered here in one step.
    ASSERT_TRUE(station->answerStartup());
    ASSERT_TRUE(waitStatus([](const StationStatus& s) {
        return s.plugStates[0] == PLUG_OPEN && s.plugStates[1] == PLUG_OPEN && s.plugStates[2] == PLUG_OPEN;
    }));

    StationStatus s = status();
    // Model 2, version 4.3 is what the scripted station reports with this configuration, which
    // leaves these fields at their defaults.
    EXPECT_EQ(s.stationModel, 2u);
    EXPECT_EQ(s.stationVersionMajor, 4u);
    EXPECT_EQ(s.stationVersionMinor, 3u);
    EXPECT_EQ(s.plugCount, 3u);
    EXPECT_EQ(0, std::memcmp(s.stationGuid, config.guid.data(), 16));
    // The second plug (index 1) is expected to report an id whose first byte is 0xA0 + 2 * 16 =
    // 0xC0.
    EXPECT_EQ(s.plugs[1].plugId[0], 0xA0 + 2 * 16);
    EXPECT_EQ(s.plugs[1].plugModel, 1u);
    EXPECT_EQ(std::u16string(s.location), u"Lab");
    // The controller's own model and version are part of the same status copy.
    EXPECT_EQ(s.controllerModel, 1u);
    EXPECT_EQ(s.controllerVersionMajor, 2u);
    EXPECT_EQ(s.controllerVersionMinor, 16u);

    ASSERT_TRUE(host.waitForBinding());
    auto bindings = host.bindings();
    ASSERT_EQ(bindings.size(), 1u);
    EXPECT_EQ(bindings[0].first, std::vector<uint8_t>(config.guid.begin(), config.guid.end()));
    // The station is bound to the id given to the constructor in start(), which is 1.
    EXPECT_EQ(bindings[0].second, 1);
    EXPECT_TRUE(host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_ATTACHED; }));
    EXPECT_TRUE(host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_LOCATION_CHANGED; }));
}

TEST_F(ControllerTest, OnlyTheLastOfTwoPendingDisplayTextsIsSent)
{
    bringUp();
    // The StationStore takes the single in-flight slot, so both texts below have to wait behind
    // it.
    controller->sendStationStore();
    auto inFlight = station->next();
    ASSERT_TRUE(inFlight);
    ASSERT_EQ(inFlight->type, MessageType::StationStore);

    controller->showText("first");
    // "second" arrives while "first" is still pending. Only the newer text is expected to survive.
    controller->showText("second");
    station->answer(*inFlight);
    auto shown = station->next();
    ASSERT_TRUE(shown);
    // Answering the store frees the slot, and the next message is already the later text.
    EXPECT_EQ(displayText(*shown), "second");
    station->answer(*shown);

    // A fresh StationStore, not "first", is what follows. This shows the replaced text was
    // dropped, not just delayed.
    controller->sendStationStore();
    auto after = station->next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->type, MessageType::StationStore) << "the first text must never go out";
}

TEST_F(ControllerTest, DisplayWaitsWhileAContinueIsOutstanding)
{
    bringUp();
    insertKey(1, 0x81);

    // A first byte of 0x85 is among the commands that ContinueTest shows draw a continue. 0x37 is
    // the byte the continue is expected to echo.
    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x85, 0x37})));
    ASSERT_TRUE(station->answerUntil([](const StationMessage& m) { return isAckOf(m, 0x82); }));
    // A text already pending (the server link's "Posted") may still go first.
    auto cont = station->answerUntil([](const StationMessage& m) { return m.type != MessageType::DisplayText; });
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->type, MessageType::KeyData);
    EXPECT_EQ(cont->data[0], KeyCommand::Continue);
    station->answer(*cont);

    // Both wait when the sender looks: the queued message may go, the text not.
    controller->showText("held");
    // The store queued after the text goes out first: an outstanding continue holds back display
    // texts only.
    controller->sendStationStore();
    auto first = station->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, MessageType::StationStore);
    station->answer(*first);

    // The key's next plain message ends the continue; then the text goes
    // (or the server link's newer "Posted" text that took its place).
    ASSERT_TRUE(station->send(unasked(1, 0x83, MessageType::KeyData, {0x10, 0x00})));
    auto ack = station->next();
    ASSERT_TRUE(ack);
    // The key message is acknowledged before the held text is sent.
    EXPECT_TRUE(isAckOf(*ack, 0x83));
    auto shown = station->next();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->type, MessageType::DisplayText);
}

TEST_F(ControllerTest, AnswerWithAnotherSeqRemovesNothingAndTheMessageGoesAgain)
{
    bringUp();
    controller->sendStationStore();
    auto inFlight = station->next();
    ASSERT_TRUE(inFlight);

    StationMessage wrong = station->standardAnswer(*inFlight);
    // Keeps the seq in 0x40 to 0x7F but moves its low six bits by 5 modulo 64, so it can never
    // equal the in-flight seq. For example, 0x43 becomes 0x48.
    wrong.seq = static_cast<uint8_t>(0x40 | ((inFlight->seq + 5) & 0x3F));
    ASSERT_TRUE(station->send(wrong));
    auto again = station->next();
    ASSERT_TRUE(again);
    // The message sent again is byte-for-byte the one in flight, same seq included, since the
    // wrong answer removed nothing from the queue.
    EXPECT_EQ(0, std::memcmp(&*again, &*inFlight, sizeof *again));
    // The logged seq is the decimal value of the wrong seq.
    EXPECT_TRUE(waitForLog("KMSSController::processMessage: unexpected absence of message with seq = " +
                           std::to_string(wrong.seq) + " at front of queue"));
}

TEST_F(ControllerTest, ResetIsSentWithSeqZeroAndMovesToResetting)
{
    bringUp();
    // A store is queued first. The reset must still go out: answerUntil answers the store on the
    // way.
    controller->sendStationStore();
    controller->resetStation();
    auto reset = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::Reset; });
    ASSERT_TRUE(reset);
    // The reset is expected on address 0 with seq 0, whatever seq the queue had reached.
    EXPECT_EQ(reset->seq, 0);
    EXPECT_EQ(reset->address, 0);
    EXPECT_TRUE(host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_RESETTING; }));
    EXPECT_EQ(status().state, uint32_t(STATE_RESETTING));
}

TEST_F(ControllerTest, PeerClosingMidTransferEndsTheConnectionAndItComesBack)
{
    bringUp();
    controller->sendStationStore();
    // Leaves a message in flight, so the close happens mid-transfer.
    ASSERT_TRUE(station->next());
    station->closeConnection();

    ASSERT_TRUE(waitForLog("Error reading device on read completion"));
    // Every plug had reported, so the retry starts at the shortest delay.
    ASSERT_TRUE(waitForLog("Recoverable device error, waiting 500ms before retry...."));
    // The second connection is the one the controller opens after the back-off.
    ASSERT_TRUE(station->waitForConnections(2));
    // Auto-answer lets the new connection's start-up run by itself, so plug 1 can report open
    // again.
    station->setAutoAnswer(true);
    EXPECT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_OPEN; }));
}

// ---- key relay ----

TEST_F(ControllerTest, KeyInsertedIsAcknowledgedReportedAndShown)
{
    bringUp();
    // Plug 2 reports a key, using station seq 0x81.
    ASSERT_TRUE(station->send(unasked(2, 0x81, MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT})));
    auto ack = station->next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->address, 2);
    EXPECT_EQ(ack->seq, 0x81);
    // The acknowledgement echoes address, seq and type. Its control byte is expected to be exactly
    // 0x41.
    EXPECT_EQ(ack->control, 0x41);
    EXPECT_EQ(ack->type, MessageType::PlugStatus);

    // The host hears of the key with plug 2 and the syncing text before the display changes.
    auto event = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_KEY_SYNCING; });
    ASSERT_TRUE(event);
    EXPECT_EQ(event->plug, 2u);
    EXPECT_EQ(event->text, u"Syncing key...");
    auto shown = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::DisplayText; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(displayText(*shown), "Connecting...");
    station->answer(*shown);
    // plugStates[1] is plug 2. It becomes key-ready only after the "Connecting..." text was
    // answered.
    EXPECT_EQ(status().plugStates[1], uint32_t(PLUG_KEY_READY));

    // A plug status goes to no server; the key's own message that follows it does.
    ASSERT_TRUE(station->send(unasked(2, 0x82, MessageType::KeyData, {0x10, 0x20})));
    // 0x82 is 130 in the posted JSON. Type 6 is the KeyData type, as the BadInput log line for a
    // KeyData message shows.
    ASSERT_TRUE(server->waitForPost(R"("seq":130, "type":6)"));
    // Every recorded post is checked, including posts made during bring-up.
    for (const auto& post : server->posts())
        EXPECT_EQ(post.body.find(R"("type":5)"), std::string::npos) << post.body;
}

TEST_F(ControllerTest, KeyMessageWhileAwaitingAnAnswerIsRelayedButNotAcknowledged)
{
    bringUp();
    insertKey(1, 0x81);
    // The store occupies the in-flight slot, so the key message that follows arrives while the
    // controller awaits an answer.
    controller->sendStationStore();
    auto inFlight = station->next();
    ASSERT_TRUE(inFlight);

    // Seq 0x90 comes in during the wait. It is expected to be relayed to the server but never
    // acknowledged.
    ASSERT_TRUE(station->send(unasked(1, 0x90, MessageType::KeyData, {0x10, 0x20})));
    station->answer(*inFlight);
    // Seq 0x91 comes after the answer, so it must be acknowledged.
    ASSERT_TRUE(station->send(unasked(1, 0x91, MessageType::KeyData, {0x11, 0x21})));

    std::vector<StationMessage> before;
    // Collects every message up to the ack of 0x91, so the loop below can show that no ack of 0x90
    // came before it.
    auto ack = station->answerUntil([&](const StationMessage& m) {
        before.push_back(m);
        return isAckOf(m, 0x91);
    });
    ASSERT_TRUE(ack);
    for (const auto& m : before)
        EXPECT_FALSE(isAckOf(m, 0x90)) << messageEntry(m);
    // 0x90 is 144. The post carries the key message's data "1020".
    EXPECT_TRUE(server->waitForPost(R"({"address":1, "seq":144, "type":6, "data":"1020)"));
}

TEST_F(ControllerTest, PriorityAnswersAreRelayedFirst)
{
    bringUp();
    insertKey(1, 0x81);
    // Queued replies go to posts in order: the first key post gets 1122 (server seq 65), the
    // second gets 90aa (seq 66).
    server->queuePostReply({true, 0, R"({"reg_state":"registered","kssp":[{"address":1,"seq":65,"type":6,"data":"1122"}]})"});
    server->queuePostReply({true, 0, R"({"reg_state":"registered","kssp":[{"address":1,"seq":66,"type":6,"data":"90aa"}]})"});

    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x90, 0x01})));
    ASSERT_TRUE(station->answerUntil([](const StationMessage& m) { return isAckOf(m, 0x82); }));
    // The first key post, data 9001, has been made and received the 1122 reply.
    ASSERT_TRUE(server->waitForPost(R"("data":"9001)"));

    // This second key message's post receives the 90aa reply.
    ASSERT_TRUE(station->send(unasked(1, 0x83, MessageType::KeyData, {0x10, 0x02})));
    std::vector<std::pair<uint8_t, uint8_t>> relayed;
    // Only plain KeyData messages are recorded and answered here. Everything else is answered by
    // answerUntil.
    ASSERT_TRUE(station->answerUntil([&](const StationMessage& m) {
        if (m.type == MessageType::KeyData && m.isPlain()) {
            relayed.emplace_back(m.data[0], m.data[1]);
            station->answer(m);
        }
        return relayed.size() == 2;
    }));
    // Although 1122 came back first, the expected order puts 90aa from the later reply ahead of
    // it.
    EXPECT_EQ(relayed[0], std::make_pair(uint8_t(0x90), uint8_t(0xaa)));
    EXPECT_EQ(relayed[1], std::make_pair(uint8_t(0x11), uint8_t(0x22)));
}

TEST_F(ControllerTest, AnswerRelayedFromTheServerIsWrittenOnce)
{
    bringUp();
    insertKey(1, 0x81);
    // One reply carries an ack for server seq 65 and a KeyData message with seq 66 and data 3344.
    server->queuePostReply({true, 0, R"({"reg_state":"registered","kssp":[{"address":1,"seq":65,"ack":1},{"address":1,"seq":66,"type":6,"data":"3344"}]})"});
    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x10, 0x01})));

    std::vector<StationMessage> seen;
    ASSERT_TRUE(station->answerUntil([&](const StationMessage& m) {
        seen.push_back(m);
        // Stops at the relayed 3344 message. The ack, if relayed, comes before it.
        return m.type == MessageType::KeyData && m.isPlain() && m.data[0] == 0x33;
    }));
    int relayedAcks = 0;
    for (const auto& m : seen)
        relayedAcks += m.isAck() && m.address == 1 && m.seq < 0x80;
    EXPECT_EQ(relayedAcks, 1);
}

TEST_F(ControllerTest, InvokeIsTrackedUntilTheKeyCompletesIt)
{
    bringUp();
    insertKey(1, 0x81);
    // Two invokes arrive in one reply, with second bytes 0x07 and 0x09. Only the first may be sent
    // until the key completes it.
    server->queuePostReply({true, 0, R"({"reg_state":"registered","kssp":[{"address":1,"seq":65,"type":6,"data":"c007"},{"address":1,"seq":66,"type":6,"data":"c009"}]})"});
    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x10, 0x01})));

    auto invoke = station->answerUntil([](const StationMessage& m) {
        return m.type == MessageType::KeyData && m.isPlain() && m.data[0] == KeyCommand::Invoke;
    });
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->data[1], 0x07);
    station->answer(*invoke);
    // While the invoke is pending, a display text waits and queued messages go.
    controller->showText("after invoke");
    controller->sendStationStore();
    auto first = station->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, MessageType::StationStore);
    station->answer(*first);
    // The key completes the invoke: the text goes, then the next invoke.
    ASSERT_TRUE(station->send(unasked(1, 0x83, MessageType::KeyData, {0x20, 0x07})));
    ASSERT_TRUE(station->answerUntil([](const StationMessage& m) { return isAckOf(m, 0x83); }));
    auto shown = station->next();
    ASSERT_TRUE(shown);
    // The held text goes right after the ack, before the second invoke.
    EXPECT_EQ(shown->type, MessageType::DisplayText);
    station->answer(*shown);
    auto second = station->answerUntil([](const StationMessage& m) {
        return m.type == MessageType::KeyData && m.isPlain() && m.data[0] == KeyCommand::Invoke;
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->data[1], 0x09);
}

TEST_F(ControllerTest, KeyErrorAbortsTheSync)
{
    bringUp();
    insertKey(1, 0x81);
    // A KeyError from plug 1 with one data byte, 0x01.
    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyError, {0x01})));
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_KEY_ABORTED; }));
    // 0x82 is 130. Type 7 is the KeyError type, and its data is logged as hex.
    EXPECT_TRUE(waitForLog("KSSP ERROR from sync station: {\"address\":1, \"seq\":130, \"type\":7, \"data\":\"01\"}"));
    auto shown = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::DisplayText; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(displayText(*shown), "Not finished,\nre-insert key.");
    station->answer(*shown);
    auto result = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::SyncResult; });
    ASSERT_TRUE(result);
    // The SyncResult is expected to carry 3 in byte 0 and 1 in byte 1, the "not finished" value.
    EXPECT_EQ(result->data[0], 3);
    EXPECT_EQ(result->data[1], 1);
}

// A key whose messages are lost on their way (a post that fails, a
// continue the station refuses) ends visibly: the plug is told its sync did
// not finish and the display asks for the key again.
struct LostCase {
    const char* name;
    // When false, the continue is NAKed and no post is made to fail.
    bool failedPost;   // else the station NAKs the continue
    // A post that is not delivered, with this error code, is the default used by FailedPost. The
    // other failed-post cases give a delivered reply instead.
    Reply reply{false, 12029, ""};   // what the post gets, when failedPost
};

class LostMessagesTest : public ControllerTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostMessagesTest, KeyIsToldItsSyncDidNotFinish)
{
    bringUp();
    insertKey(1, 0x81);
    // Both replies are set, so registration attempts fail the same way as key posts do.
    if (GetParam().failedPost) {
        server->setPostReply(GetParam().reply);
        server->setRegisterReply(GetParam().reply);
        // 0x83 is not a continue command in ContinueTest, so this message only goes to the server,
        // where it is lost.
        ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x83, 0x40})));
    } else {
        ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x85, 0x37})));
        auto continued = station->answerUntil([](const StationMessage& m) {
            return m.type == MessageType::KeyData && m.data[0] == KeyCommand::Continue;
        });
        ASSERT_TRUE(continued);
        StationMessage nak = *continued;
        // The NAK keeps the continue's address, seq and type. Only the control byte changes, to
        // NAK with code 4.
        nak.control = CONTROL_NAK | 4;
        ASSERT_TRUE(station->send(nak));
    }
    auto result = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::SyncResult; });
    ASSERT_TRUE(result) << log();
    EXPECT_EQ(result->address, 1);
    EXPECT_EQ(result->data[0], 3);
    EXPECT_EQ(result->data[1], 1);   // not finished
    station->answer(*result);
    // Answers everything still queued, so the state and history checks below see the final
    // outcome.
    drain();
    EXPECT_EQ(status().plugStates[0], uint32_t(PLUG_KEY_ABORTED));
    EXPECT_TRUE(waitForLog("messages of the key in plug 1 were lost on their way; its sync cannot finish"));
    // The last text shown asks for the key again.
    std::string last;
    // Keeps overwriting `last`, so it ends up holding the last display text of the whole history.
    for (auto& [c, m] : station->history())
        if (m.type == MessageType::DisplayText)
            last = displayText(m);
    EXPECT_EQ(last, "Not finished,\nre-insert key.");

    // Only FailedPost goes on. The cases with a delivered reply, and ContinueRefused, stop here.
    if (!GetParam().failedPost || GetParam().reply.delivered)
        return;
    EXPECT_EQ(status().state, uint32_t(STATE_FAILED_REG));
    EXPECT_EQ(status().regState, uint32_t(REG_SERVER_UNREACHABLE));
    // While the server cannot be reached, no count of posted messages
    // covers its text.
    const size_t before = station->history().size();
    ASSERT_TRUE(station->send(unasked(1, 0x83, MessageType::KeyData, {0x83, 0x41})));
    // 0x83 is 131. The post is attempted even though the server cannot be reached.
    ASSERT_TRUE(server->waitForPost("\"seq\":131"));
    // Once the key is out, the next attempt shows the station's own trouble
    // again.
    ASSERT_TRUE(station->send(unasked(1, 0x84, MessageType::PlugStatus, {PLUG_STATUS_OPEN})));
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_OPEN; }));
    // Asks for a registration attempt now. With the failing reply still set, the display should
    // show the unreachable text again.
    controller->scheduleRegistration(0);
    auto shown = station->answerUntil([](const StationMessage& m) { return displayText(m) == "Server\nunreachable"; });
    ASSERT_TRUE(shown) << log();
    station->answer(*shown);
    auto history = station->history();
    for (size_t i = before; i < history.size(); ++i)
        EXPECT_NE(displayText(history[i].second).rfind("Posted", 0), 0u) << displayText(history[i].second);
}

// Each instance is named after its case, for example
// Station/LostMessagesTest.KeyIsToldItsSyncDidNotFinish/Refused.
INSTANTIATE_TEST_SUITE_P(Station, LostMessagesTest,
                         ::testing::Values(LostCase{"FailedPost", true}, LostCase{"ContinueRefused", false},
                                           // The server answered but did not take the messages.
                                           LostCase{"ErrorPage", true, {true, 0, "<html><body>404 Not Found</body></html>"}},
                                           LostCase{"Refused", true, {true, 0, R"({"reg_state":"unregistered"})"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ContinueCase {
    uint8_t command;
    bool continues;
};

// Runs the continue test once per command byte in the table below.
class ContinueTest : public ControllerTest, public ::testing::WithParamInterface<ContinueCase> {};

TEST_P(ContinueTest, ContinueGoesAheadOfQueuedMessages)
{
    bringUp();
    insertKey(2, 0x81);
    controller->sendStationStore();
    auto inFlight = station->next();
    ASSERT_TRUE(inFlight);
    // A second store waits behind the one in flight.
    controller->sendStationStore();   // queued behind it

    // The key message arrives while the first store awaits its answer, so any continue it draws is
    // queued behind the second store.
    ASSERT_TRUE(station->send(unasked(2, 0xA0, MessageType::KeyData, {GetParam().command, 0x37})));
    station->answer(*inFlight);
    // The server link may show "Posted" meanwhile; display texts aside, the
    // next message is the continue.
    auto next = station->answerUntil([](const StationMessage& m) { return m.type != MessageType::DisplayText; });
    ASSERT_TRUE(next);
    // A continue goes ahead of the queued store. Without one, the queued store is next.
    if (GetParam().continues) {
        EXPECT_EQ(next->address, 2);
        EXPECT_EQ(next->type, MessageType::KeyData);
        EXPECT_EQ(next->length(), 3);
        EXPECT_EQ(next->data[0], KeyCommand::Continue);
        EXPECT_EQ(next->data[1], 0x37);
    } else {
        EXPECT_EQ(next->type, MessageType::StationStore);
    }
    // The message that awaited its answer while the continue was queued
    // is not sent again: only the one queued behind it follows.
    station->setAutoAnswer(true);
    station->answer(*next);
    // From the message in flight on: it, and once the queued one is out,
    // nothing of it again.
    auto since = [&](const std::vector<std::pair<int, StationMessage>>& h) {
        std::vector<StationMessage> stores;
        bool seen = false;
        for (const auto& [conn, m] : h) {
            seen = seen || std::memcmp(&m, &*inFlight, sizeof m) == 0;
            if (seen && m.isPlain() && m.type == MessageType::StationStore)
                stores.push_back(m);
        }
        return stores;
    };
    // Waits for at least two stores with the last one's seq differing from inFlight's, so the
    // queued store has gone out.
    ASSERT_TRUE(station->waitForHistory([&](const auto& h) { return since(h).size() >= 2 && since(h).back().seq != inFlight->seq; }))
        << log();
    const auto stores = since(station->history());
    // Exactly two stores: inFlight once, and the queued one once.
    ASSERT_EQ(stores.size(), 2u) << log();
    EXPECT_EQ(stores[0].seq, inFlight->seq);
}

// The command bytes 0x81, 0x85, 0x89 and 0x8D draw a continue. 0x80, 0x83, 0x91 and 0xC1 do not.
INSTANTIATE_TEST_SUITE_P(Commands, ContinueTest,
                         ::testing::Values(ContinueCase{0x81, true}, ContinueCase{0x85, true}, ContinueCase{0x89, true},
                                           ContinueCase{0x8D, true}, ContinueCase{0x80, false}, ContinueCase{0x83, false},
                                           ContinueCase{0x91, false}, ContinueCase{0xC1, false}),
                         [](const auto& info) {
                             char name[16];
                             // Names such as "Continue85" or "PlainC1" fit in 16 bytes with room
                             // to spare: 8 letters, 2 hex digits and the terminator.
                             std::snprintf(name, sizeof name, "%s%02X", info.param.continues ? "Continue" : "Plain",
                                           info.param.command);
                             return std::string(name);
                         });

struct RemovalCase {
    const char* name;
    std::vector<uint32_t> serverStates;   // tran_state steps before the key is pulled
    const char* displayAfter;
    int syncResult;                       // data [1] of the SyncResult, -1 for none
};

class RemovalTest : public ControllerTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RemovalTest, DisplayAfterTheKeyIsPulled)
{
    const RemovalCase& c = GetParam();
    bringUp();
    insertKey(1, 0x81);
    // The steps are applied in order. AfterDone, for example, confirms and then completes the
    // sync.
    for (uint32_t state : c.serverStates)
        controller->setPlugState(1, state);
    // Cases with a SyncResult check its byte 1 here, before the queue is drained.
    if (c.syncResult >= 0) {
        auto result = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::SyncResult; });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->data[1], c.syncResult);
        station->answer(*result);
    }
    drain();

    // An open plug status on plug 1 (seq 0x90) is how the station reports the key pulled.
    ASSERT_TRUE(station->send(unasked(1, 0x90, MessageType::PlugStatus, {PLUG_STATUS_OPEN})));
    auto shown = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::DisplayText; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(displayText(*shown), c.displayAfter);
    auto changed = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_PLUG_CHANGED; });
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->plug, 1u);
    EXPECT_EQ(status().plugStates[0], uint32_t(PLUG_OPEN));
}

// The table gives the display after removal: "Ready." during the sync or after it is done (result
// 0), and the re-insert text after a bare confirm or an abort (result 1).
INSTANTIATE_TEST_SUITE_P(
    Syncs, RemovalTest,
    ::testing::Values(RemovalCase{"DuringSync", {}, "Ready.", -1},
                      RemovalCase{"AfterConfirm", {PLUG_KEY_CONFIRMED}, "Not finished,\nre-insert key.", -1},
                      RemovalCase{"AfterDone", {PLUG_KEY_CONFIRMED, PLUG_KEY_DONE}, "Ready.", 0},
                      RemovalCase{"AfterAborted", {PLUG_KEY_ABORTED}, "Not finished,\nre-insert key.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, SyncDoneIsReported)
{
    bringUp();
    insertKey(2, 0x81);
    // Confirmed then done, the same order as the AfterDone removal case.
    controller->setPlugState(2, PLUG_KEY_CONFIRMED);
    controller->setPlugState(2, PLUG_KEY_DONE);
    auto done = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_SYNC_DONE; });
    ASSERT_TRUE(done);
    EXPECT_EQ(done->plug, 2u);
    EXPECT_EQ(done->text, u"Sync done.");
}

// Two keys at once: the end of one sync (its key pulled) takes away only
// what was on its way to that key. The other key's sync result, queued
// behind a message the station has not answered yet, still goes out.
TEST_F(ControllerTest, OneKeysEndLeavesTheOtherKeysMessagesQueued)
{
    bringUp();
    insertKey(1, 0x81);
    // Two keys are ready, plug 1 with seq 0x81 and plug 2 with seq 0x82.
    insertKey(2, 0x82);
    controller->sendStationStore();
    auto inFlight = station->next();
    ASSERT_TRUE(inFlight);
    ASSERT_EQ(inFlight->type, MessageType::StationStore);
    controller->setPlugState(1, PLUG_KEY_CONFIRMED);
    // Plug 1's sync completes while the store is still in flight.
    controller->setPlugState(1, PLUG_KEY_DONE);   // its SyncResult waits behind the StationStore
    // Plug 2's key is pulled. Only what was on its way to plug 2 may be dropped.
    ASSERT_TRUE(station->send(unasked(2, 0x83, MessageType::PlugStatus, {PLUG_STATUS_OPEN})));
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[1] == PLUG_OPEN; }));

    station->answer(*inFlight);
    // Starts at 1 to count the store already taken off the queue as inFlight.
    int storesSent = 1;
    auto result = station->answerUntil([&](const StationMessage& m) {
        // Any further plain store before the SyncResult would be a resend and raise the count.
        storesSent += m.type == MessageType::StationStore && m.isPlain();
        return m.type == MessageType::SyncResult;
    });
    ASSERT_TRUE(result) << log();
    EXPECT_EQ(result->address, 1);
    // Byte 1 of the SyncResult being 0 is the finished value, as the RemovalTest AfterDone case
    // also expects.
    EXPECT_EQ(result->data[1], 0);   // finished
    EXPECT_EQ(storesSent, 1);        // the message on its way was not sent twice
}

// A key put in as the connection begins speaks before the start-up queries
// have described its plug (its continue even overtakes the status query):
// when the query then finds the key, the server's answer to what it said
// still reaches it instead of being cut by the reset of a key found at
// start-up.
TEST_F(ControllerTest, KeyThatSpokeBeforeItsPlugWasDescribedGetsTheServersAnswer)
{
    StationConfig config;
    // Plug 1 already holds a key when the connection begins.
    config.plugStatus[0] = PLUG_STATUS_KEY_PRESENT;
    // The reply to the first key post, data 90aa with server seq 65.
    server->queuePostReply({true, 0, R"({"reg_state":"registered","kssp":[{"address":1,"seq":65,"type":6,"data":"90aa"}]})"});
    start(config);
    const auto isQuery = [](const StationMessage& m) {
        return m.type == MessageType::PlugStatus && m.address == 1 && m.isPlain();
    };
    // Everything else is answered, and plug 1's plain status query is left unanswered for now.
    auto query = station->answerUntil(isQuery);
    ASSERT_TRUE(query);
    // While the query awaits its answer the key says hello (its continue
    // queues behind the query) and asks the server something at once.
    ASSERT_TRUE(station->send(unasked(1, 0x81, MessageType::KeyData, {0x85, 0x37})));
    ASSERT_TRUE(station->send(unasked(1, 0x82, MessageType::KeyData, {0x90, 0x01})));
    ASSERT_TRUE(server->waitForPost(R"("data":"9001")"));
    // Waits for the logged change of registration state from 0 to 8 before answering the query.
    ASSERT_TRUE(waitForLog("setRegState(0->8)"));
    station->answer(*query);
    bool continued = false;
    auto answer = station->answerUntil([&](const StationMessage& m) {
        // Records whether a plain continue went out before the server's answer arrives.
        continued = continued || (m.type == MessageType::KeyData && m.isPlain() && m.data[0] == KeyCommand::Continue);
        return m.type == MessageType::KeyData && m.isPlain() && m.address == 1 && m.data[0] == 0x90;
    });
    ASSERT_TRUE(answer) << log();
    EXPECT_TRUE(continued);
    // The server's 90aa reached the key, and plug 1 stays key-ready.
    EXPECT_EQ(answer->data[1], 0xaa);
    EXPECT_EQ(status().plugStates[0], uint32_t(PLUG_KEY_READY));
}

TEST_F(ControllerTest, PlugStateBeyondThePlugCountOnlyLogs)
{
    bringUp();
    // Plug 3 on a two-plug station: the state is refused and only logged.
    controller->setPlugState(3, PLUG_KEY_READY);
    EXPECT_TRUE(waitForLog(
        "KMSSController::setPlugState(): Attempt to set plug state 4 for address 3 when there are only 2 plugs"));
    StationStatus s = status();
    EXPECT_EQ(s.plugStates[0], uint32_t(PLUG_OPEN));
    EXPECT_EQ(s.plugStates[1], uint32_t(PLUG_OPEN));
    // Plug 3's slot stays at PLUG_NONE, and the two real plugs are untouched.
    EXPECT_EQ(s.plugStates[2], uint32_t(PLUG_NONE));
}

TEST_F(ControllerTest, PlugFaultFailsTheStation)
{
    bringUp();
    // A plug status byte of 9 from plug 2 is expected to be treated as a fault.
    ASSERT_TRUE(station->send(unasked(2, 0x81, MessageType::PlugStatus, {9})));
    auto fault = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_ERROR; });
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->plug, 2u);
    EXPECT_EQ(fault->text, u"Fault detected on plug port #2");
    // The fault takes the state from 5 to 2 and is logged with port 2.
    EXPECT_TRUE(waitForLog("KMSSController::setState(port=2) state(5->2): Fault detected on plug port #2"));
    EXPECT_TRUE(station->waitForConnections(2)) << "the connection is opened again";
}

// ---- registration and display ----

// A retry asked for the moment a registration finishes (a window that
// reacts to "ready" at once) is carried out, not put off by the schedule
// that registration makes just after.
TEST_F(ControllerTest, RetryAskedAsTheStationBecomesReadyIsCarriedOut)
{
    // Stays null until bring-up is done, so events raised during bring-up find no controller to
    // act on.
    std::atomic<KMSSController*> target{nullptr};
    std::atomic<bool> armed{false};
    // The controller goes (and with it every thread that raises events)
    // before what the hook refers to, however the test ends.
    struct Unhook {
        std::function<void()> run;
        ~Unhook() { run(); }
    } unhook{[this] {
        controller.reset();
        host.onEvent = nullptr;
    }};
    host.onEvent = [&](const RecordedEvent& e) {
        KMSSController* c = target.load();
        // exchange(false) lets the hook fire at most once, and only on the ready event that
        // follows arming.
        if (c && e.type == EVENT_STATION_READY && armed.exchange(false))
            c->scheduleRegistration(0);
    };
    bringUp();
    target = controller.get();
    // The state is set to unreachable first, so the next registered state is a change that makes
    // the station ready again.
    controller->setRegState(REG_SERVER_UNREACHABLE, 0);
    // Posts before this point are ignored when looking for the retry.
    const size_t before = server->posts().size();
    armed = true;
    controller->setRegState(REG_REGISTERED, 0);   // ready: the retry comes from within
    // armed already false means the hook ran on this thread before setRegState returned.
    EXPECT_FALSE(armed.load());
    // Looks only at posts made after `before` for a register path.
    auto registering = [&] {
        const auto posts = server->posts();
        for (size_t i = before; i < posts.size(); ++i)
            if (posts[i].path.find("register") != std::string::npos)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!registering() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // The register post has to appear within 20 s, so the retry asked for inside the ready event
    // was not replaced by a later schedule.
    EXPECT_TRUE(registering()) << log();
}

// A station whose first registration failed is registered later without a
// re-plug: once the server answers "unregistered" the display shows the pass
// code, the next attempt offers it, and the server's "registered" makes the
// station ready.
struct FirstFailureCase {
    const char* name;
    Reply firstReply;
    // The registration state the failed first attempt is expected to leave.
    uint32_t regState;   // what the first attempt leaves
    const char* shown;   // its display text
};

class FirstFailureTest : public ControllerTest, public ::testing::WithParamInterface<FirstFailureCase> {};

// Searches the whole history for an exact display text, so it also finds texts that were later
// replaced.
bool showsText(const std::vector<std::pair<int, StationMessage>>& history, const std::string& text)
{
    for (auto& [c, m] : history)
        if (displayText(m) == text)
            return true;
    return false;
}

TEST_P(FirstFailureTest, UnregisteredAfterAFailedFirstAttemptShowsAndOffersThePassCode)
{
    const FirstFailureCase& c = GetParam();
    server->setRegisterReply(c.firstReply);
    start();
    station->setAutoAnswer(true);
    // Plug 2 open means both default plugs have reported, which is when the first registration
    // goes out.
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[1] == PLUG_OPEN; }));
    // The first registration goes out once every plug has reported (when the
    // host has a network); its result must be in before the test goes on.
    if (c.regState == REG_NETWORK_DOWN && !platform::isNetworkAlive())
        controller->setRegState(REG_NETWORK_DOWN, 0);
    // The failure must be recorded with this case's registration state before the server is
    // changed.
    ASSERT_TRUE(waitStatus([&](const StationStatus& s) { return s.state == STATE_FAILED_REG && s.regState == c.regState; }));
    ASSERT_TRUE(station->waitForHistory([&](const auto& h) { return showsText(h, c.shown); }));

    // The server is back and does not know the station.
    server->setRegisterReply({true, 0, R"({"reg_state":"unregistered"})"});
    controller->scheduleRegistration(0);
    std::string code;
    ASSERT_TRUE(station->waitForHistory([&](const auto& h) {
        // Keeps the last pass-code text in the history. substr(10) drops the ten characters of
        // "Pass Key:\n".
        for (auto& [n, m] : h)
            if (displayText(m).rfind("Pass Key:\n", 0) == 0)
                code = displayText(m).substr(10);
        return !code.empty();
    })) << log();
    // The code shown is six characters long.
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(std::u16string(status().statusText), tableTextWide(TXT_PLEASE_REGISTER));
    EXPECT_EQ(status().regState, uint32_t(REG_NOT_REGISTERED));

    // The user registered the code: the next attempt carries it.
    server->setRegisterReply({true, 0, R"({"reg_state":"registered"})"});
    controller->scheduleRegistration(0);
    // The next register post carries the same code as pass_key.
    ASSERT_TRUE(server->waitForPost("pass_key=" + code)) << log();
    EXPECT_TRUE(waitStatus([](const StationStatus& s) { return s.state == STATE_READY; }));
    EXPECT_TRUE(station->waitForHistory([](const auto& h) { return showsText(h, "Ready."); }));
}

// Each case fails the first attempt differently: an undelivered post with error 1, one with error
// 12029, and a delivered HTML page.
INSTANTIATE_TEST_SUITE_P(
    Station, FirstFailureTest,
    ::testing::Values(FirstFailureCase{"NetworkDown", {false, 1, ""}, REG_NETWORK_DOWN, "Network down"},
                      FirstFailureCase{"ServerUnreachable", {false, 12029, ""}, REG_SERVER_UNREACHABLE,
                                       "Server\nunreachable"},
                      FirstFailureCase{"ServerError", {true, 0, "<html>500</html>"}, REG_SERVER_ERROR,
                                       "General error,\ncontact support"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a registration state whose text is new changes the display: the
// same reason again, or another with the same text, sends nothing.
TEST_F(ControllerTest, FailureReasonWithTheSameTextChangesNothingShown)
{
    server->setRegisterReply({false, 12029, ""});
    start();
    station->setAutoAnswer(true);
    ASSERT_TRUE(waitStatus([](const StationStatus& s) {
        return s.state == STATE_FAILED_REG && s.regState == REG_SERVER_UNREACHABLE;
    }));
    ASSERT_TRUE(station->waitForHistory([](const auto& h) { return showsText(h, "Server\nunreachable"); }));
    // Waits for an empty queue before counting, so every text the change caused has been sent.
    // Then counts display texts after `from`.
    auto textsSince = [&](size_t from) {
        EXPECT_TRUE(waitQuiet());
        size_t n = 0;
        auto history = station->history();
        for (size_t i = from; i < history.size(); ++i)
            n += history[i].second.type == MessageType::DisplayText;
        return n;
    };
    ASSERT_TRUE(waitQuiet());
    size_t before = station->history().size();
    // The same unreachable state again: same text, so nothing is sent.
    controller->setRegState(REG_SERVER_UNREACHABLE, 0);
    EXPECT_EQ(textsSince(before), 0u);

    before = station->history().size();
    controller->setRegState(REG_NOT_REGISTERED, 0);
    // Not registered brings exactly one text, the pass code.
    EXPECT_EQ(textsSince(before), 1u);   // the pass code

    before = station->history().size();
    // A bad pass shows the same pass-code text, so nothing is sent, though the state itself does
    // change.
    controller->setRegState(REG_BAD_PASS, 0);   // the same pass code text
    EXPECT_EQ(textsSince(before), 0u);
    EXPECT_EQ(status().regState, uint32_t(REG_BAD_PASS));
}

struct PassKeyCase {
    const char* name;
    std::vector<uint8_t> stationKey;   // pass key bytes of the station's StationStore answer
    const char* shownCode;             // null: a fresh temporary code
};

class PassKeyTest : public ControllerTest, public ::testing::WithParamInterface<PassKeyCase> {};

TEST_P(PassKeyTest, NotRegisteredShowsAPassCode)
{
    // Set directly before start(), when no transport exists yet to read it.
    server->registerReply = {true, 0, R"({"reg_state":"unregistered"})"};
    StationConfig config;
    // The station answers its StationStore query with this pass key. An empty key makes the
    // controller pick a fresh code.
    config.passKey = GetParam().stationKey;
    start(config);
    station->setAutoAnswer(true);
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[1] == PLUG_OPEN; }));
    controller->setRegState(REG_NOT_REGISTERED, 0);
    ASSERT_TRUE(station->waitForHistory([](const auto& h) {
        for (auto& [c, m] : h)
            if (displayText(m).rfind("Pass Key:\n", 0) == 0)
                return true;
        return false;
    }));
    std::string code;
    // Takes the last pass-code text, without the ten-character "Pass Key:\n" prefix.
    for (auto& [c, m] : station->history())
        if (displayText(m).rfind("Pass Key:\n", 0) == 0)
            code = displayText(m).substr(10);
    if (GetParam().shownCode) {
        EXPECT_EQ(code, GetParam().shownCode);
    } else {
        ASSERT_EQ(code.size(), 6u);
        // A fresh code uses digits 2 to 9 and capitals B to Z, excluding the vowels E, I, O and U.
        // The list also names 0, 1 and A, which the range check already excludes.
        for (char ch : code) {
            EXPECT_TRUE((ch >= '2' && ch <= '9') || (ch >= 'B' && ch <= 'Z')) << ch;
            EXPECT_EQ(std::string("01AEIOU").find(ch), std::string::npos) << ch;
        }
    }
    EXPECT_EQ(std::u16string(status().statusText), tableTextWide(TXT_PLEASE_REGISTER));
}

// A six-byte key held by the station is shown as it is.
INSTANTIATE_TEST_SUITE_P(Station, PassKeyTest,
                         ::testing::Values(PassKeyCase{"NoneHeld", {}, nullptr},
                                           PassKeyCase{"StationHoldsItsCode", {'K', '7', 'M', '2', 'Q', 'X'}, "K7M2QX"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ModelCase {
    uint8_t model, major, minor;
    // Whether the station is expected to receive each of the three message types at least once.
    bool takesStatusTypes;   // HostStatus, SyncResult, StationStore
};

class ModelTest : public ControllerTest, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ModelTest, StatusTypesOnlyForModel2Version43AndLater)
{
    StationConfig config;
    config.model = GetParam().model;
    config.versionMajor = GetParam().major;
    config.versionMinor = GetParam().minor;
    start(config);
    station->setAutoAnswer(true);
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_OPEN && s.plugStates[1] == PLUG_OPEN; }));
    controller->setRegState(REG_REGISTERED, 0);
    ASSERT_TRUE(station->send(unasked(1, 0x81, MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT})));
    // The key goes in but is never served here, so the sync can be confirmed and completed
    // directly from the test.
    ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_KEY_READY; }));
    controller->setPlugState(1, PLUG_KEY_CONFIRMED);
    controller->setPlugState(1, PLUG_KEY_DONE);
    controller->sendStationStore();
    ASSERT_TRUE(waitQuiet());

    // Counts HostStatus, SyncResult and StationStore in that order across every connection.
    int types[3] = {};
    for (auto& [c, m] : station->history()) {
        types[0] += m.type == MessageType::HostStatus;
        types[1] += m.type == MessageType::SyncResult;
        types[2] += m.type == MessageType::StationStore;
    }
    // All three types must appear for a capable station, and none for any other.
    for (int n : types) {
        if (GetParam().takesStatusTypes) {
            EXPECT_GT(n, 0);
        } else {
            EXPECT_EQ(n, 0);
        }
    }
}

// Model 1 never qualifies, whatever its version. Model 2 needs 4.3 or later (4.2 and 3.9 do not).
// Model 3 at 4.3 does.
INSTANTIATE_TEST_SUITE_P(Stations, ModelTest,
                         ::testing::Values(ModelCase{1, 4, 3, false}, ModelCase{1, 9, 0, false}, ModelCase{2, 4, 2, false},
                                           ModelCase{2, 3, 9, false}, ModelCase{2, 4, 3, true}, ModelCase{2, 5, 0, true},
                                           ModelCase{3, 4, 3, true}),
                         [](const auto& info) {
                             // Names such as "Model2V4_3".
                             return "Model" + std::to_string(info.param.model) + "V" + std::to_string(info.param.major) +
                                    "_" + std::to_string(info.param.minor);
                         });

TEST_F(ControllerTest, HealthCheckRunsWhilePlugOneIsOpenAndIsLoggedOnce)
{
    platform::setTimeScale(30);
    // A 60-second check period is stored in the configuration before the controller is made, so
    // the controller starts with it.
    uint32_t period = 60;
    ASSERT_TRUE(Reg::setValue(RV_USB_CHECK_PERIOD, nullptr, &period, sizeof period));
    start();
    station->setAutoAnswer(true);
    // Allows 60 s of real time, which at 30 times speed covers about half an hour of scaled time.
    EXPECT_TRUE(waitForLog("(From now health check every 60 sec suppressed)", 60s));
}

TEST_F(ControllerTest, KillDisconnectsOnce)
{
    bringUp();
    // The first kill reports that it stopped the controller. The second reports that there was
    // nothing left to stop.
    EXPECT_TRUE(controller->kill());
    EXPECT_FALSE(controller->kill());
    StationStatus s = status();
    EXPECT_EQ(s.state, uint32_t(STATE_DISCONNECTED));
    EXPECT_EQ(std::u16string(s.statusText), tableTextWide(TXT_DISCONNECTED));
    EXPECT_TRUE(controller->isDead());
    EXPECT_TRUE(controller->isStopping());
    // The host is told the station is exiting.
    EXPECT_TRUE(host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_EXITING; }));
    const std::string text = log();
    EXPECT_NE(text.find("KMSSController::kill - waiting thread exit..."), std::string::npos);
    EXPECT_NE(text.find("Exiting USBController"), std::string::npos);
    EXPECT_NE(text.find("KMSSController::kill - exiting"), std::string::npos);
}

TEST_F(ControllerTest, MissingDeviceEndsTheWorkerForGood)
{
    // Station id 4 and a device path in the station directory where no scripted station was made,
    // so opening it fails.
    controller = std::make_unique<KMSSController>(&host, 4, platform::stationDir() + "/vid_04d8&pid_a59c&sn_none",
                                                  std::make_unique<ScriptedTransport>(server));
    // The worker ends for good, so the host is told the station is exiting, not that it is
    // retrying.
    auto failed = host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_EXITING; });
    ASSERT_TRUE(failed);
    EXPECT_TRUE(waitForLog("KMSSController::setState(port=0) state(0->2): Error opening device for write"));
    EXPECT_TRUE(controller->isStopping());
    // The open failure leaves a non-zero device error in the status.
    EXPECT_NE(status().deviceError, 0u);
}

// A controller that cannot get its descriptors says so and ends its worker
// at once, instead of retrying a wait or an open that cannot work.
struct ShortageCase {
    const char* name;
    // Returns an object whose lifetime keeps the fault in place. Dropping the last reference ends
    // it.
    std::function<std::shared_ptr<void>()> inject;   // active while the controller is made and starts
    const char* stateLine;
};

class DescriptorShortageTest : public ControllerTest, public ::testing::WithParamInterface<ShortageCase> {};

TEST_P(DescriptorShortageTest, IsNamedAndEndsTheWorker)
{
    // Made before the fault is in place, so only the controller's own calls are affected.
    station = std::make_unique<ScriptedStation>(StationConfig{});
    {
        // Lives until the end of the block. Waiting for the exiting event inside it keeps the
        // fault active until the worker has given up.
        auto fault = GetParam().inject();
        controller = std::make_unique<KMSSController>(&host, 1, station->path(), std::make_unique<ScriptedTransport>(server));
        ASSERT_TRUE(host.waitForEvent([](const RecordedEvent& e) { return e.type == EVENT_STATION_EXITING; }));
    }
    EXPECT_TRUE(waitForLog(GetParam().stateLine));
    EXPECT_TRUE(waitForLog("KMSSController: too many open files: the process may hold "));
    EXPECT_TRUE(waitForLog("[WinErr(4) "));
    EXPECT_TRUE(controller->isStopping());
    // The status carries the too-many-open-files error, whichever descriptor ran short.
    EXPECT_EQ(status().deviceError, uint32_t(platform::ERROR_TOO_MANY_OPEN_FILES));
    // No back-off was logged: the worker ended instead of retrying.
    EXPECT_EQ(log().find("Recoverable device error"), std::string::npos);
}

// The first two cases fail the first eventfd (EMFILE) or the first timerfd_create (ENFILE). The
// last fails socket calls with EMFILE.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorShortageTest,
    ::testing::Values(
        // The stop event is the controller's first eventfd.
        ShortageCase{"StopEvent",
                     [] { return std::make_shared<platform::FailNth<&platform::Syscalls::eventfd>>(1, EMFILE); },
                     "state(0->2): Error waiting for device read"},
        ShortageCase{"WorkerTimers",
                     [] { return std::make_shared<platform::FailNth<&platform::Syscalls::timerfd_create>>(1, ENFILE); },
                     "state(0->2): Error waiting for device read"},
        // Every connect attempt to the station's socket.
        ShortageCase{"DeviceOpen",
                     [] { return std::make_shared<platform::FailNth<&platform::Syscalls::socket>>(1, EMFILE, 0); },
                     "state(0->2): Error opening device for write"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- bad station bytes ----

struct BadInputCase {
    const char* name;
    // When true, the bytes are built from the StationStore the controller just sent, so they
    // answer its seq and type.
    bool answersStore;   // the bytes answer a StationStore the controller sent
    std::function<std::vector<uint8_t>(const StationMessage& inFlight)> bytes;
    // When null, nothing is checked in the log, and the case only has to leave the station
    // working.
    const char* logged;   // a line that must appear; null for none
};

std::vector<uint8_t> transferOf(const StationMessage& m)
{
    // Encodes one message into a full transfer buffer, the bytes a station would send for it.
    std::vector<uint8_t> t(TRANSFER_BYTES);
    toTransfer(m, t.data());
    return t;
}

// An ACK of `inFlight` carrying `data`, its length as given.
StationMessage answerOf(const StationMessage& inFlight, std::initializer_list<uint8_t> data)
{
    // Built as an unasked message with the in-flight message's address, seq and type, then marked
    // as an ACK.
    StationMessage m = unasked(inFlight.address, inFlight.seq, inFlight.type, data);
    m.control |= CONTROL_ACK;
    return m;
}

class BadInputTest : public ControllerTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, IsLoggedOrIgnoredAndTheStationGoesOn)
{
    bringUp();
    // Stays zeroed for cases that answer nothing.
    StationMessage inFlight{};
    if (GetParam().answersStore) {
        controller->sendStationStore();
        auto sent = station->next();
        ASSERT_TRUE(sent);
        inFlight = *sent;
    }
    const auto bytes = GetParam().bytes(inFlight);
    // Raw bytes, so malformed lengths and short reads reach the controller exactly as built.
    ASSERT_TRUE(station->sendBytes(bytes.data(), bytes.size()));
    if (GetParam().logged) {
        EXPECT_TRUE(waitForLog(GetParam().logged));
    }

    // Still alive and in step: a key goes in and is answered.
    ASSERT_TRUE(station->send(unasked(1, 0xB1, MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT})));
    ASSERT_TRUE(station->answerUntil([](const StationMessage& m) { return isAckOf(m, 0xB1); }));
    EXPECT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[0] == PLUG_KEY_READY; }));
    StationStatus s = status();
    EXPECT_EQ(s.state, uint32_t(STATE_READY));
    EXPECT_EQ(s.plugCount, 2u);
    EXPECT_EQ(s.stationModel, 2u);
    // The location is still empty, so no rejected StationStore answer changed it.
    EXPECT_EQ(std::u16string(s.location), u"");
}

INSTANTIATE_TEST_SUITE_P(
    Station, BadInputTest,
    ::testing::Values(
        BadInputCase{"ShortRead", false, [](const auto&) { return std::vector<uint8_t>{0, 1, 0x81}; }, nullptr},
        BadInputCase{"UnknownType", false, [](const auto&) { return transferOf(unasked(0, 0x85, 0x3F, {1, 2})); },
                     nullptr},
        BadInputCase{"LengthAbove61", false,
                     [](const auto&) {
                         StationMessage m = unasked(1, 0x86, MessageType::KeyData, {0x10});
                         // Setting the control byte to 63 makes the message claim 63 bytes. 0x86
                         // is the seq 134 in the log line.
                         m.control = 63;
                         return transferOf(m);
                     },
                     "message of length 63 (at most 61) with seq = 134 and type 6; ignored"},
        // 29 location bytes and 32 pass key bytes claim more than the record
        // holds: the pass key would be read from past its end.
        BadInputCase{"StoreLengthPastTheRecord", true,
                     [](const StationMessage& sent) {
                         // Claims a 29-byte location and fills 30 bytes after it. The control byte
                         // then claims 63, which the length check rejects before the record is
                         // read.
                         StationMessage m = answerOf(sent, {29});
                         std::memset(m.data + 1, 'x', 29);
                         std::memset(m.data + 30, 0xAB, 30);
                         m.control = CONTROL_ACK | 63;
                         return transferOf(m);
                     },
                     "message of length 63 (at most 61)"},
        BadInputCase{"StoreLength62", true,
                     [](const StationMessage& sent) {
                         // Claims 62, one more than the limit.
                         StationMessage m = answerOf(sent, {0});
                         std::memset(m.data + 1, 0xAB, 59);
                         m.control = CONTROL_ACK | 62;
                         return transferOf(m);
                     },
                     "message of length 62 (at most 61)"},
        BadInputCase{"AckWithUnknownSeq", false,
                     [](const auto&) {
                         // An ACK with seq 0x7E (126), for which nothing is queued.
                         StationMessage m = unasked(0, 0x7E, MessageType::StationQuery, {9, 9, 9, 3});
                         m.control |= CONTROL_ACK;
                         return transferOf(m);
                     },
                     "unexpected absence of message with seq = 126 at front of queue"},
        BadInputCase{"PlugBeyondCount", false,
                     [](const auto&) {
                         // Plug 3 does not exist on the default two-plug station.
                         return transferOf(unasked(3, 0x87, MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT}));
                     },
                     "Attempt to set plug state 4 for address 3 when there are only 2 plugs"},
        BadInputCase{"StoreLocationOver32Bytes", true,
                     [](const StationMessage& sent) {
                         // Length 42 is 2 plus the 40 location bytes, the same layout as the 2 + 6
                         // + 8 store in the pass-key test. So the key part is empty, and only the
                         // location is too long.
                         StationMessage m = answerOf(sent, {40});
                         std::memset(m.data + 1, 'x', 40);
                         m.control = CONTROL_ACK | 42;
                         return transferOf(m);
                     },
                     "StationStore answer with a location of 40 bytes (at most 32); ignored"},
        BadInputCase{"StorePassKeyOfFiveBytes", true,
                     [](const StationMessage& sent) { return transferOf(answerOf(sent, {2, 'A', 'B', 1, 2, 3, 4, 5})); },
                     "StationStore answer with a pass key of 5 bytes (6, or 7 to 32); ignored"},
        BadInputCase{"StorePassKeyOf33Bytes", true,
                     [](const StationMessage& sent) {
                         StationMessage m = answerOf(sent, {0});
                         // Length 2 + 33 with an empty location leaves a 33-byte key.
                         m.control = CONTROL_ACK | (2 + 33);
                         return transferOf(m);
                     },
                     "StationStore answer with a pass key of 33 bytes (6, or 7 to 32); ignored"},
        BadInputCase{"StoreShorterThanItsLocation", true,
                     [](const StationMessage& sent) { return transferOf(answerOf(sent, {9, 'A'})); },
                     "too short for its location of 9 bytes; ignored"},
        BadInputCase{"UnaskedHostStatus", false,
                     [](const auto&) { return transferOf(unasked(0, 0x88, MessageType::HostStatus, {1, 2, 1, 8})); },
                     nullptr},
        BadInputCase{"NakWithoutMessage", false,
                     [](const auto&) {
                         StationMessage m = unasked(0, 0x55, 0);
                         // A NAK with code 5 on seq 0x55 (85), for which no message is waiting.
                         m.control = CONTROL_NAK | 5;
                         return transferOf(m);
                     },
                     "NAK code 5 from station for no message waiting with seq = 85"}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration store that cannot be used: the station cannot be
// selected, and its display says so instead of staying on "Attaching...".
TEST_F(ControllerTest, UnusableConfigurationShowsTheGeneralErrorText)
{
    {
        // 8192 bytes of 'Z' replace the configuration store, in a scope that closes the file
        // before start().
        std::ofstream corrupt(env.path("machine.db"), std::ios::binary | std::ios::trunc);
        corrupt << std::string(8192, 'Z');
    }
    start();
    station->setAutoAnswer(true);
    const std::string general = "General error,\ncontact support";
    EXPECT_TRUE(station->waitForHistory([&](const auto& h) {
        for (auto& [c, m] : h)
            if (displayText(m) == general)
                return true;
        return false;
    })) << log();
    // The log names the failure to set the device id.
    EXPECT_TRUE(waitForLog("Unable to set device id"));
}

TEST_F(ControllerTest, NakForTheStationQueryIsLoggedAndDropsIt)
{
    // Auto-answer is off, so the station query can be NAKed by hand.
    start();
    auto query = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::StationQuery; });
    ASSERT_TRUE(query);
    StationMessage nak = *query;
    // Same address, seq and type as the query, with control set to NAK code 7.
    nak.control = CONTROL_NAK | 7;
    ASSERT_TRUE(station->send(nak));
    EXPECT_TRUE(waitForLog("KMSSController::processMessage: NAK code 7 from station for message type 3 with seq = " +
                           std::to_string(query->seq)));
    // The display still works, so the NAK took the query off the queue and freed the in-flight
    // slot.
    controller->showText("still here");
    auto shown = station->next();
    ASSERT_TRUE(shown);
    EXPECT_EQ(displayText(*shown), "still here");
    // No plug was described, and the station stays attached without going further.
    EXPECT_EQ(status().plugCount, 0u);
    EXPECT_EQ(status().state, uint32_t(STATE_ATTACHED));

    // A registration attempt while the station has not said who it is asks
    // it again rather than posting a registration without its identity
    // (the server would take it for a new station).
    controller->scheduleRegistration(0);
    auto again = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::StationQuery; });
    ASSERT_TRUE(again) << log();
    EXPECT_TRUE(waitForLog("station identity not known on this connection"));
    for (const auto& post : server->posts())
        EXPECT_EQ(post.path.find("register"), std::string::npos) << post.body;
}

// A station that refuses a query describing a plug (busy with a key, say)
// is asked again, a few times: until a plug is described, keys in it are
// not served for the rest of the connection.
TEST_F(ControllerTest, ARefusedPlugQueryIsAskedAgainAFewTimes)
{
    const struct {
        const char* name;
        uint8_t type;      // the query refused
        int refusals;
        bool described;    // the plug ends open
    } cases[] = {
        {"PlugQuery once", MessageType::PlugQuery, 1, true},
        {"PlugStatus twice", MessageType::PlugStatus, 2, true},
        {"PlugQuery three times", MessageType::PlugQuery, 3, false},
    };
    // Each case runs with a fresh station and controller, both reset at the end in the same order
    // as TearDown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationConfig config;
        config.plugCount = 2;
        start(config);
        int refused = 0, asked = 0;
        // Matches only plain messages of this case's type for plug 1.
        auto isQuery = [&](const StationMessage& m) { return m.isPlain() && m.address == 1 && m.type == c.type; };
        // Everything else is answered as usual; the last answer or NAK goes
        // with the station answering by itself already, so nothing that
        // follows it waits for the test.
        for (;;) {
            auto query = station->answerUntil(isQuery);
            ASSERT_TRUE(query) << log();
            ++asked;
            // Once the NAKs reach the case's count, the next query is answered, with auto-answer
            // on. In "PlugQuery once" the second query is answered, so asked is 2.
            if (refused == c.refusals) {
                station->setAutoAnswer(true);
                station->answer(*query);
                break;
            }
            StationMessage nak = *query;
            nak.control = CONTROL_NAK | 9;
            // In a case that ends undescribed, auto-answer goes on just before the last NAK, so
            // nothing after it waits for the test. The loop then ends with asked equal to the
            // count.
            if (++refused == c.refusals && !c.described)
                station->setAutoAnswer(true);
            ASSERT_TRUE(station->send(nak));
            if (refused == c.refusals && !c.described)
                break;
        }
        if (c.described) {
            ASSERT_TRUE(waitStatus([](const StationStatus& s) {
                return s.plugStates[0] == PLUG_OPEN && s.plugStates[1] == PLUG_OPEN;
            })) << log();
            // One query more than the refusals: the refused ones plus the one answered.
            EXPECT_EQ(asked, c.refusals + 1);
        } else {
            EXPECT_TRUE(waitForLog("the station refused PlugQuery for plug 1 3 times")) << log();
            // Nothing more is asked about plug 1 on this connection.
            ASSERT_TRUE(waitStatus([](const StationStatus& s) { return s.plugStates[1] == PLUG_OPEN; })) << log();
            ASSERT_TRUE(waitQuiet());
            // Subtracting every query in the history from the count asked leaves 0 only if no
            // query came after the last refusal.
            for (const auto& [conn, m] : station->history())
                asked -= isQuery(m) ? 1 : 0;
            EXPECT_EQ(asked, 0);
            // Plug 1 never gets beyond PLUG_INIT.
            EXPECT_LE(status().plugStates[0], uint32_t(PLUG_INIT));
        }
        controller.reset();
        station.reset();
    }
}

TEST_F(ControllerTest, StationStoreAnswerSetsLocationAndStoresThePassKey)
{
    StationConfig config;
    config.location = "Hall B";
    config.passKey = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    bringUp(config);
    EXPECT_EQ(std::u16string(status().location), u"Hall B");

    // The stored key and location go back to the station as a StationStore.
    controller->sendStationStore();
    auto store = station->next();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->type, MessageType::StationStore);
    // Length 16: 2, plus the six bytes of "Hall B", plus the eight key bytes.
    ASSERT_EQ(store->length(), 2 + 6 + 8);
    // Byte 0 gives the location's length. The location follows from byte 1, and the key from byte
    // 7.
    EXPECT_EQ(store->data[0], 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(store->data + 1), 6), "Hall B");
    EXPECT_EQ(0, std::memcmp(store->data + 7, config.passKey.data(), 8));
}

TEST_F(ControllerTest, LocationIsShownWithTheReadyText)
{
    StationConfig config;
    config.location = "Lab 7";
    bringUp(config);
    // Asks for the display again, so the location and ready text are sent after bring-up.
    controller->updateDisplay();
    auto shown = station->answerUntil([](const StationMessage& m) { return m.type == MessageType::DisplayText; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(displayText(*shown), "Lab 7\nReady.");
}

// ---- jitter ----

struct JitterCase {
    uint32_t period;
    // Returned for each of the first six calls.
    int draw;       // each of the six draws
    int signDraw;   // the seventh
    uint32_t expected;
};

// No fixture: jitter is called directly with a scripted draw function.
class JitterTest : public ::testing::TestWithParam<JitterCase> {};

TEST_P(JitterTest, SixDrawsAndASign)
{
    const JitterCase& c = GetParam();
    int calls = 0;
    // Counts calls, so the first six get `draw` and the seventh gets `signDraw`. The expectation
    // of exactly seven calls pins that number.
    uint32_t result = KMSSController::jitter(c.period, [&] { return ++calls <= 6 ? c.draw : c.signDraw; });
    EXPECT_EQ(calls, 7);
    EXPECT_EQ(result, c.expected);
}

// With 7200, full draws give 8640 (six fifths) when the sign draw is 16384 or more, and 5760 (four
// fifths) at 16383. Draws of 0 leave 7200. For 120, mid draws give 132 or 108. A period of 0 or 1
// gives 1.
INSTANTIATE_TEST_SUITE_P(Formula, JitterTest,
                         ::testing::Values(JitterCase{7200, 32767, 32767, 8640}, JitterCase{7200, 32767, 16384, 8640},
                                           JitterCase{7200, 32767, 16383, 5760}, JitterCase{7200, 0, 0, 7200},
                                           JitterCase{120, 16384, 20000, 132}, JitterCase{120, 16384, 0, 108},
                                           JitterCase{1, 32767, 0, 1}, JitterCase{0, 32767, 0, 1},
                                           JitterCase{86400 * 365, 32767, 32767, 37843008},
                                           // The longest periods: held at the top of the range, never wrapped.
                                           JitterCase{4294967295u, 32767, 32767, 4294967295u},
                                           JitterCase{3600000000u, 32767, 16384, 4294967295u},
                                           JitterCase{3579139413u, 32767, 32767, 4294945450u},
                                           JitterCase{4294967295u, 32767, 0, 3436000050u},
                                           JitterCase{4000000000u, 32767, 0, 3200024414u}));

TEST(JitterRange, LongestPeriodsStayWithinAFifthAndTheirRange)
{
    // A fixed seed makes every run test the same 5000 draws per period.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> draw(0, 32767);
    for (uint32_t period : {3000000000u, 3579139414u, 4000000000u, 4294967295u}) {
        for (int i = 0; i < 5000; ++i) {
            const uint64_t j = KMSSController::jitter(period, [&] { return draw(random); });
            // Checks in 64-bit arithmetic: at least four fifths of the period, at most six fifths
            // plus one, capped at UINT32_MAX so the largest periods fit.
            ASSERT_GE(j, uint64_t(period) * 4 / 5) << period;
            ASSERT_LE(j, std::min<uint64_t>(uint64_t(period) * 6 / 5 + 1, UINT32_MAX)) << period;
        }
    }
}

TEST(JitterRange, RegCheckPeriodStaysWithinAFifth)
{
    // 20000 random cases for 7200 all stay between 5760 and 8640, the same bounds the fixed cases
    // reach.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> draw(0, 32767);
    for (int i = 0; i < 20000; ++i) {
        uint32_t j = KMSSController::jitter(7200, [&] { return draw(random); });
        ASSERT_GE(j, 5760u);
        ASSERT_LE(j, 8640u);
    }
}

} // namespace
} // namespace kss::test
