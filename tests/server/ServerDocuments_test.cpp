// The documents the link sends, byte for byte, and the batch cut.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "server/ServerDocuments.h"

namespace kss {
namespace {

struct GuidCase {
    uint8_t bytes[16];
    const char* text;
};

class WriteGuid : public ::testing::TestWithParam<GuidCase> {};

// out starts with "x" to show writeGuid appends to the string rather than replacing it.
TEST_P(WriteGuid, WritesHyphenatedLowerCaseHexInStorageOrder)
{
    std::string out = "x";
    writeGuid(out, GetParam().bytes);
    EXPECT_EQ(out, std::string("x") + GetParam().text);
}

// Rows: all zero bytes (the rest of {0} is zero), sequential bytes showing each byte is written in
// array order in 8-4-4-4-12 groups with no reordering, and bytes that cover every hex digit in
// lower case.
INSTANTIATE_TEST_SUITE_P(
    Rows, WriteGuid,
    ::testing::Values(GuidCase{{0}, "00000000-0000-0000-0000-000000000000"},
                      GuidCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                               "00010203-0405-0607-0809-0a0b0c0d0e0f"},
                      GuidCase{{0xDE, 0xAD, 0xBE, 0xEF, 0xAB, 0xCD, 0xF0, 0x0F, 0x10, 0x01, 0xFF, 0xFE, 0x7F, 0x80,
                                0xC3, 0x3C},
                               "deadbeef-abcd-f00f-1001-fffe7f80c33c"}));

// The text below is the same bytes in array order, for use in the document rows.
const uint8_t kStationGuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr const char* kStationGuidText = "10325476-98ba-dcfe-0123-456789abcdef";
// Mostly zero bytes, so a misplaced byte or hyphen shifts a visible digit.
const uint8_t kPlugGuid[16] = {0xA0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 0, 0, 5};
constexpr const char* kPlugGuidText = "a0000001-0002-0003-0004-000000000005";

// Sets only the controller fields; every other field is zero, which the rows show leaves out
// location, host texts, station model and plugs. A minor of 16 prints as ".16", so versions are
// major and minor joined, not a fraction.
StationStatus minimalStatus()
{
    StationStatus s{};
    s.controllerModel = 1;
    s.controllerVersionMajor = 2;
    s.controllerVersionMinor = 16;
    return s;
}

// Clears the whole slot, then copies at most its length in UTF-16 units; text exactly as long as
// the slot leaves no terminator.
void setLocation(StationStatus& s, std::u16string_view text)
{
    std::memset(s.location, 0, sizeof s.location);
    std::memcpy(s.location, text.data(), std::min(text.size(), std::size(s.location)) * sizeof(char16_t));
}

// A ready station with location Lab, model 1 firmware 2.3 and one open plug
// of model 1 version 1.0 on controller model 2 version 1.4.
StationStatus exampleStatus()
{
    StationStatus s{};
    s.state = STATE_READY;
    setLocation(s, u"Lab");
    s.controllerModel = 2;
    s.controllerVersionMajor = 1;
    s.controllerVersionMinor = 4;
    std::strcpy(s.hostName, "bench-7");
    std::strcpy(s.hostIPv4, "10.1.2.3");
    s.stationModel = 1;
    s.stationVersionMajor = 2;
    s.stationVersionMinor = 3;
    std::memcpy(s.stationGuid, kStationGuid, 16);
    s.plugCount = 1;
    std::memcpy(s.plugs[0].plugId, kPlugGuid, 16);
    s.plugs[0].plugModel = 1;
    s.plugs[0].plugVersionMajor = 1;
    s.plugs[0].plugVersionMinor = 0;
    // State 3 is written as "open" in the Example row.
    s.plugStates[0] = 3;
    return s;
}

// One document row: a status record and the exact bytes writeStatusDocument must produce.
struct StatusCase {
    const char* name;
    StationStatus status;
    std::string document;
};

class WriteStatusDocument : public ::testing::TestWithParam<StatusCase> {};

TEST_P(WriteStatusDocument, WritesExactBytes)
{
    // Starts empty, so the comparison covers the whole output.
    std::string out;
    writeStatusDocument(out, GetParam().status);
    EXPECT_EQ(out, GetParam().document);
}

// By these rows, ss_state, ctl_model, ctl_version, ss_guid and diag are always written, and
// plug_count and plugs only when there are plugs.
std::vector<StatusCase> statusCases()
{
    std::vector<StatusCase> rows;
    const std::string zeroGuid = "00000000-0000-0000-0000-000000000000";

    rows.push_back({"Minimal", minimalStatus(),
                    "{\"ss_state\":\"none\",\"ctl_model\":1,\"ctl_version\":2.16,\"ss_guid\":\"" + zeroGuid +
                        "\",\"diag\":0}"});

    rows.push_back({"Example", exampleStatus(),
                    std::string("{\"ss_state\":\"ready\",\"ctl_model\":2,\"ctl_version\":1.4,\"location\":\"Lab\","
                                "\"ctl_host_name\":\"bench-7\",\"ctl_host_ipv4\":\"10.1.2.3\",\"ss_model\":1,"
                                "\"ss_version\":2.3,\"ss_guid\":\"") +
                        kStationGuidText + "\",\"diag\":0,\"plug_count\":1,\"plugs\":[{\"guid\":\"" + kPlugGuidText +
                        "\",\"state\":\"open\",\"plug_model\":1,\"plug_version\":1.0}]}"});

    StationStatus s = minimalStatus();
    // 9 has no name in the station table, so it is written as its decimal text "9".
    s.state = 9;
    s.diag = 3;
    rows.push_back({"UnnamedStationStateAsNumber", s,
                    "{\"ss_state\":\"9\",\"ctl_model\":1,\"ctl_version\":2.16,\"ss_guid\":\"" + zeroGuid +
                        "\",\"diag\":3}"});

    // Plug states 5, 6 and 7 all read key_ready; a plug model of 0 leaves
    // out model and version.
    s = minimalStatus();
    s.state = STATE_DISCONNECTED;
    s.plugCount = 3;
    s.plugStates[0] = 5;
    s.plugStates[1] = 6;
    s.plugStates[2] = 7;
    s.plugs[1].plugModel = 2;
    s.plugs[1].plugVersionMajor = 1;
    s.plugs[1].plugVersionMinor = 10;
    rows.push_back({"SyncPlugStatesAllKeyReady", s,
                    "{\"ss_state\":\"disconnected\",\"ctl_model\":1,\"ctl_version\":2.16,\"ss_guid\":\"" + zeroGuid +
                        "\",\"diag\":0,\"plug_count\":3,\"plugs\":[{\"guid\":\"" + zeroGuid +
                        "\",\"state\":\"key_ready\"},{\"guid\":\"" + zeroGuid +
                        "\",\"state\":\"key_ready\",\"plug_model\":2,\"plug_version\":1.10},{\"guid\":\"" + zeroGuid +
                        "\",\"state\":\"key_ready\"}]}"});

    // Reuses the previous record: 2 gives "fault", 4 gives "key_ready", 8 has no name and is
    // written as "8". Setting plug 1's model back to 0 drops its model and version.
    s.plugStates[0] = 2;
    s.plugStates[1] = 4;
    s.plugStates[2] = 8;
    s.plugs[1].plugModel = 0;
    s.state = STATE_FAILED_REG;
    rows.push_back({"OtherPlugStates", s,
                    "{\"ss_state\":\"failed_reg\",\"ctl_model\":1,\"ctl_version\":2.16,\"ss_guid\":\"" + zeroGuid +
                        "\",\"diag\":0,\"plug_count\":3,\"plugs\":[{\"guid\":\"" + zeroGuid +
                        "\",\"state\":\"fault\"},{\"guid\":\"" + zeroGuid + "\",\"state\":\"key_ready\"},{\"guid\":\"" +
                        zeroGuid + "\",\"state\":\"8\"}]}"});

    // Texts go out one byte per UTF-16 unit, escaped as JSON strings need,
    // and fields that fill their whole slot stop at its end.
    s = minimalStatus();
    // Each UTF-16 unit becomes one byte: U+0141 keeps its low byte 0x41 and is written as "A",
    // while the quote is escaped.
    setLocation(s, u"R\u0141\"m 123456789012345678901234567");   // 32 units, no terminator
    // Fills all 60 bytes with no terminator; the output must stop at the slot's end.
    std::memset(s.hostName, 'h', sizeof s.hostName);
    rows.push_back({"FullFieldsEscaped", s,
                    std::string("{\"ss_state\":\"none\",\"ctl_model\":1,\"ctl_version\":2.16,\"location\":\"RA\\\"m "
                                "123456789012345678901234567\",\"ctl_host_name\":\"") +
                        std::string(60, 'h') + "\",\"ss_guid\":\"" + zeroGuid + "\",\"diag\":0}"});

    // A location that tries to add a field, and control characters in
    // every text.
    s = minimalStatus();
    setLocation(s, u"x\",\"ss_state\":\"ready\\\n\t\x01\x1f");
    std::strcpy(s.hostName, "a\"b\r");
    // Backspace and form feed get JSON's short escapes \b and \f, as \r does in the host name.
    std::strcpy(s.hostIPv4, "\b\f");
    rows.push_back({"QuotesBackslashesAndControlsEscaped", s,
                    std::string("{\"ss_state\":\"none\",\"ctl_model\":1,\"ctl_version\":2.16,"
                                "\"location\":\"x\\\",\\\"ss_state\\\":\\\"ready\\\\\\n\\t\\u0001\\u001f\","
                                "\"ctl_host_name\":\"a\\\"b\\r\",\"ctl_host_ipv4\":\"\\b\\f\",\"ss_guid\":\"") +
                        zeroGuid + "\",\"diag\":0}"});

    // The record has three plug slots; a larger count is held to them.
    s = minimalStatus();
    s.plugCount = 7;
    // State 1 is written as "init".
    s.plugStates[0] = s.plugStates[1] = s.plugStates[2] = 1;
    rows.push_back({"PlugCountHeldToSlots", s,
                    "{\"ss_state\":\"none\",\"ctl_model\":1,\"ctl_version\":2.16,\"ss_guid\":\"" + zeroGuid +
                        "\",\"diag\":0,\"plug_count\":3,\"plugs\":[{\"guid\":\"" + zeroGuid +
                        "\",\"state\":\"init\"},{\"guid\":\"" + zeroGuid + "\",\"state\":\"init\"},{\"guid\":\"" +
                        zeroGuid + "\",\"state\":\"init\"}]}"});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteStatusDocument, ::testing::ValuesIn(statusCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever byte a text holds, the document parses and gives the text back.
TEST(WriteStatusDocumentJson, EveryAsciiByteRoundTripsThroughAParser)
{
    // Starts at 1 because 0 would end the text early; every other ASCII byte goes in both the
    // location and the host name.
    for (char16_t c = 1; c < 0x80; ++c) {
        StationStatus s = exampleStatus();
        const std::u16string location = {u'<', c, u'>'};
        setLocation(s, location);
        const std::string host = std::string("h") + static_cast<char>(c);
        std::strcpy(s.hostName, host.c_str());
        std::string out;
        writeStatusDocument(out, s);

        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Parsed with jsoncpp's default reader settings; the failing byte and the document are
        // printed.
        ASSERT_TRUE(reader->parse(out.data(), out.data() + out.size(), &root, &errors)) << int(c) << ": " << out;
        EXPECT_EQ(root["location"].asString(), std::string("<") + static_cast<char>(c) + ">") << int(c);
        EXPECT_EQ(root["ctl_host_name"].asString(), host) << int(c);
        EXPECT_EQ(root["ss_state"].asString(), "ready") << int(c);
        // Twelve members, the Example row's count, so no byte may add a member.
        EXPECT_EQ(root.size(), 12u) << int(c);
    }
}

// Station states 0 to 8 and plug states 0 to 7 have names, with 4 to 7 all "key_ready"; the first
// number past each table, and the largest uint32_t, give nullptr.
TEST(StateNames, StationAndPlugTables)
{
    const char* station[] = {"none",  "initializing", "failed_dev", "attached",    "failed_reg",
                             "ready", "exiting",      "resetting",  "disconnected"};
    for (uint32_t i = 0; i < std::size(station); ++i)
        EXPECT_STREQ(stationStateName(i), station[i]) << i;
    EXPECT_EQ(stationStateName(9), nullptr);
    EXPECT_EQ(stationStateName(0xFFFFFFFFu), nullptr);

    const char* plug[] = {"none", "init", "fault", "open", "key_ready", "key_ready", "key_ready", "key_ready"};
    for (uint32_t i = 0; i < std::size(plug); ++i)
        EXPECT_STREQ(plugStateName(i), plug[i]) << i;
    EXPECT_EQ(plugStateName(8), nullptr);
}

// Entries waiting, the link's running count of posted entries (-1 during a reset), and the batch
// expected.
struct BatchCase {
    size_t queued;
    int32_t postedCount;
    size_t batch;
};

class BatchSize : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchSize, CutsAtHundredOrAtARoundTotal)
{
    EXPECT_EQ(batchSize(GetParam().queued, GetParam().postedCount), GetParam().batch);
}

// These rows fit one rule: the gap to the next multiple of 100 is 100 - postedCount % 100; if it
// is at least 50 the batch is the smaller of that gap and queued, otherwise the smaller of 100 and
// queued. For 130 the gap is 70, giving 70; for 99 the gap is 1, so 100.
INSTANTIATE_TEST_SUITE_P(Rows, BatchSize,
                         ::testing::Values(BatchCase{0, 0, 0}, BatchCase{1, 0, 1}, BatchCase{250, 0, 100},
                                           BatchCase{150, 100, 100}, BatchCase{50, 200, 50},
                                           BatchCase{200, 130, 70},   // 130 + 70 = 200
                                           BatchCase{40, 130, 40},    // under 50: never cut early
                                           BatchCase{200, 25, 75}, BatchCase{200, 50, 50},
                                           BatchCase{200, 99, 100},   // 99 + 1 is round, but only from 50 on
                                           BatchCase{200, -1, 100},   // during a reset no cut
                                           BatchCase{75, -1, 75}));

// Same layout as the expected message in ServerEntry: zeroed, data filled with 0xFF, then the
// given leading bytes.
StationMessage message(uint8_t address, uint8_t seq, uint8_t control, uint8_t type, std::initializer_list<uint8_t> data)
{
    StationMessage m{};
    std::memset(m.data, 0xFF, sizeof m.data);
    m.address = address;
    m.seq = seq;
    m.control = control;
    m.type = type;
    size_t i = 0;
    for (uint8_t b : data)
        m.data[i++] = b;
    return m;
}

TEST(WriteMessageBatch, JoinsEntriesInTheKsspField)
{
    std::deque<StationMessage> queue{message(1, 7, 3, 6, {0x90, 0xFF}), message(1, 8, 0x40, 0, {}),
                                     message(2, 9, 1, 6, {})};
    std::string out;
    // Only the first two entries are written. Control 3 writes two data bytes ("90ff"), so the
    // bytes written are control minus one; the ack writes "ack":1, then type and an empty data.
    // Members within an entry are joined by ", ", entries by ",".
    writeMessageBatch(out, queue, 2);
    EXPECT_EQ(out, "kssp=[{\"address\":1, \"seq\":7, \"type\":6, \"data\":\"90ff\"},"
                   "{\"address\":1, \"seq\":8, \"ack\":1, \"type\":0, \"data\":\"\"}]");

    out.clear();
    // A count of 0 still gives a well-formed, empty kssp array.
    writeMessageBatch(out, queue, 0);
    EXPECT_EQ(out, "kssp=[]");
}

} // namespace
} // namespace kss
