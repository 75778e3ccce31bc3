// Station message builders, the USB transfer and the JSON text form.
#include "records/StationMessage.h"

#include "config/HostFacts.h"

#include <cstring>
#include <ostream>

namespace kss {

namespace {

// Room for the longest entry: the fixed pieces with three-digit numbers and
// 60 data bytes as hex pairs.
constexpr size_t ENTRY_ROOM = 64 + 2 * MESSAGE_DATA_BYTES;

// Room in a text id lookup: 63 characters and the NUL.
constexpr size_t TABLE_TEXT_ROOM = 64;

char* put(char* p, std::string_view piece)
{
    std::memcpy(p, piece.data(), piece.size());
    return p + piece.size();
}

// Writes a byte value in decimal without leading zeros; a zero middle digit still comes out, as in
// 205: '2', then 205 % 100 = 5, so '0', then '5'.
char* putDecimal(char* p, unsigned value)
{
    if (value >= 100) {
        *p++ = static_cast<char>('0' + value / 100);
        value %= 100;
        *p++ = static_cast<char>('0' + value / 10);
    } else if (value >= 10) {
        *p++ = static_cast<char>('0' + value / 10);
    }
    *p++ = static_cast<char>('0' + value % 10);
    return p;
}

// Lowercase hex, high nibble first, two characters per byte: 0xA5 gives "a5".
char* putHex(char* p, const uint8_t* bytes, size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0x0F];
    }
    return p;
}

// Formats the entry into `buffer` (ENTRY_ROOM bytes); answers its size.
size_t formatEntry(const StationMessage& m, char* buffer)
{
    // Writes one JSON object with no terminator and answers its size. A NAK leaves out type and
    // data. A plain message with length 1 leaves out data. For example, address 1, seq 0x45,
    // control 0x03, type 6 and data C3 05 give {"address":1, "seq":69, "type":6, "data":"c305"}.
    char* p = put(buffer, "{\"address\":");
    p = putDecimal(p, m.address);
    p = put(p, ", \"seq\":");
    p = putDecimal(p, m.seq);
    if (m.isNak()) {
        p = put(p, ", \"nak\":");
        p = putDecimal(p, m.nakCode());
    } else {
        if (m.isAck())
            p = put(p, ", \"ack\":1");
        p = put(p, ", \"type\":");
        p = putDecimal(p, m.type);
        // A length of 0 is not 1, so it still writes an empty "data":"" because dataLength() is 0.
        if (m.length() != 1) {
            p = put(p, ", \"data\":\"");
            p = putHex(p, m.data, m.dataLength());
            *p++ = '"';
        }
    }
    *p++ = '}';
    return static_cast<size_t>(p - buffer);
}

} // namespace

StationMessage startMessage(uint8_t address, uint8_t type)
{
    StationMessage m;
    m.address = address;
    m.seq = SEQ_ORIGIN_CONTROLLER;
    // Plain (no ACK or NAK bit), and length 1 counts only the type byte.
    m.control = 1;
    m.type = type;
    // Unused data bytes stay 0xFF, so the transfer carries that padding after the data.
    std::memset(m.data, 0xFF, sizeof m.data);
    return m;
}

bool appendData(StationMessage& message, uint8_t byte)
{
    return appendData(message, &byte, 1);
}

bool appendData(StationMessage& message, const uint8_t* bytes, size_t count)
{
    // An empty append succeeds even on a NAK or with null bytes.
    if (count == 0)
        return true;
    const size_t used = message.dataLength();
    // A length of 0 (not a built message) has no room to grow from.
    if (!bytes || message.isNak() || message.length() == 0 || count > MESSAGE_DATA_BYTES - used)
        return false;
    std::memcpy(message.data + used, bytes, count);
    // Keeps the ACK and NAK bits and sets the length to data bytes plus the type byte: 0 used plus
    // 4 appended gives length 5.
    message.control = static_cast<uint8_t>((message.control & ~CONTROL_LENGTH_MASK) | (used + count + 1));
    return true;
}

StationMessage makeReset()
{
    StationMessage m = startMessage(0, MessageType::Reset);
    m.seq = 0;   // origin 00: never renumbered
    return m;
}

StationMessage makeDisplayText(const char* text)
{
    if (!text)
        return startMessage(0, MessageType::DisplayText);
    // strnlen stops at 60, so a text longer than the data area is cut without being read past that
    // point.
    return makeDisplayText(reinterpret_cast<const uint8_t*>(text), strnlen(text, MESSAGE_DATA_BYTES));
}

