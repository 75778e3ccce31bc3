// Facts about the host that go into every station's status and the server
// documents: product version, IPv4 address, host name; and the English and
// Swedish text tables (ids 201-233) with the Language choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kss {

// Text ids of the string tables.
enum TextId : uint32_t {
    TXT_INITIALIZING = 201,
    TXT_FAULT_TRY_AGAIN = 202,
    TXT_READY = 203,
    TXT_EXITING = 204,
    TXT_RESETTING = 205,
    TXT_ATTACHING = 206,
    TXT_REGISTRATION_FAILURE = 207,
    TXT_NETWORK_DOWN = 208,
    TXT_SERVER_UNREACHABLE = 209,
    TXT_SERVER_DOWN = 210,
    TXT_GENERAL_ERROR = 211,
    TXT_NOT_REGISTERED = 212,
    TXT_PASS_KEY = 213,
    TXT_DEVICE_LOCKED = 214,
    TXT_FATAL_ERROR = 215,
    TXT_BUSY_CHECKING_REGISTRATION = 216,
    TXT_NETWORK_UNREACHABLE = 217,
    TXT_WEB_SERVER_NOT_RESPONDING = 218,
    TXT_WEB_SERVER_REFUSING = 219,
    TXT_WEB_SERVER_UNEXPECTED = 220,
    TXT_PLEASE_REGISTER = 221,
    TXT_PASS_KEY_INVALID = 222,
    TXT_STATION_LOCKED = 223,
    TXT_BUSY_CHECKING_USB = 224,
    TXT_READY_FOR_KEY = 225,
    TXT_BUSY_CLOSING = 226,
    TXT_BUSY_RESETTING = 227,
    TXT_NOT_FINISHED = 228,
    TXT_CHECKING_REGISTRATION = 229,
    TXT_CONNECTING = 230,
    TXT_POSTED_MSGS = 231,
    TXT_DISCONNECTED_SHORT = 232,
    TXT_DISCONNECTED = 233,
};

enum LanguageId : uint16_t {
    LANG_NEUTRAL = 0,
    LANG_ENGLISH = 0x409,
    LANG_SWEDISH = 0x41D,
};

// Product version text, e.g. "2.16.0.0" (at most 19 units and a NUL).
bool productVersion(char16_t out[20]);
// The version resource rule: drop spaces, turn "," into ".", at most 19 units.
void normalizeVersionText(std::u16string_view raw, char16_t out[20]);
// Number at the start of the text and the number after the first ".".
void versionNumbers(const char16_t* text, uint32_t& major, uint32_t& minor);

// First IPv4 address of the host, dotted (room for 46 units); false if none.
bool hostIPv4(char16_t out[46]);
// DNS host name (room for 61 units); false when unknown.
bool hostName(char16_t out[61]);

// The language of the `Language` setting, read for every lookup.
LanguageId chooseLanguage();
LanguageId languageFromName(std::u16string_view name);

// A table entry: `count` units, not NUL-terminated. None for unknown ids.
std::optional<std::u16string_view> loadText(uint32_t id);
std::optional<std::u16string_view> loadText(uint32_t id, LanguageId language);
// Low byte of each unit, at most size - 1 units, NUL-terminated; the buffer
// is emptied first and stays empty when the text is not found.
bool loadTextNarrow(uint32_t id, char* buffer, size_t size);

// The tables are kept as the string resources keep them: blocks of 16
// entries; text id n is entry n % 16 of block n / 16 + 1. An empty entry is
// no text.
inline constexpr uint32_t STRING_BLOCK_ENTRIES = 16;
constexpr uint32_t stringBlockOf(uint32_t id) { return id / STRING_BLOCK_ENTRIES + 1; }
constexpr uint32_t stringEntryOf(uint32_t id) { return id % STRING_BLOCK_ENTRIES; }

struct StringTableBlock {
    LanguageId language;
    uint32_t block;
    std::u16string_view entries[STRING_BLOCK_ENTRIES];
};

// Every block of every language carried by the program.
std::span<const StringTableBlock> stringTableBlocks();

} // namespace kss
