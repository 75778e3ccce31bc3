// The virtual station against a minimal client on the same transport (the
// layer's StationDevice and the station message helpers): answer layouts,
// unasked messages and their ACKs, the key dialogue, the misbehaviour
// switches, vanishing, replaced connections, and the command language and
// command line.
#include "tools/station-sim/StationSim.h"

#include "records/StationMessage.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace kss;
using namespace kss::sim;
using platform::StationDevice;

namespace {

// Shared upper bound: eventually() treats it as a count of 1 ms sleeps, and Client::next()
// multiplies it by platform::timeScale() before waiting.
constexpr uint32_t kLimitMs = 10000;   // generous: a slow, shared machine

// Checks the condition about once per millisecond for limitMs rounds, then once more after the
// loop, so a condition that turns true during the last sleep still counts. Real time can exceed
// limitMs, because each sleep may run long. With limitMs 0 the condition is checked exactly once.
bool eventually(const std::function<bool()>& condition, int limitMs = kLimitMs)
{
    for (int waited = 0; waited < limitMs; ++waited) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// Copies exactly dataLength() payload bytes, so answers can be compared with vector literals; an
// empty payload gives an empty vector.
std::vector<uint8_t> dataOf(const StationMessage& m) { return {m.data, m.data + m.dataLength()}; }

// seq is set after startMessage(), so the caller's number wins over whatever startMessage() put
// there. The default empty data appends zero bytes.
StationMessage query(uint8_t address, uint8_t type, uint8_t seq, std::vector<uint8_t> data = {})
{
    StationMessage m = startMessage(address, type);
    m.seq = seq;
    appendData(m, data.data(), data.size());
    return m;
}

// The controller's side of the link, reduced to sending and receiving.
class Client {
public:
    // Opens the write side first and the read side only if that succeeded. The reader is given the
    // writer's address. The result is the first nonzero error code, or 0 when both opened.
    uint32_t connect(const std::string& path)
    {
        uint32_t code = writer_.open(path, StationDevice::Access::Write);
        return code ? code : reader_.open(path, StationDevice::Access::Read, &writer_);
    }
    // Closes in the reverse of the order connect() opened them.
    void close()
    {
        reader_.close();
        writer_.close();
    }

    // A short write counts as failure even when the call returns 0, because the station expects
    // whole TRANSFER_BYTES packets.
    bool send(const StationMessage& m)
    {
        uint8_t transfer[TRANSFER_BYTES];
        toTransfer(m, transfer);
        uint32_t written = 0;
        return writer_.write(transfer, TRANSFER_BYTES, 6000, written) == 0 && written == TRANSFER_BYTES;
    }

    // The next packet: its message and size, or the read's error.
    struct Result {
        // 0 on success; otherwise the read's platform error, or WAIT_TIMEOUT when the wait ran
        // out.
        uint32_t code = 0;
        // The packet's length as read. On the socket transport this can differ from TRANSFER_BYTES
        // (see the StationSimOdd cases).
        uint32_t bytes = 0;
        // Filled only when code is 0; otherwise it stays value-initialised.
        StationMessage message{};
    };
    // When no read is pending, a read is started. If it completes at once, it is returned
    // directly. Only ERROR_IO_PENDING falls through to the wait. A read left pending by an earlier
    // timeout is not restarted; it is waited on again.
    Result next()
    {
        Result r;
        uint8_t buffer[TRANSFER_BYTES] = {};
        if (!reader_.readPending()) {
            r.code = reader_.startRead(buffer, r.bytes);
            if (r.code != platform::ERROR_IO_PENDING) {
                if (r.code == 0)
                    fromTransfer(buffer, r.bytes, r.message);
                return r;
            }
        }
        // The wait is on the layer's clock: keep the limit generous in real time.
        const auto limit = static_cast<uint32_t>(kLimitMs * platform::timeScale());
        // Any wait result other than WAIT_OBJECT_0 is reported as WAIT_TIMEOUT. The read stays
        // pending, so the next call skips startRead and waits on it again.
        if (platform::waitForSingleObject(reader_, limit) != platform::WAIT_OBJECT_0) {
            r.code = platform::WAIT_TIMEOUT;
            return r;
        }
        // Collects the completed read into the buffer and reports its length in r.bytes.
        r.code = reader_.finishRead(buffer, r.bytes);
        if (r.code == 0)
            fromTransfer(buffer, r.bytes, r.message);
        return r;
    }

    // The next full message; a failure shows up as address 0xEE.
    StationMessage nextMessage()
    {
        // EXPECT rather than ASSERT: a failure is recorded, but the test keeps going with a marked
        // message.
        Result r = next();
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.bytes, TRANSFER_BYTES);
        // Only a nonzero code triggers the 0xEE marker. A packet of the wrong size with code 0 is
        // still returned as read, after the size expectation has failed.
        if (r.code != 0)
            r.message.address = 0xEE;
        return r.message;
    }

private:
    // Both devices are opened on the same station path by connect().
    StationDevice writer_;
    StationDevice reader_;
};

class StationSimTest : public ::testing::Test {
protected:
    // stop() runs first, then the time scale read when the fixture was built is restored. A test
    // that changes the scale (DelayIsOnTheScaledClock) therefore leaves the next test unaffected.
    void TearDown() override
    {
        if (sim_)
            sim_->stop();
        platform::setTimeScale(savedScale_);
    }

