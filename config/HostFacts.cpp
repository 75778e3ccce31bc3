// Host facts: the product version, the host's IPv4 address and name, the
// Language choice and text lookup in the compiled-in tables.
#include "config/HostFacts.h"

#include "config/Reg.h"
#include "platform/Host.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstdint>
#include <string>

#ifndef KSS_PRODUCT_VERSION_TEXT
#error "KSS_PRODUCT_VERSION_TEXT must give the product version"
#endif

namespace kss {

namespace {

// Each unit limit is one less than its output array (20, 46 or 61 units), so the NUL always fits;
// 40 bytes is chooseLanguage's 20-unit buffer.
constexpr size_t VERSION_UNITS = 19;
constexpr size_t IPV4_UNITS = 45;
constexpr size_t HOST_NAME_UNITS = 60;
constexpr uint32_t LANGUAGE_BYTES = 40;
constexpr size_t LANGUAGE_COMPARE_UNITS = 20;

// Copies at most `max` units and a NUL.
void copyCut(const std::u16string& text, char16_t* out, size_t max)
{
    // The caller's array must hold max + 1 units: a 50-unit address given to hostIPv4 keeps its
    // first 45 units, with the NUL at out[45].
    const size_t n = std::min(text.size(), max);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
}

// Decimal digits at `p`, saturating; 0 when there are none.
uint32_t leadingNumber(const char16_t* p)
{
    uint64_t value = 0;
    // Stops at the first non-digit, so "16.0" gives 16; value never exceeds UINT32_MAX between
    // steps, so value * 10 + 9 cannot overflow 64 bits.
    for (; *p >= u'0' && *p <= u'9'; ++p)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*p - u'0'), UINT32_MAX);
    return static_cast<uint32_t>(value);
}

const StringTableBlock* findBlock(uint32_t block, LanguageId language)
{
    for (const StringTableBlock& b : stringTableBlocks())
        if (b.block == block && b.language == language)
            return &b;
    return nullptr;
}

} // namespace

void normalizeVersionText(std::u16string_view raw, char16_t out[20])
{
    if (!out)
        return;
    size_t n = 0;
    for (char16_t c : raw) {
        if (c == 0 || n == VERSION_UNITS)
            break;
        if (c == u' ')
            continue;
        out[n++] = c == u',' ? u'.' : c;
    }
    out[n] = 0;
}

bool productVersion(char16_t out[20])
{
    if (!out)
        return false;
    // Pasting u"" before the macro makes its string literal a UTF-16 one, so the macro must expand
    // to a plain string literal.
    normalizeVersionText(u"" KSS_PRODUCT_VERSION_TEXT, out);
    return true;
}

void versionNumbers(const char16_t* text, uint32_t& major, uint32_t& minor)
{
    major = 0;
    minor = 0;
    if (!text)
        return;
    major = leadingNumber(text);
    for (const char16_t* p = text; *p; ++p) {
        if (*p == u'.') {
            minor = leadingNumber(p + 1);
            break;
        }
    }
}

bool hostIPv4(char16_t out[46])
{
    if (!out)
        return false;
    // Emptied first, so a failed platform call leaves an empty string rather than old contents.
    out[0] = 0;
    std::u16string address;
    if (!platform::hostIPv4(address))
        return false;
    copyCut(address, out, IPV4_UNITS);
    return true;
}

bool hostName(char16_t out[61])
{
    if (!out)
        return false;
    out[0] = 0;
    std::u16string name;
    if (!platform::hostName(name))
        return false;
    copyCut(name, out, HOST_NAME_UNITS);
    return true;
}

LanguageId languageFromName(std::u16string_view name)
{
    if (platform::u16nicmp(name, u"Swedish", LANGUAGE_COMPARE_UNITS) == 0 ||
        platform::u16nicmp(name, u"Svenska", LANGUAGE_COMPARE_UNITS) == 0)
        return LANG_SWEDISH;
    if (platform::u16nicmp(name, u"English", LANGUAGE_COMPARE_UNITS) == 0)
        return LANG_ENGLISH;
    return LANG_NEUTRAL;
}

// Read for every lookup, so a changed setting applies to the next text.
LanguageId chooseLanguage()
{
    char16_t name[LANGUAGE_BYTES / sizeof(char16_t)] = {};
    if (!Reg::getValue(RV_LANGUAGE, nullptr, name, LANGUAGE_BYTES))
        return LANG_NEUTRAL;
    return languageFromName(std::u16string_view(name, platform::u16len(name, std::size(name))));
}

std::optional<std::u16string_view> loadText(uint32_t id)
{
    if (id == 0)
        return std::nullopt;
    return loadText(id, chooseLanguage());
}

std::optional<std::u16string_view> loadText(uint32_t id, LanguageId language)
{
    if (id == 0)
        return std::nullopt;
    // For id 201 this is block 201 / 16 + 1 = 13 and entry 201 % 16 = 9; the entry index is always
    // below 16.
    const uint32_t block = stringBlockOf(id);
    // The neutral language lets the system choose; here it chooses English.
    const StringTableBlock* found = findBlock(block, language == LANG_NEUTRAL ? LANG_ENGLISH : language);
    // A named language without this block falls back to English; a neutral request has already
    // searched English, so it is not searched twice.
    if (!found && language != LANG_NEUTRAL)
        found = findBlock(block, LANG_ENGLISH);
    if (!found)
        return std::nullopt;
    const std::u16string_view entry = found->entries[stringEntryOf(id)];
    // An empty entry in a block that was found is no text, with no fall back to English.
    if (entry.empty())
        return std::nullopt;
    return entry;
}

bool loadTextNarrow(uint32_t id, char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = 0;
    const auto text = loadText(id);
    if (!text)
        return false;
    // Clamped to size - 1, so a size of 1 yields an empty string yet true when the text exists.
    const size_t n = std::min(text->size(), size - 1);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = static_cast<char>((*text)[i] & 0xFF);
    buffer[n] = 0;
    return true;
}

} // namespace kss
