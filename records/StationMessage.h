// The 64-byte station message, its 65-byte USB transfer, the builders of the
// messages the controller sends, and the JSON text form used in the log and
// in the documents sent to the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kss {

inline constexpr size_t MESSAGE_BYTES = 64;
inline constexpr size_t MESSAGE_DATA_BYTES = 60;
inline constexpr size_t TRANSFER_BYTES = 65;        // report number 0, then the message
inline constexpr size_t MIN_TRANSFER_BYTES = 4;     // shorter completed reads are ignored
inline constexpr uint8_t MESSAGE_MAX_LENGTH = 61;   // the type byte and 60 data bytes

// Bits of `control`.
inline constexpr uint8_t CONTROL_NAK = 0x80;
inline constexpr uint8_t CONTROL_ACK = 0x40;
inline constexpr uint8_t CONTROL_LENGTH_MASK = 0x3F;   // the length, or the NAK code when NAK is set

// Bits of `seq`: the origin in bits 7-6, the sequence number in bits 5-0.
inline constexpr uint8_t SEQ_ORIGIN_MASK = 0xC0;
inline constexpr uint8_t SEQ_NUMBER_MASK = 0x3F;
inline constexpr uint8_t SEQ_ORIGIN_CONTROLLER = 0x40;   // renumbered when queued
inline constexpr uint8_t SEQ_ORIGIN_STATION = 0x80;      // 0x80-0xFF: from the station or a key, unasked

// Values of origin() (bits 7-6 of `seq`).
enum MessageOrigin : uint8_t {
    ORIGIN_NONE = 0,         // only the reset
    ORIGIN_CONTROLLER = 1,
    ORIGIN_STATION = 2,      // 2 or 3: from the station or a key, unasked
};

// Values of `type`. Types 1 and 9 are not used.
namespace MessageType {
inline constexpr uint8_t Reset = 0;
inline constexpr uint8_t DisplayText = 2;
inline constexpr uint8_t StationQuery = 3;
inline constexpr uint8_t PlugQuery = 4;
inline constexpr uint8_t PlugStatus = 5;
inline constexpr uint8_t KeyData = 6;
inline constexpr uint8_t KeyError = 7;
inline constexpr uint8_t HostStatus = 8;
inline constexpr uint8_t SyncResult = 10;
inline constexpr uint8_t StationStore = 11;
} // namespace MessageType

// Data [0] of a PlugStatus.
inline constexpr uint8_t PLUG_STATUS_OPEN = 1;
inline constexpr uint8_t PLUG_STATUS_KEY_PRESENT = 2;

// Key command byte: data [0] of a KeyData message, as far as the controller
// looks at it.
namespace KeyCommand {
inline constexpr uint8_t Invoke = 0xC0;              // server to key; data [1] is the operation
inline constexpr uint8_t Continue = 0xC3;            // controller to key
inline constexpr uint8_t InvokeCompleteBit = 0x20;   // from a key, with data [1] the pending operation
inline constexpr uint8_t ContinueRequestMask = 0xF3;
inline constexpr uint8_t ContinueRequestValue = 0x81;   // 0x81, 0x85, 0x89, 0x8D
} // namespace KeyCommand

// Value of one hexadecimal digit (either case), or -1: pass keys and the
// server's data strings travel as hex pairs.
constexpr int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A request from a key that the server answers ahead of everything else.
constexpr bool isPriorityRequest(uint8_t command)
{
    return command == 0x90 || command == 0x92 || command == 0xD1 || command == 0xD5 || command == 0xD7 ||
           command == 0xDD;
}

// A key message the controller answers at once with a continue.
constexpr bool needsContinue(uint8_t command)
{
    return (command & KeyCommand::ContinueRequestMask) == KeyCommand::ContinueRequestValue;
}

struct StationMessage {
    uint8_t address;   // 0 the station, 1-3 a plug
    uint8_t seq;       // origin in bits 7-6, sequence number in bits 5-0
    uint8_t control;   // NAK, ACK, and the length (or NAK code) in bits 5-0
    uint8_t type;      // meaningless in a NAK
    uint8_t data[MESSAGE_DATA_BYTES];

