// Station messages: the JSON text form, the builders' byte layouts, the
// 65-byte transfer with short reads, the key command classes, and display
// texts taken from the text tables.
#include "records/StationMessage.h"

#include "config/HostFacts.h"
#include "config/Reg.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kss;

namespace {

// Fills the whole message with 0xFF before setting the fields, so a test sees which bytes were
// left untouched; data longer than the data array is cut to fit.
StationMessage message(uint8_t address, uint8_t seq, uint8_t control, uint8_t type, std::vector<uint8_t> data = {})
{
    StationMessage m;
    std::memset(&m, 0xFF, sizeof m);
    m.address = address;
    m.seq = seq;
    m.control = control;
    m.type = type;
    if (!data.empty())
        std::memcpy(m.data, data.data(), std::min(data.size(), sizeof m.data));
    return m;
}

// Bytes 0, 1, 2, ... n-1, each equal to its index modulo 256.
std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// Lowercase hex of the first n bytes only, so a 64-byte vector can give the 60-byte text a message
// carries.
std::string hexOf(const std::vector<uint8_t>& bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

// The message's raw bytes, sizeof m of them; builder cases compare this with MESSAGE_BYTES bytes,
// so the two sizes must agree.
std::vector<uint8_t> bytesOf(const StationMessage& m)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&m);
    return {p, p + sizeof m};
}

// ---- the JSON text form ----

struct EntryCase {
    const char* name;
    StationMessage message;
    std::string expected;
};

// Lets gtest show the case name instead of printing the message's raw bytes.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class MessageEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(MessageEntry, WritesTheJsonTextForm)
{
    const EntryCase& c = GetParam();

    // The string overload must append to what is there, so the leading "[" has to survive.
    std::string out = "[";   // appended, not replaced
    writeMessageEntry(out, c.message);
    EXPECT_EQ(out, "[" + c.expected);

    std::ostringstream stream;
    writeMessageEntry(stream, c.message);
    EXPECT_EQ(stream.str(), c.expected);
}

// 64 counting bytes, more than a message holds; message() copies only the first 60.
const std::vector<uint8_t> kSixtyFour = counting(64);

// seq prints as a decimal byte (0x85 gives 133), ack appears when control has bit 0x40, and data
// is lowercase hex of length minus one bytes, so length 1 omits data, while length 0 prints it
// empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageEntry,
    ::testing::Values(
        EntryCase{"PlainKeyData", message(2, 0x85, 0x03, 6, {0x81, 0x07}),
                  R"({"address":2, "seq":133, "type":6, "data":"8107"})"},
        EntryCase{"AckWithData", message(0, 0x41, 0x45, 3, {1, 4, 3, 2}),
                  R"({"address":0, "seq":65, "ack":1, "type":3, "data":"01040302"})"},
        EntryCase{"AckWithoutData", message(3, 200, 0x41, 5), R"({"address":3, "seq":200, "ack":1, "type":5})"},
        // A NAK has no type and no data, whatever its bytes say.
        EntryCase{"NakWithCode", message(1, 66, 0x80 | 21, 4, {9, 9}), R"({"address":1, "seq":66, "nak":21})"},
        EntryCase{"NakAndAckBits", message(1, 66, 0xC0 | 63, 4), R"({"address":1, "seq":66, "nak":63})"},
        EntryCase{"NakCodeZero", message(0, 0, 0x80, 0), R"({"address":0, "seq":0, "nak":0})"},
        EntryCase{"LengthZero", message(0, 64, 0x00, 2, {0xAA}), R"({"address":0, "seq":64, "type":2, "data":""})"},
        EntryCase{"LengthOne", message(0, 0, 0x01, 0, {0xAA}), R"({"address":0, "seq":0, "type":0})"},
        EntryCase{"BytesZeroAndFF", message(1, 64, 0x03, 6, {0x00, 0xFF}),
                  R"({"address":1, "seq":64, "type":6, "data":"00ff"})"},
        EntryCase{"ThreeDigitFields", message(255, 255, 0x02, 255, {0xAB}),
                  R"({"address":255, "seq":255, "type":255, "data":"ab"})"},
        EntryCase{"LengthSixtyOne", message(2, 0x90, 61, 6, kSixtyFour),
                  R"({"address":2, "seq":144, "type":6, "data":")" + hexOf(kSixtyFour, 60) + "\"}"},
        // No message carries more than 60 data bytes, whatever the length says.
        EntryCase{"LengthSixtyThree", message(2, 0x90, 63, 6, kSixtyFour),
                  R"({"address":2, "seq":144, "type":6, "data":")" + hexOf(kSixtyFour, 60) + "\"}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- builders ----