    // The ASSERTs here only return from this helper, so a test body carries on after a failed
    // start unless it checks for fatal failures.
    void startSim(Options options = {})
    {
        sim_ = std::make_unique<StationSim>(std::move(options));
        ASSERT_EQ(sim_->start(), 0u);
        ASSERT_EQ(client_.connect(sim_->path()), 0u);
        // Waits until the station reports the connection, so nothing the test triggers next is
        // sent before the station has taken the client.
        ASSERT_TRUE(eventually([&] { return sim_->connected(); }));
    }

    // Output lines arrive from the simulator's threads, so this polls for up to kLimitMs. The
    // match is on a whole line, not a substring.
    bool hasLine(const std::string& text) const
    {
        return eventually([&] {
            for (const std::string& l : sim_->output())
                if (l == text)
                    return true;
            return false;
        });
    }

    // Declared first, so it is constructed before the simulator and destroyed after it.
    kss::test::TempEnv env_;
    // Read when the fixture is constructed, before any test body can change the scale.
    double savedScale_ = platform::timeScale();
    // Null until startSim() or the test body creates it; TearDown checks for that.
    std::unique_ptr<StationSim> sim_;
    // Declared after sim_, so its devices are closed before the simulator is destroyed.
    Client client_;
};

// Fills the Id with consecutive bytes from first, wrapping modulo 256. For example, idOf(0x10)
// starts 0x10, 0x11, 0x12.
Id idOf(uint8_t first)
{
    Id id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(first + i);
    return id;
}

// Builds the expected answers that consist of some header bytes followed by an id.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const Id& id)
{
    a.insert(a.end(), id.begin(), id.end());
    return a;
}

} // namespace

// ---- answers ----

struct AnswerCase {
    // The test's name suffix; the generator at the end of INSTANTIATE_TEST_SUITE_P uses it.
    const char* name;
    // May be null; otherwise it changes the defaults set in the test before the station starts.
    std::function<void(Options&)> configure;
    StationMessage request;
    // When true, only nakCode is checked, and data is ignored.
    bool nak;
    uint8_t nakCode;
    // Exact expected payload, without the type byte.
    std::vector<uint8_t> data;   // of the ACK
};

// Combines the fixture's start and teardown with a parameter per case.
class StationSimAnswer : public StationSimTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(StationSimAnswer, HasTheLayoutOfTheMessageTable)
{
    const AnswerCase& c = GetParam();
    Options options;
    // These defaults are what the expected answers below are built from, e.g. the 0x10 id in
    // StationQuery and Lab with AB CD in StationStore.
    options.stationId = idOf(0x10);
    options.location = {'L', 'a', 'b'};
    options.passKey = {0xAB, 0xCD};
    PlugOptions plug1;
    plug1.model = 7;
    plug1.versionMajor = 2;
    plug1.versionMinor = 9;
    plug1.id = idOf(0x40);
    options.plugs = {plug1};
    // Runs after the defaults, so a case can override any of them.
    if (c.configure)
        c.configure(options);
    startSim(options);

