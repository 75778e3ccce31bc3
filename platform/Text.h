// UTF-16 text helpers: the system's texts are UTF-16; logs, station display
// texts and server documents take the low byte of each unit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// One byte per UTF-16 unit: the low byte.
std::string narrow(std::u16string_view text);
// One unit per byte, byte value as is (no decoding).
std::u16string widen(std::string_view text);

// Proper conversions, for file names and database keys.
std::string toUtf8(std::u16string_view text);
std::u16string fromUtf8(std::string_view text);

// Length of a NUL-terminated UTF-16 text, at most `max` units.
size_t u16len(const char16_t* text, size_t max = SIZE_MAX);
// Case-insensitive comparison (ASCII letters only) of at most n units, like _wcsnicmp.
int u16nicmp(std::u16string_view a, std::u16string_view b, size_t n);

// The program's arguments (after its name) as the one command line text
// both programs parse, joined with single blanks. The shell has already
// taken the user's quotes away, so an argument holding a blank is quoted
// again ("--name=a b" as --name="a b") and stays one token; an argument
// that holds a double quote already is the user's own quoting, kept as is.
std::string commandLineText(int argc, const char* const* argv);

} // namespace platform