StationMessage makeDisplayText(const uint8_t* bytes, size_t count)
{
    StationMessage m = startMessage(0, MessageType::DisplayText);
    if (bytes)
        appendData(m, bytes, count < MESSAGE_DATA_BYTES ? count : MESSAGE_DATA_BYTES);
    return m;
}

StationMessage makeDisplayTextId(uint32_t textId)
{
    char text[TABLE_TEXT_ROOM];
    loadTextNarrow(textId, text, sizeof text);   // empty when the id is unknown
    return makeDisplayText(text);
}

StationMessage makeStationQuery()
{
    return startMessage(0, MessageType::StationQuery);
}

StationMessage makePlugQuery(uint8_t plug)
{
    return startMessage(plug, MessageType::PlugQuery);
}

StationMessage makePlugStatusQuery(uint8_t plug)
{
    return startMessage(plug, MessageType::PlugStatus);
}

StationMessage makeHostStatus(uint32_t regState)
{
    constexpr uint32_t REG_REGISTERED = 8;
    StationMessage m = startMessage(0, MessageType::HostStatus);
    // Item id 1 and item length 2, then the registered flag and the state cut to its low byte.
    const uint8_t item[] = {1, 2, regState == REG_REGISTERED ? uint8_t{1} : uint8_t{0}, static_cast<uint8_t>(regState)};
    appendData(m, item, sizeof item);
    return m;
}

StationMessage makeSyncResult(uint8_t plug, bool finished)
{
    StationMessage m = startMessage(plug, MessageType::SyncResult);
    // Item 3, whose value byte is 0 when finished and 1 otherwise.
    const uint8_t result[] = {3, finished ? uint8_t{0} : uint8_t{1}};
    appendData(m, result, sizeof result);
    return m;
}

StationMessage makeStationStoreQuery()
{
    return startMessage(0, MessageType::StationStore);
}

std::optional<StationMessage> makeStationStore(const uint8_t* location, size_t locationBytes, const uint8_t* passKey,
                                               size_t passKeyBytes)
{
    // Null pointers are only accepted with a zero count.
    if ((locationBytes && !location) || (passKeyBytes && !passKey))
        return std::nullopt;
    // Checking locationBytes first keeps the subtraction from wrapping; the L byte takes one data
    // byte, so 20 location bytes leave room for at most 39 key bytes.
    if (locationBytes >= MESSAGE_DATA_BYTES || passKeyBytes > MESSAGE_DATA_BYTES - 1 - locationBytes)
        return std::nullopt;
    StationMessage m = startMessage(0, MessageType::StationStore);
    // These three appends fit, as checked above, so their results need no testing.
    appendData(m, static_cast<uint8_t>(locationBytes));
    appendData(m, location, locationBytes);
    appendData(m, passKey, passKeyBytes);
    return m;
}

StationMessage makeAck(const StationMessage& received)
{
    StationMessage m = startMessage(received.address, received.type);
    m.seq = received.seq;
    // The ACK bit with length 1 means no data, while address, seq and type are taken from the
    // message being answered.
    m.control = CONTROL_ACK | 1;
    return m;
}

StationMessage makeContinue(uint8_t address, uint8_t copiedByte)
{
    StationMessage m = startMessage(address, MessageType::KeyData);
    const uint8_t command[] = {KeyCommand::Continue, copiedByte};
    appendData(m, command, sizeof command);
    return m;
}

void toTransfer(const StationMessage& message, uint8_t out[TRANSFER_BYTES])
{
    out[0] = 0;
    std::memcpy(out + 1, &message, MESSAGE_BYTES);
}

bool fromTransfer(const uint8_t* bytes, size_t count, StationMessage& out)
{
    if (!bytes || count < MIN_TRANSFER_BYTES)
        return false;
    // The report byte is dropped and at most 64 message bytes are copied: a count of 10 copies 9
    // bytes.
    const size_t messageBytes = (count < TRANSFER_BYTES ? count : TRANSFER_BYTES) - 1;
    // Zeroing first leaves the bytes a short read missed at 0.
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, bytes + 1, messageBytes);
    return true;
}

void writeMessageEntry(std::string& out, const StationMessage& message)
{
    // ENTRY_ROOM covers the longest entry, so formatEntry cannot overrun this stack buffer.
    char buffer[ENTRY_ROOM];
    out.append(buffer, formatEntry(message, buffer));
}

void writeMessageEntry(std::ostream& out, const StationMessage& message)
{
    char buffer[ENTRY_ROOM];
    out.write(buffer, static_cast<std::streamsize>(formatEntry(message, buffer)));
}

std::string messageEntry(const StationMessage& message)
{
    std::string out;
    writeMessageEntry(out, message);
    return out;
}

} // namespace kss