    ASSERT_TRUE(client_.send(c.request));
    StationMessage answer = client_.nextMessage();
    // Every answer, ACK or NAK, echoes the request's address and seq.
    EXPECT_EQ(answer.address, c.request.address);
    EXPECT_EQ(answer.seq, c.request.seq);
    if (c.nak) {
        EXPECT_TRUE(answer.isNak());
        EXPECT_EQ(answer.nakCode(), c.nakCode);
    } else {
        // The length nibble is the data size plus one. For example, PlugStatusOpen with data {1}
        // expects CONTROL_ACK | 2, and an empty ACK expects CONTROL_ACK | 1.
        EXPECT_EQ(answer.control, CONTROL_ACK | (c.data.size() + 1));
        EXPECT_EQ(answer.type, c.request.type);
        EXPECT_EQ(dataOf(answer), c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationSimAnswer,
    ::testing::Values(
        AnswerCase{"StationQuery", nullptr, query(0, MessageType::StationQuery, 0x41), false, 0,
                   cat({2, 4, 3, 2}, idOf(0x10))},
        AnswerCase{"StationQueryOfABadStation",
                   [](Options& o) {
                       // Compared with the default answer {2, 4, 3, 2}, this case's {1, 3, 0, 5}
                       // shows the header order: model, versionMajor, versionMinor, plugCount.
                       o.plugCount = 5;
                       o.model = 1;
                       o.versionMajor = 3;
                       o.versionMinor = 0;
                   },
                   query(0, MessageType::StationQuery, 0x7F), false, 0, cat({1, 3, 0, 5}, idOf(0x10))},
        AnswerCase{"PlugQuery", nullptr, query(1, MessageType::PlugQuery, 0x42), false, 0, cat({7, 2, 9}, idOf(0x40))},
        AnswerCase{"PlugStatusOpen", nullptr, query(2, MessageType::PlugStatus, 0x43), false, 0, {1}},
        AnswerCase{"StationStoreQuery", nullptr, query(0, MessageType::StationStore, 0x44), false, 0,
                   {3, 'L', 'a', 'b', 0xAB, 0xCD}},
        AnswerCase{"StationStoreQueryModelOneHasNoPassKey", [](Options& o) { o.model = 1; },
                   query(0, MessageType::StationStore, 0x44), false, 0, {3, 'L', 'a', 'b'}},
        AnswerCase{"StationStoreIsAnsweredWithWhatItStored", nullptr,
                   query(0, MessageType::StationStore, 0x45, {2, 'X', 'Y', 1, 2, 3}), false, 0, {2, 'X', 'Y', 1, 2, 3}},
        AnswerCase{"StationStoreLocationPastItsLength", nullptr,
                   query(0, MessageType::StationStore, 0x45, {9, 'X', 'Y'}), true, NAK_BAD_LAYOUT, {}},
        AnswerCase{"DisplayText", nullptr, query(0, MessageType::DisplayText, 0x46, {'H', 'i'}), false, 0, {}},
        AnswerCase{"HostStatus", nullptr, query(0, MessageType::HostStatus, 0x47, {1, 2, 1, 8}), false, 0, {}},
        AnswerCase{"SyncResult", nullptr, query(1, MessageType::SyncResult, 0x48, {3, 0}), false, 0, {}},
        AnswerCase{"UnknownType", nullptr, query(0, 0x2A, 0x49), false, 0, {}},
        AnswerCase{"PlugTheStationLacks", nullptr, query(3, MessageType::PlugQuery, 0x4A), true, NAK_NO_PLUG, {}},
        AnswerCase{"ControllerOriginWholeSeqKept", nullptr, query(0, MessageType::HostStatus, 0x7E, {1, 2, 0, 5}), false,
                   0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The display keeps the raw bytes, newline included, while the output line shows the newline as "
// | ". A store then an empty StationStore query returns exactly the bytes stored.
TEST_F(StationSimTest, ShowsDisplayTextsAndRemembersTheStore)
{
    startSim();
    ASSERT_TRUE(client_.send(query(0, MessageType::DisplayText, 0x41, {'R', 'e', 'a', 'd', 'y', '.', '\n', 'L', 'a', 'b'})));
    EXPECT_TRUE(client_.nextMessage().isAck());
    EXPECT_EQ(sim_->display(), "Ready.\nLab");
    EXPECT_TRUE(hasLine("display: \"Ready. | Lab\""));

    // Location length 1, then 'Q', then two trailing bytes; the following query expects all four
    // back unchanged.
    ASSERT_TRUE(client_.send(query(0, MessageType::StationStore, 0x42, {1, 'Q', 0x12, 0x34})));
    EXPECT_TRUE(client_.nextMessage().isAck());
    ASSERT_TRUE(client_.send(query(0, MessageType::StationStore, 0x43)));
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{1, 'Q', 0x12, 0x34}));
}

// ---- keys ----

TEST_F(StationSimTest, KeyDialogueFromInsertToPull)
{
    // Covers the whole plug 2 dialogue in order: insert, ACKs, continue, invoke, sync result,
    // pull, then a fault on plug 1.
    startSim();
    // Inserting makes the station send two messages on its own, with no request from the client.
    ASSERT_TRUE(sim_->insert(2));

    // Unasked messages carry origin 10 and a running number.
    StationMessage status = client_.nextMessage();
    EXPECT_EQ(status.address, 2);
    EXPECT_EQ(status.type, MessageType::PlugStatus);
    EXPECT_EQ(status.seq & SEQ_ORIGIN_MASK, SEQ_ORIGIN_STATION);
    EXPECT_TRUE(status.isPlain());
    EXPECT_EQ(dataOf(status), std::vector<uint8_t>{PLUG_STATUS_KEY_PRESENT});
    StationMessage hello = client_.nextMessage();
    EXPECT_EQ(hello.type, MessageType::KeyData);
    EXPECT_EQ(dataOf(hello), (std::vector<uint8_t>{0x85, 0x01}));
    EXPECT_EQ(hello.seq & SEQ_ORIGIN_MASK, SEQ_ORIGIN_STATION);
    // The running number advances between the two unasked messages.
    EXPECT_NE(hello.seq, status.seq);

    // The controller ACKs them; the station keeps a record.
    EXPECT_EQ(sim_->unackedCount(), 2u);
    ASSERT_TRUE(client_.send(makeAck(status)));
    ASSERT_TRUE(client_.send(makeAck(hello)));
    // ACKs are handled on the simulator's side asynchronously, hence the polling.
    ASSERT_TRUE(eventually([&] { return sim_->unackedCount() == 0; }));
    ASSERT_EQ(sim_->acks().size(), 2u);
    // acks() keeps arrival order, so index 1 is the ACK of the hello.
    EXPECT_EQ(sim_->acks()[1].seq, hello.seq);

    // The continue brings the rest of the key's messages, priority request last.
    StationMessage cont = makeContinue(2, 0x01);
    // An explicit controller seq, so the ACK of the continue can be told apart.
    cont.seq = 0x45;
    ASSERT_TRUE(client_.send(cont));
    EXPECT_TRUE(client_.nextMessage().isAck());
    // One data message, then the priority request; the default key script gives these payloads.
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x10, 0x01}));
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x90, 0x00}));
    // Both directions in one timeline: the continue came in after the hello went out.
    std::vector<Traffic> t = sim_->traffic();
    // Outgoing and incoming traffic are told apart by direction and first data byte: 0x85 for the
    // hello, 0xC3 for the continue.
    auto isHello = [](const Traffic& x) { return !x.fromController && x.packet.message.data[0] == 0x85; };
    auto isContinue = [](const Traffic& x) { return x.fromController && x.packet.message.data[0] == 0xC3; };
    auto hello1 = std::find_if(t.begin(), t.end(), isHello);
    auto cont1 = std::find_if(t.begin(), t.end(), isContinue);
    ASSERT_NE(cont1, t.end());
    EXPECT_LT(hello1, cont1);
    // The entry right after the continue must be its ACK, so the station answers before sending
    // the key's further messages.
    ASSERT_LT(cont1 + 1, t.end());
    EXPECT_TRUE((cont1 + 1)->packet.message.isAck());

    // An invoke is completed with bit 0x20 and the operation.
    ASSERT_TRUE(client_.send(query(2, MessageType::KeyData, 0x46, {KeyCommand::Invoke, 0x07, 0x55})));
    StationMessage ack = client_.nextMessage();
    EXPECT_TRUE(ack.isAck());
    EXPECT_EQ(ack.seq, 0x46);
    StationMessage done = client_.nextMessage();
    EXPECT_EQ(done.address, 2);
    EXPECT_EQ(dataOf(done), (std::vector<uint8_t>{0xA0, 0x07}));
    EXPECT_TRUE(hasLine("plug 2: invoke 07 completed"));

    // A sync result of {3, 1} is logged as not finished.
    ASSERT_TRUE(client_.send(query(2, MessageType::SyncResult, 0x47, {3, 1})));
    EXPECT_TRUE(client_.nextMessage().isAck());
    EXPECT_TRUE(hasLine("plug 2: sync result: not finished"));

    // Pulling reports the plug open without any request from the client.
    ASSERT_TRUE(sim_->pull(2));
    StationMessage open = client_.nextMessage();
    EXPECT_EQ(open.type, MessageType::PlugStatus);
    EXPECT_EQ(dataOf(open), std::vector<uint8_t>{PLUG_STATUS_OPEN});

    // A fault sends the default fault code at once. A later status query returns the same code, so
    // the plug keeps it.
    ASSERT_TRUE(sim_->fault(1));
    StationMessage fault = client_.nextMessage();
    EXPECT_EQ(fault.address, 1);
    EXPECT_EQ(dataOf(fault), std::vector<uint8_t>{PLUG_FAULT_DEFAULT});
    ASSERT_TRUE(client_.send(query(1, MessageType::PlugStatus, 0x48)));
    EXPECT_EQ(dataOf(client_.nextMessage()), std::vector<uint8_t>{PLUG_FAULT_DEFAULT});

    // insert and pull return false instead of sending anything.
    EXPECT_FALSE(sim_->insert(3));   // a plug the station lacks
    EXPECT_FALSE(sim_->pull(2));     // no key there
}