struct BuilderCase {
    const char* name;
    StationMessage built;
    std::vector<uint8_t> head;   // the message's first bytes; every byte after them is 0xFF
};

void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }

class Builder : public ::testing::TestWithParam<BuilderCase> {};

// A builder must write only the head bytes: every other byte, up to MESSAGE_BYTES, has to stay
// 0xFF.
TEST_P(Builder, LaysOutTheMessage)
{
    const BuilderCase& c = GetParam();
    std::vector<uint8_t> expected = c.head;
    expected.resize(MESSAGE_BYTES, 0xFF);
    EXPECT_EQ(bytesOf(c.built), expected);
}

std::vector<uint8_t> displayHead(const std::vector<uint8_t>& text)
{
    // Address 0, seq 0x40, then control = text size + 1 because the type byte counts in the
    // length, then type 2; "Ready." gives control 7.
    std::vector<uint8_t> head = {0, 0x40, static_cast<uint8_t>(text.size() + 1), 2};
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

// 70 bytes, more than the 60 a message carries, so the display text is cut to its first 60.
const std::string kSeventyChars(70, 'x');
const uint8_t kLocation[] = {'L', 'a', 'b'};
const uint8_t kPassKey[] = {0xAB, 0xCD};
const uint8_t kWithZero[] = {'a', 0, 'b'};

// StationStore's length is 2 + location + pass key, so 3 + 2 gives control 7, and its first data
// byte is the location length; Continue puts 0xC3 before its byte; an ACK keeps address, seq and
// type with control 0x41, length 1 and no data; null and empty texts both give length 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, Builder,
    ::testing::Values(
        BuilderCase{"Start", startMessage(2, 6), {2, 0x40, 1, 6}},
        BuilderCase{"ResetKeepsSeqZero", makeReset(), {0, 0, 1, 0}},
        BuilderCase{"StationQuery", makeStationQuery(), {0, 0x40, 1, 3}},
        BuilderCase{"PlugQuery", makePlugQuery(2), {2, 0x40, 1, 4}},
        BuilderCase{"PlugStatusQuery", makePlugStatusQuery(3), {3, 0x40, 1, 5}},
        BuilderCase{"HostStatusRegistered", makeHostStatus(8), {0, 0x40, 5, 8, 1, 2, 1, 8}},
        BuilderCase{"HostStatusNotRegistered", makeHostStatus(5), {0, 0x40, 5, 8, 1, 2, 0, 5}},
        BuilderCase{"HostStatusNone", makeHostStatus(0), {0, 0x40, 5, 8, 1, 2, 0, 0}},
        BuilderCase{"SyncResultFinished", makeSyncResult(2, true), {2, 0x40, 3, 10, 3, 0}},
        BuilderCase{"SyncResultNotFinished", makeSyncResult(1, false), {1, 0x40, 3, 10, 3, 1}},
        BuilderCase{"StationStoreQuery", makeStationStoreQuery(), {0, 0x40, 1, 11}},
        BuilderCase{"StationStore", *makeStationStore(kLocation, 3, kPassKey, 2),
                    {0, 0x40, 7, 11, 3, 'L', 'a', 'b', 0xAB, 0xCD}},
        BuilderCase{"StationStoreLocationOnly", *makeStationStore(kLocation, 3, nullptr, 0),
                    {0, 0x40, 5, 11, 3, 'L', 'a', 'b'}},
        BuilderCase{"StationStoreEmpty", *makeStationStore(nullptr, 0, nullptr, 0), {0, 0x40, 2, 11, 0}},
        BuilderCase{"Continue", makeContinue(2, 0x17), {2, 0x40, 3, 6, 0xC3, 0x17}},
        // The ACK drops the received payload and keeps the whole seq byte.
        BuilderCase{"AckOfKeyData", makeAck(message(2, 0x85, 0x03, 6, {0x81, 0x07})), {2, 0x85, 0x41, 6}},
        BuilderCase{"AckOfPlugStatus", makeAck(message(1, 0xC1, 0x02, 5, {2})), {1, 0xC1, 0x41, 5}},
        BuilderCase{"DisplayText", makeDisplayText("Ready."), displayHead({'R', 'e', 'a', 'd', 'y', '.'})},
        BuilderCase{"DisplayTextLineBreak", makeDisplayText("A\nB"), displayHead({'A', 0x0A, 'B'})},
        BuilderCase{"DisplayTextEightBit", makeDisplayText("\xE5\x26"), displayHead({0xE5, 0x26})},
        BuilderCase{"DisplayTextNull", makeDisplayText(nullptr), {0, 0x40, 1, 2}},
        BuilderCase{"DisplayTextEmpty", makeDisplayText(""), {0, 0x40, 1, 2}},
        BuilderCase{"DisplayTextOfSeventyBytes", makeDisplayText(kSeventyChars.c_str()),
                    displayHead(std::vector<uint8_t>(60, 'x'))},
        BuilderCase{"DisplayBytesWithZero", makeDisplayText(kWithZero, 3), displayHead({'a', 0, 'b'})},
        BuilderCase{"DisplayBytesNull", makeDisplayText(nullptr, 5), {0, 0x40, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Builder, StationStoreThatDoesNotFitIsRefused)
{
    const std::vector<uint8_t> bytes(60, 'z');
    struct Row {
        size_t location, passKey;
        bool fits;
    };
    // Length is 2 + location + pass key and may reach 61, so the two may total 59 bytes: 59 + 0
    // fits, while 59 + 1 and 30 + 30 do not.
    for (Row r : {Row{59, 0, true}, Row{58, 1, true}, Row{0, 59, true}, Row{59, 1, false}, Row{60, 0, false},
                  Row{0, 60, false}, Row{30, 30, false}}) {
        SCOPED_TRACE(testing::Message() << "location " << r.location << ", pass key " << r.passKey);
        auto m = makeStationStore(bytes.data(), r.location, bytes.data(), r.passKey);
        ASSERT_EQ(m.has_value(), r.fits);
        if (m) {
            EXPECT_EQ(m->length(), 2 + r.location + r.passKey);
        }
    }
    // Bytes promised but not given.
    EXPECT_FALSE(makeStationStore(nullptr, 3, nullptr, 0));
    EXPECT_FALSE(makeStationStore(bytes.data(), 3, nullptr, 2));
}

TEST(Builder, AppendStopsAtSixtyDataBytes)
{
    // A start message has length 1 and no data bytes yet.
    StationMessage m = startMessage(1, 6);
    const std::vector<uint8_t> bytes = counting(60);
    // 59 bytes fit; 2 more would make 61 data bytes, so the second append is refused whole.
    EXPECT_TRUE(appendData(m, bytes.data(), 59));
    EXPECT_FALSE(appendData(m, bytes.data(), 2));
    // Length 60 is the type byte plus the 59 data bytes.
    EXPECT_EQ(m.length(), 60);   // a refused append changes nothing
    // The single-byte append fills the 60th data byte, reaching the maximum length of 61, after
    // which even one byte more is refused.
    EXPECT_TRUE(appendData(m, 0x3B));
    EXPECT_EQ(m.length(), MESSAGE_MAX_LENGTH);
    EXPECT_FALSE(appendData(m, 0x00));
    EXPECT_EQ(std::vector<uint8_t>(m.data, m.data + 60), bytes);
    EXPECT_EQ(m.control & ~CONTROL_LENGTH_MASK, 0);   // still plain

    // A NAK takes no data: the append fails and the control byte, code included, stays as it was.
    StationMessage nak = message(0, 0x40, CONTROL_NAK | 1, 2);
    EXPECT_FALSE(appendData(nak, 0x01));
    EXPECT_EQ(nak.control, CONTROL_NAK | 1);
}

// ---- fields and key commands ----

TEST(MessageFields, ControlAndSeqBits)
{
    struct Row {
        uint8_t seq, control;
        uint8_t length;
        bool ack, nak;
        uint8_t origin;
        size_t dataLength;
    };
    // Length is control's low six bits and data length is that minus one, capped at 60; 0x95 is
    // the NAK bit plus length 21, so 20 data bytes and NAK code 21. Origin is seq's top two bits,
    // 0x85 giving 2.
    for (Row r : {Row{0x00, 0x01, 1, false, false, 0, 0}, Row{0x45, 0x45, 5, true, false, 1, 4},
                  Row{0x85, 0x95, 21, false, true, 2, 20}, Row{0xFF, 0x3F, 63, false, false, 3, 60},
                  Row{0x40, 0x00, 0, false, false, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << "seq " << int(r.seq) << ", control " << int(r.control));
        StationMessage m = message(0, r.seq, r.control, 6);
        EXPECT_EQ(m.length(), r.length);
        EXPECT_EQ(m.isAck(), r.ack);
        EXPECT_EQ(m.isNak(), r.nak);
        EXPECT_EQ(m.origin(), r.origin);
        // Origins 2 and 3 count as unasked; 0 and 1 do not.
        EXPECT_EQ(m.isUnasked(), r.origin >= 2);
        EXPECT_EQ(m.dataLength(), r.dataLength);
        if (r.nak) {
            EXPECT_EQ(m.nakCode(), r.length);
        }
    }
}

TEST(KeyCommands, ClassesOverEveryByte)
{
    // All 256 byte values are tried, so each predicate must hold for exactly the bytes in its set
    // and no other.
    const std::set<int> priority = {0x90, 0x92, 0xD1, 0xD5, 0xD7, 0xDD};
    const std::set<int> continueRequests = {0x81, 0x85, 0x89, 0x8D};
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(isPriorityRequest(static_cast<uint8_t>(v)), priority.count(v) == 1);
        EXPECT_EQ(needsContinue(static_cast<uint8_t>(v)), continueRequests.count(v) == 1);
    }
}

// ---- the 65-byte transfer ----

TEST(Transfer, RoundTrip)
{
    // value() would throw on a refused store; 3 + 2 bytes fit, so it does not.
    StationMessage sent = makeStationStore(kLocation, 3, kPassKey, 2).value();
    sent.seq = 0x57;
    uint8_t transfer[TRANSFER_BYTES];
    // 0xEE marks the buffer beforehand, so a byte that toTransfer fails to write would show.
    std::memset(transfer, 0xEE, sizeof transfer);
    toTransfer(sent, transfer);
    EXPECT_EQ(transfer[0], 0);
    // The transfer is report number 0 followed by the message's bytes as they lie in memory.
    EXPECT_EQ(std::memcmp(transfer + 1, &sent, MESSAGE_BYTES), 0);

    // Filled with other values, so a successful read must overwrite every byte.
    StationMessage received = message(9, 9, 9, 9);
    ASSERT_TRUE(fromTransfer(transfer, sizeof transfer, received));
    EXPECT_EQ(bytesOf(received), bytesOf(sent));
}

TEST(Transfer, ShortAndLongReads)
{
    // A full transfer from a station: report 0, then counting bytes 1, 2, ...
    std::vector<uint8_t> transfer(100);
    // Byte i holds i, so byte 0 is report 0 and the message bytes count up from 1.
    for (size_t i = 0; i < transfer.size(); ++i)
        transfer[i] = static_cast<uint8_t>(i);

    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{10}, size_t{64}, size_t{65},
                         size_t{100}}) {
        SCOPED_TRACE(count);
        StationMessage out = message(0xAA, 0xAA, 0xAA, 0xAA, std::vector<uint8_t>(60, 0xAA));
        const std::vector<uint8_t> before = bytesOf(out);
        const bool used = fromTransfer(transfer.data(), count, out);
        // Reads under 4 bytes are ignored, so counts 0, 1 and 3 fail while 4 is taken.
        ASSERT_EQ(used, count >= 4);
        if (!used) {
            EXPECT_EQ(bytesOf(out), before);   // an ignored read leaves the message alone
            continue;
        }
        // The bytes that came in, then zeros; nothing past the 65th byte.
        const size_t got = std::min<size_t>(count, TRANSFER_BYTES) - 1;
        std::vector<uint8_t> expected(transfer.begin() + 1, transfer.begin() + 1 + got);
        expected.resize(MESSAGE_BYTES, 0);
        EXPECT_EQ(bytesOf(out), expected);
    }
    StationMessage out{};
    // A null buffer is refused even when it claims a full transfer.
    EXPECT_FALSE(fromTransfer(nullptr, TRANSFER_BYTES, out));
}

// ---- display texts from the text tables ----

class DisplayTextId : public ::testing::Test {
protected:
    // Writes the language value through Reg; env_ keeps it in the test's private key.
    void setLanguage(const char16_t* name) { ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, name, 0)); }
    // The data bytes as text, with a check that the message is a display text for address 0.
    static std::string shown(const StationMessage& m)
    {
        EXPECT_EQ(m.type, MessageType::DisplayText);
        EXPECT_EQ(m.address, 0);
        return std::string(reinterpret_cast<const char*>(m.data), m.dataLength());
    }

    test::TempEnv env_;
};