    // The type byte plus the data bytes; not meaningful in a NAK.
    constexpr uint8_t length() const { return control & CONTROL_LENGTH_MASK; }
    constexpr bool isAck() const { return (control & CONTROL_ACK) != 0; }
    constexpr bool isNak() const { return (control & CONTROL_NAK) != 0; }
    constexpr bool isPlain() const { return (control & (CONTROL_ACK | CONTROL_NAK)) == 0; }
    constexpr uint8_t nakCode() const { return control & CONTROL_LENGTH_MASK; }
    constexpr uint8_t origin() const { return seq >> 6; }
    constexpr bool isUnasked() const { return seq >= SEQ_ORIGIN_STATION; }
    // Data bytes that the length covers: length - 1, at most 60.
    constexpr size_t dataLength() const
    {
        const size_t n = length();
        if (n <= 1)
            return 0;
        return n - 1 < MESSAGE_DATA_BYTES ? n - 1 : MESSAGE_DATA_BYTES;
    }
};

// The record crosses USB and the network byte for byte.
static_assert(sizeof(StationMessage) == MESSAGE_BYTES);
static_assert(std::is_trivially_copyable_v<StationMessage> && std::is_standard_layout_v<StationMessage>);
static_assert(offsetof(StationMessage, address) == 0);
static_assert(offsetof(StationMessage, seq) == 1);
static_assert(offsetof(StationMessage, control) == 2);
static_assert(offsetof(StationMessage, type) == 3);
static_assert(offsetof(StationMessage, data) == 4);

// Builders. Every message starts as: address 0, seq origin 01, plain with
// length 1, the type, data 0xFF; each data byte appended raises the length.

StationMessage startMessage(uint8_t address, uint8_t type);
// False (message unchanged) when the bytes do not fit in the 60 data bytes.
bool appendData(StationMessage& message, uint8_t byte);
bool appendData(StationMessage& message, const uint8_t* bytes, size_t count);

// Address 0, seq 0, length 1.
StationMessage makeReset();
// The text's bytes (up to its NUL), at most the first 60; null is empty.
StationMessage makeDisplayText(const char* text);
StationMessage makeDisplayText(const uint8_t* bytes, size_t count);
// A text of the table in the chosen language, each unit cut to its low byte,
// at most 63 characters taken and 60 sent; an unknown id shows nothing.
StationMessage makeDisplayTextId(uint32_t textId);
StationMessage makeStationQuery();
StationMessage makePlugQuery(uint8_t plug);
StationMessage makePlugStatusQuery(uint8_t plug);
// Item 1 of length 2: registered flag and the registration state.
StationMessage makeHostStatus(uint32_t regState);
StationMessage makeSyncResult(uint8_t plug, bool finished);
StationMessage makeStationStoreQuery();
// Data [0] L, the L location bytes, then the pass key bytes; none when they
// do not fit in the 60 data bytes.
std::optional<StationMessage> makeStationStore(const uint8_t* location, size_t locationBytes, const uint8_t* passKey,
                                               size_t passKeyBytes);
// The ACK of a received message: same address, whole seq and type, length 1.
StationMessage makeAck(const StationMessage& received);
// KeyData to a key: continue, with data [1] copied from the key's message.
StationMessage makeContinue(uint8_t address, uint8_t copiedByte);

// 65-byte USB transfer: byte 0 the report number 0, bytes 1-64 the message.
void toTransfer(const StationMessage& message, uint8_t out[TRANSFER_BYTES]);
// `count` is the number of transfer bytes that came in, report number
// included. False when fewer than 4; the bytes a short read left out are 0.
bool fromTransfer(const uint8_t* bytes, size_t count, StationMessage& out);

// The JSON text form: appended to `out`.
void writeMessageEntry(std::string& out, const StationMessage& message);
void writeMessageEntry(std::ostream& out, const StationMessage& message);
std::string messageEntry(const StationMessage& message);

} // namespace kss