TEST_F(StationSimTest, AKeyFoundByTheStatusQuerySpeaksThenAndResetRestartsIt)
{
    Options options;
    options.key.hello = 0x10;   // asks for no continue: the key goes straight on
    options.key.dataMessages = 0;
    options.key.priority = 0xD1;
    sim_ = std::make_unique<StationSim>(options);
    ASSERT_EQ(sim_->start(), 0u);
    // Inserted with no controller connected, so nothing can go out until the controller asks.
    ASSERT_TRUE(sim_->insert(1));   // before any controller is there
    ASSERT_EQ(client_.connect(sim_->path()), 0u);

    // The status query answers with the key present and starts the dialogue. With no continue
    // asked for and zero data messages, the hello is followed directly by the priority request.
    ASSERT_TRUE(client_.send(query(1, MessageType::PlugStatus, 0x41)));
    EXPECT_EQ(dataOf(client_.nextMessage()), std::vector<uint8_t>{PLUG_STATUS_KEY_PRESENT});
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x10, 0x01}));
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0xD1, 0x00}));

    // A reset is answered with seq 0 and type Reset. The key then starts over, and its first
    // message carries running number 0.
    ASSERT_TRUE(client_.send(makeReset()));
    StationMessage ack = client_.nextMessage();
    EXPECT_TRUE(ack.isAck());
    EXPECT_EQ(ack.seq, 0);
    EXPECT_EQ(ack.type, MessageType::Reset);
    StationMessage again = client_.nextMessage();
    EXPECT_EQ(dataOf(again), (std::vector<uint8_t>{0x10, 0x01}));
    EXPECT_EQ(again.seq, SEQ_ORIGIN_STATION);   // the counter started again
}