TEST_F(DisplayTextId, TextOfTheChosenLanguage)
{
    // With no language set, the English text comes back.
    StationMessage m = makeDisplayTextId(TXT_CONNECTING);
    // "Connecting..." is 13 bytes, so the length is 14 with the type byte.
    EXPECT_EQ(shown(m), "Connecting...");
    EXPECT_EQ(m.length(), 14);

    setLanguage(u"Svenska");
    // Each character reaches the display as one byte, so the two ä characters become 0xE4.
    EXPECT_EQ(shown(makeDisplayTextId(TXT_NOT_FINISHED)), "Ej f\xE4rdig, s\xE4tt\nin nyckeln igen.");
    // The ellipsis reaches the display as the low byte of its code unit.
    EXPECT_EQ(shown(makeDisplayTextId(TXT_EXITING)), "Avslutar\x26");
}

TEST_F(DisplayTextId, LongTextSentAsItsFirstSixtyBytes)
{
    // The text is longer than 60 bytes, so only the first 60 are sent, at length 61.
    StationMessage m = makeDisplayTextId(TXT_PLEASE_REGISTER);
    EXPECT_EQ(m.length(), MESSAGE_MAX_LENGTH);
    const std::string full = "Please register sync station on web site using the 6-character pass code on sync "
                             "station display.";
    EXPECT_EQ(shown(m), full.substr(0, 60));
}

TEST_F(DisplayTextId, UnknownIdShowsNothing)
{
    // An id with no text, including 0 and the largest value, gives an empty display text at length
    // 1.
    for (uint32_t id : {0u, 200u, 234u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        StationMessage m = makeDisplayTextId(id);
        EXPECT_EQ(m.length(), 1);
        // The whole message must match a bare start message, so no stray bytes are written.
        EXPECT_EQ(bytesOf(m), bytesOf(startMessage(0, MessageType::DisplayText)));
    }
}

} // namespace