// Each key message carries the tag and the attempt number after its own two bytes, and the tap
// records both directions.
TEST_F(StationSimTest, ATaggedKeyMarksEveryMessageWithItsAttemptAndTheTapSeesBothWays)
{
    // The simulator's threads may still tap after this test's body has
    // ended (the fixture stops it later), so the record outlives the body.
    struct Record {
        std::mutex m;
        std::vector<std::pair<bool, StationMessage>> tapped;
    };
    // Shared with the tap callback by value, so the callback never touches a destroyed record.
    auto record = std::make_shared<Record>();
    Options options;
    options.key.hello = 0x10;   // no continue
    // Hello, one data message, then priority. Since the hello is 0x10 here, the hello and the data
    // message have the same first two bytes.
    options.key.dataMessages = 1;
    options.key.tag = {0xAB, 0xCD};
    // Called on the simulator's threads, hence the mutex around the record.
    options.tap = [record](bool fromController, const StationMessage& message, uint32_t bytes) {
        EXPECT_EQ(bytes, TRANSFER_BYTES);
        std::lock_guard g(record->m);
        record->tapped.push_back({fromController, message});
    };
    startSim(options);
    ASSERT_TRUE(sim_->insert(1));
    client_.nextMessage();   // the plug status
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x10, 0x01, 0xAB, 0xCD, 1}));
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x10, 0x01, 0xAB, 0xCD, 1}));
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x90, 0x00, 0xAB, 0xCD, 1}));
    ASSERT_TRUE(client_.send(query(1, MessageType::KeyData, 0x41, {KeyCommand::Invoke, 0x07})));
    client_.nextMessage();   // the ACK
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0xA0, 0x07, 0xAB, 0xCD, 1}));

    // The dialogue starts again on a new connection: attempt 2.
    client_.close();
    ASSERT_EQ(client_.connect(sim_->path()), 0u);
    ASSERT_TRUE(client_.send(query(1, MessageType::PlugStatus, 0x42)));
    client_.nextMessage();
    EXPECT_EQ(dataOf(client_.nextMessage()), (std::vector<uint8_t>{0x10, 0x01, 0xAB, 0xCD, 2}));

    {
        std::lock_guard g(record->m);
        const auto& tapped = record->tapped;
        // The first connection alone gives seven entries (status, hello, data, priority, invoke,
        // ACK, completion), and the second connection adds more.
        ASSERT_GE(tapped.size(), 8u);
        EXPECT_FALSE(tapped[0].first);   // the plug status went out first
        // Right after the incoming invoke come its ACK and then the completion with first byte
        // 0xA0.
        auto invoke = std::find_if(tapped.begin(), tapped.end(), [](const auto& t) {
            return t.first && t.second.data[0] == KeyCommand::Invoke;
        });
        ASSERT_NE(invoke, tapped.end());
        ASSERT_LT(invoke + 2, tapped.end());
        EXPECT_TRUE((invoke + 1)->second.isAck());
        EXPECT_EQ((invoke + 2)->second.data[0], 0xA0);
    }

    // A tag of 9 bytes is refused.
    KeyScript tooLong;
    tooLong.tag.assign(9, 1);
    // The plug is emptied first, so the insert's refusal can only come from the tag.
    ASSERT_TRUE(sim_->pull(1));
    EXPECT_FALSE(sim_->insert(1, tooLong));
}

// ---- misbehaviour ----

struct SwitchCase {
    // Suffix of the test name.
    const char* name;
    // Applied once the station has started, before any request is sent.
    std::function<void(StationSim&)> apply;
    // Sent one after another, with seq 0x41, 0x42, and so on.
    int requests;                  // sent one after another, seq 0x41, 0x42, ...
    // One entry per expected answer: -1 means an ACK, anything else is the NAK code.
    std::vector<int> nakCodes;     // per answer: -1 ACK, else the NAK code
    // Index of the request that the first answer is for.
    int firstAnswered;             // index of the request the first answer is for
};

class StationSimSwitch : public StationSimTest, public ::testing::WithParamInterface<SwitchCase> {};

// Each case sends HostStatus requests and checks the sequence of ACKs and NAKs that comes back.
TEST_P(StationSimSwitch, ShapesTheAnswers)
{
    const SwitchCase& c = GetParam();
    startSim();
    c.apply(*sim_);
    for (int i = 0; i < c.requests; ++i) {
        ASSERT_TRUE(client_.send(query(0, MessageType::HostStatus, static_cast<uint8_t>(0x41 + i), {1, 2, 0, 5})));
        // A positive firstAnswered marks the silent case. The test waits until the station has
        // counted the dropped request, then switches silence off so later requests are answered.
        if (i == 0 && c.firstAnswered > 0) {
            // Silent: the first one is taken in and dropped.
            ASSERT_TRUE(eventually([&] { return sim_->receivedCount() == 1; }));
            sim_->setSilent(false);
        }
    }
    for (size_t i = 0; i < c.nakCodes.size(); ++i) {
        SCOPED_TRACE(i);
        StationMessage answer = client_.nextMessage();
        // For example, in the silent case firstAnswered is 1, so the only answer carries seq 0x42.
        EXPECT_EQ(answer.seq, 0x41 + c.firstAnswered + i);
        if (c.nakCodes[i] < 0) {
            EXPECT_TRUE(answer.isAck());
        } else {
            EXPECT_TRUE(answer.isNak());
            EXPECT_EQ(answer.nakCode(), c.nakCodes[i]);
        }
    }
    // received() also counts requests that were dropped or NAKed.
    EXPECT_EQ(sim_->received().size(), size_t(c.requests));
}

// nakNext(2, 5) NAKs two requests with code 5 and then goes back to ACKs. 63 is the largest
// six-bit code; the command test shows that nak 1 64 is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationSimSwitch,
    ::testing::Values(SwitchCase{"NakNextTwo", [](StationSim& s) { s.nakNext(2, 5); }, 3, {5, 5, -1}, 0},
                      SwitchCase{"NakCodeKeptToSixBits", [](StationSim& s) { s.nakNext(1, 63); }, 2, {63, -1}, 0},
                      SwitchCase{"SilentDropsWhatCameIn", [](StationSim& s) { s.setSilent(true); }, 2, {-1}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationSimTest, DelayIsOnTheScaledClock)
{
    platform::setTimeScale(1000);   // 60 s of station delay pass in 60 ms
    startSim();
    // 60000 on the layer's clock; at scale 1000 that is about 60 ms of real time.
    sim_->setDelay(60000);
    auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(client_.send(query(0, MessageType::StationQuery, 0x41)));
    ASSERT_TRUE(client_.send(query(0, MessageType::StationStore, 0x42)));
    StationMessage first = client_.nextMessage();
    // The first answer is held for at least the scaled delay, and the second request does not
    // overtake it.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));
    EXPECT_EQ(first.seq, 0x41);
    EXPECT_EQ(client_.nextMessage().seq, 0x42);   // answered in order
}

struct OddCase {
    const char* name;
    std::function<void(StationSim&)> apply;
    // Length of the packet as the client reads it. Anything other than TRANSFER_BYTES needs the
    // socket transport.
    uint32_t bytes;                 // of the packet the client reads
    // Checked only when at least 4 bytes arrive.
    uint8_t address;
    uint8_t type;
};

class StationSimOdd : public StationSimTest, public ::testing::WithParamInterface<OddCase> {};

TEST_P(StationSimOdd, ReachesTheController)
{
    const OddCase& c = GetParam();
    // Cases with the full packet size run on every transport; odd sizes are skipped off the socket
    // transport.
    if (c.bytes != TRANSFER_BYTES && platform::defaultStationTransport() != platform::StationTransport::Socket)
        GTEST_SKIP() << "a packet of another size exists on the socket transport only";
    startSim();
    c.apply(*sim_);
    // next() rather than nextMessage(), because the size may legitimately differ from
    // TRANSFER_BYTES here.
    Client::Result r = client_.next();
    ASSERT_EQ(r.code, 0u);
    EXPECT_EQ(r.bytes, c.bytes);
    // A 3-byte packet holds no type, so ShortPacket checks only its size. For RawPacket {0, 3,
    // 0x81, 0x01, 0x09}, the expected address 3 and type 0x09 are its second and fifth bytes.
    if (r.bytes >= 4) {
        EXPECT_EQ(r.message.address, c.address);
        EXPECT_EQ(r.message.type, c.type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationSimOdd,
    ::testing::Values(OddCase{"UnknownType", [](StationSim& s) { s.sendUnknownType(1, 0x2A); }, 65, 1, 0x2A},
                      OddCase{"KeyError", [](StationSim& s) { s.keyError(2); }, 65, 2, MessageType::KeyError},
                      OddCase{"KeyDataOfTheTestsChoice", [](StationSim& s) { s.keyData(1, {0x92, 0x33}); }, 65, 1,
                              MessageType::KeyData},
                      OddCase{"ShortPacket", [](StationSim& s) { s.sendShortPacket(3); }, 3, 0, 0},
                      OddCase{"RawPacket", [](StationSim& s) { s.sendRaw({0, 3, 0x81, 0x01, 0x09}); }, 5, 3, 0x09}),
    [](const auto& info) { return std::string(info.param.name); });

// The station logs a packet of the wrong size and answers nothing for it. A following good packet
// is still answered.
TEST_F(StationSimTest, BadPacketsFromTheControllerAreNotAnswered)
{
    if (platform::defaultStationTransport() != platform::StationTransport::Socket)
        GTEST_SKIP() << "a packet of another size exists on the socket transport only";
    startSim();
    // The first five bytes look like a StationQuery and the rest are zero: 10 bytes instead of
    // TRANSFER_BYTES.
    uint8_t shortPacket[10] = {0, 0, 0x41, 1, MessageType::StationQuery};
    // A packet of the wrong size, then a good one: only the good one is answered.
    StationDevice writer;
    ASSERT_EQ(writer.open(sim_->path(), StationDevice::Access::Write), 0u);   // replaces client_
    // A bare writer is enough to replace client_ and become the station's second connection.
    ASSERT_TRUE(eventually([&] { return sim_->connections() == 2; }));
    uint32_t written = 0;
    ASSERT_EQ(writer.write(shortPacket, sizeof shortPacket, 6000, written), 0u);
    uint8_t good[TRANSFER_BYTES];
    toTransfer(query(0, MessageType::StationQuery, 0x42), good);
    ASSERT_EQ(writer.write(good, sizeof good, 6000, written), 0u);
    ASSERT_TRUE(hasLine("recv: bad packet of 10 bytes"));
    // Exactly one answer goes out, and it is for the good packet with seq 0x42.
    ASSERT_TRUE(eventually([&] { return sim_->sent().size() == 1; }));
    EXPECT_EQ(sim_->sent()[0].seq, 0x42);
}

// ---- connections ----

TEST_F(StationSimTest, NewConnectionReplacesTheOld)
{
    // A second client's connect cuts off the first: the first client's read fails, and the new one
    // is served.
    startSim();
    Client second;
    ASSERT_EQ(second.connect(sim_->path()), 0u);
    EXPECT_EQ(client_.next().code, platform::ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(second.send(query(0, MessageType::StationQuery, 0x41)));
    EXPECT_EQ(second.nextMessage().type, MessageType::StationQuery);
    // connections() counts every connection taken, including the replaced one.
    EXPECT_EQ(sim_->connections(), 2u);
    EXPECT_TRUE(hasLine("connection replaced"));
}

TEST_F(StationSimTest, VanishRemovesTheSocketFileAndAppearBringsItBack)
{
    startSim();
    const std::string path = sim_->path();
    // The file name is fixed by the default Options.
    EXPECT_EQ(std::filesystem::path(path).filename(), "vid_04d8&pid_a59c&sn_0001");
    ASSERT_TRUE(std::filesystem::exists(path));

    sim_->vanish();
    // Vanishing drops the live connection and then removes the file; the removal is polled for.
    EXPECT_EQ(client_.next().code, platform::ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
    Client late;
    // While the station is vanished, connect fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(late.connect(path), platform::ERROR_FILE_NOT_FOUND);

    sim_->appear();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    ASSERT_EQ(late.connect(path), 0u);
    ASSERT_TRUE(late.send(query(0, MessageType::StationQuery, 0x41)));
    EXPECT_TRUE(late.nextMessage().isAck());

    // stop() removes the file. TearDown calls stop() again afterwards.
    sim_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Hanging up drops the connection but keeps the path, so the same client can reconnect.
TEST_F(StationSimTest, HangUpKeepsListening)
{
    startSim();
    sim_->hangUp();
    EXPECT_EQ(client_.next().code, platform::ERROR_DEVICE_NOT_CONNECTED);
    client_.close();
    ASSERT_EQ(client_.connect(sim_->path()), 0u);
    ASSERT_TRUE(client_.send(query(0, MessageType::StationQuery, 0x41)));
    EXPECT_TRUE(client_.nextMessage().isAck());
}

// Default Options give the same path as the running station, so the second start fails with
// ERROR_ALREADY_EXISTS.
TEST_F(StationSimTest, ASecondStationCannotTakeALiveName)
{
    startSim();
    StationSim twin{Options{}};
    EXPECT_EQ(twin.start(), platform::ERROR_ALREADY_EXISTS);
}

// ---- both transports ----

// What a controller sees is the same whichever transport the station
// serves; over TCP its file holds the port instead of being a socket.
class StationSimTransport : public StationSimTest, public ::testing::WithParamInterface<platform::StationTransport> {};

// Runs the replace, vanish and appear sequence on each transport. Over TCP the path is a regular
// file.
TEST_P(StationSimTransport, AnswersIsReplacedVanishesAndComesBack)
{
    // Tcp runs everywhere. Socket runs only where it is the platform's default transport.
    if (GetParam() != platform::defaultStationTransport() && GetParam() != platform::StationTransport::Tcp)
        GTEST_SKIP() << "this platform's programs reach stations over TCP only";
    Options options;
    options.transport = GetParam();
    startSim(options);
    const std::string path = sim_->path();
    EXPECT_EQ(std::filesystem::is_regular_file(path), GetParam() == platform::StationTransport::Tcp);
    ASSERT_TRUE(client_.send(query(0, MessageType::DisplayText, 0x41, {'R', 'e', 'a', 'd', 'y', '.'})));
    EXPECT_TRUE(client_.nextMessage().isAck());
    EXPECT_EQ(sim_->display(), "Ready.");

    Client second;
    ASSERT_EQ(second.connect(path), 0u);
    EXPECT_EQ(client_.next().code, platform::ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(second.send(query(0, MessageType::StationQuery, 0x42)));
    EXPECT_EQ(second.nextMessage().type, MessageType::StationQuery);

    sim_->vanish();
    EXPECT_EQ(second.next().code, platform::ERROR_DEVICE_NOT_CONNECTED);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(path); }));
    sim_->appear();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    Client late;
    ASSERT_EQ(late.connect(path), 0u);
    ASSERT_TRUE(late.send(query(0, MessageType::StationQuery, 0x43)));
    EXPECT_TRUE(late.nextMessage().isAck());
    sim_->stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The names are Socket and Tcp, taken from the parameter.
INSTANTIATE_TEST_SUITE_P(Transports, StationSimTransport,
                         ::testing::Values(platform::StationTransport::Socket, platform::StationTransport::Tcp),
                         [](const auto& info) {
                             return std::string(info.param == platform::StationTransport::Tcp ? "Tcp" : "Socket");
                         });

// ---- command language ----

TEST_F(StationSimTest, CommandsParseOrSayWhy)
{
    // Each row is run through command() with an error out-parameter. Rows that fail must return
    // false without stopping the station.
    startSim();
    struct Row {
        const char* line;
        bool ok;
    } rows[] = {
        {"", true},
        {"# a comment", true},
        {"delay 0", true},
        {"nak 0", true},
        {"silent off", true},
        {"verbose off", true},
        {"status", true},
        {"insert", false},
        {"insert 9", false},
        {"insert x", false},
        {"pull 1", false},   // no key there
        {"fault 1 2", false},   // 2 means key present, not a fault
        {"fault 1 7 9", false},
        {"silent maybe", false},
        {"delay -5", false},
        {"nak 1 64", false},
        {"keydata 1 9", false},
        {"keydata 1", false},
        {"short 65", false},
        {"raw zz", false},
        {"vanish now", false},
        {"frobnicate", false},
    };
    // The failing line is streamed with the expectation so the bad row can be identified.
    for (const Row& r : rows) {
        std::string error;
        EXPECT_EQ(sim_->command(r.line, &error), r.ok) << r.line;
    }
    // No row above is quit, so no quit has been requested yet.
    EXPECT_FALSE(sim_->quitRequested());

    // Commands act like the methods.
    ASSERT_TRUE(sim_->command("insert 1"));
    EXPECT_EQ(sim_->plugStatus(1), PLUG_STATUS_KEY_PRESENT);
    EXPECT_EQ(client_.nextMessage().type, MessageType::PlugStatus);
    ASSERT_TRUE(sim_->command("fault 2 9"));
    EXPECT_EQ(sim_->plugStatus(2), 9);
    ASSERT_TRUE(sim_->command("status"));
    EXPECT_TRUE(hasLine("plug 2: fault 9"));
    ASSERT_TRUE(sim_->command("quit"));
    EXPECT_TRUE(sim_->quitRequested());
}

// Each row is parsed after a program name; rows that fail must name the listed part in the error
// text.
TEST(StationSimCommandLine, ParsesOrSaysWhy)
{
    kss::test::TempEnv env;
    // A 50-byte location with a 16-byte pass key makes the store too large, and the error names
    // the 59-byte limit.
    const std::string longLocation(50, 'x');
    struct Row {
        std::vector<const char*> args;
        bool ok;
        const char* errorPart;   // in the error text
    } rows[] = {
        {{}, true, ""},
        {{"--serial", "0002", "--model", "1", "--version", "4.2", "--plugs", "3"}, true, ""},
        {{"--station-id", "000102030405060708090a0b0c0d0e0f", "--plug", "2:5:1.1:ffeeddccbbaa99887766554433221100"}, true, ""},
        {{"--location=Lab 3", "--pass-key", "a1b2", "--delay", "250", "--stay"}, true, ""},
        {{"--plugs", "0"}, true, ""},
        {{"--plugs", "7"}, true, ""},
        {{"--key-hello", "89", "--key-messages", "3", "--key-priority", "00"}, true, ""},
        {{"--bogus"}, false, "unknown option --bogus"},
        {{"--model"}, false, "needs a value"},
        {{"--model", "256"}, false, "--model"},
        {{"--version", "4"}, false, "--version"},
        {{"--plugs", "-1"}, false, "--plugs"},
        {{"--serial", "a/b"}, false, "--serial"},
        {{"--station-id", "0011"}, false, "32 hex digits"},
        {{"--plug", "3:1", "--plugs", "2"}, false, "beyond the plug count"},
        {{"--pass-key", "abc"}, false, "--pass-key"},
        {{"--key-invoke-done", "80"}, false, "bit 0x20"},
        {{"--location", longLocation.c_str(), "--pass-key", "00112233445566778899aabbccddeeff"}, false, "59 bytes"},
        {{"--stay=yes"}, false, "takes no value"},
        {{"--dir", ""}, false, "--dir"},
        {{"--tcp"}, true, ""},
        {{"--tcp=yes"}, false, "takes no value"},
    };
    // argv[0] is prepended as a program name. The first real argument labels any failure.
    for (const Row& r : rows) {
        std::vector<const char*> argv = {"kss-station-sim"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        CommandLine cl;
        std::string error;
        bool ok = parseCommandLine(static_cast<int>(argv.size()), argv.data(), cl, error);
        std::string shown = argv.size() > 1 ? argv[1] : "(none)";
        EXPECT_EQ(ok, r.ok) << shown << ": " << error;
        if (!r.ok) {
            EXPECT_NE(error.find(r.errorPart), std::string::npos) << shown << ": " << error;
        }
    }

    CommandLine cl;
    std::string error;
    // --version 4.3 sets the minor version to 3. A pass key written with a space still parses.
    // --help sets a flag but parsing succeeds.
    const char* full[] = {"kss-station-sim", "--version", "4.3", "--plug", "2:5:1.1", "--location", "Lab",
                          "--pass-key", "a1 b2", "--help"};
    ASSERT_TRUE(parseCommandLine(10, full, cl, error)) << error;
    EXPECT_TRUE(cl.help);
    EXPECT_EQ(cl.options.versionMinor, 3);
    // --plug 2 fills two entries, so plugs[1] is plug 2, with model 5.
    ASSERT_EQ(cl.options.plugs.size(), 2u);
    EXPECT_EQ(cl.options.plugs[1].model, 5);
    EXPECT_EQ(cl.options.location, (std::vector<uint8_t>{'L', 'a', 'b'}));
    EXPECT_EQ(cl.options.passKey, (std::vector<uint8_t>{0xA1, 0xB2}));
    // Without --tcp the transport is the platform's default.
    EXPECT_EQ(cl.options.transport, platform::defaultStationTransport());
    const char* tcp[] = {"kss-station-sim", "--tcp"};
    ASSERT_TRUE(parseCommandLine(2, tcp, cl, error)) << error;
    EXPECT_EQ(cl.options.transport, platform::StationTransport::Tcp);

    // With KSS_STATION_DIR empty and no --dir, parsing fails, and the error names the variable.
    kss::test::setEnv("KSS_STATION_DIR", "");
    const char* noDir[] = {"kss-station-sim"};
    EXPECT_FALSE(parseCommandLine(1, noDir, cl, error));
    EXPECT_NE(error.find("KSS_STATION_DIR"), std::string::npos);
}

// A newline becomes " | ". NUL, bytes above 0x7F and the backslash itself become lowercase \x
// escapes, so an escaped backslash is never mistaken for an escape. Printable bytes such as 0x26
// '&' stay as they are, and no bytes give an empty string.
TEST(StationSimDisplay, RendersLineBreaksAndOddBytes)
{
    struct Row {
        std::vector<uint8_t> bytes;
        const char* shown;
    } rows[] = {
        {{'R', 'e', 'a', 'd', 'y', '.'}, "Ready."},
        {{'A', '\n', 'B'}, "A | B"},
        {{0x26, 0x00, 0xE9, '\\'}, "&\\x00\\xe9\\x5c"},
        {{}, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(renderDisplay(r.bytes.data(), r.bytes.size()), r.shown);
}
