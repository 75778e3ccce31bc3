// UTF-16 text helpers.
#include "platform/Text.h"

#include <cstdint>

namespace platform {

// Keeps only the low 8 bits of each UTF-16 unit, one byte per unit, with no multi-byte encoding.
// For example, u"Ab" gives "Ab", and U+0141 gives the single byte 0x41; toUtf8 is the path that
// keeps every character.
std::string narrow(std::u16string_view text)
{
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(text[i] & 0xFF);
    return out;
}

// Each byte is read as unsigned so 0xE9 becomes U+00E9 rather than a sign-extended unit. UTF-8
// sequences are not decoded: a two-byte character gives two units.
std::u16string widen(std::string_view text)
{
    std::u16string out(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    return out;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    // Each unit yields at least one byte, so this reserve covers ASCII text exactly; longer output
    // grows as needed.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // A high surrogate followed by a low one joins into one code point. For example, D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last branch writes as F0 9F 98
        // 80.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;   // lone surrogate
        }
        // The shortest form is chosen by value: below 0x80 takes one byte, below 0x800 two, below
        // 0x10000 three, else four. A replaced lone surrogate, U+FFFD, takes the three-byte branch
        // as EF BF BD.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string fromUtf8(std::string_view text)
{
    std::u16string out;
    // There are never more units than bytes: a one-to-three-byte sequence gives one unit, a
    // four-byte one gives two, and each rejected byte gives one. So this reserve covers the whole
    // result.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        uint32_t c;
        size_t extra;
        // The lead byte fixes how many continuation bytes follow and keeps its payload bits. A
        // byte fitting no lead pattern, such as a stray 0x80-0xBF or 0xF8-0xFF, becomes U+FFFD,
        // and only that byte is consumed.
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { out.push_back(0xFFFD); ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            // A sequence cut short by the end of the text, or broken by a byte not of the form
            // 10xxxxxx, is marked bad here; nothing past the lead has been consumed yet.
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        // Overlong forms, encoded surrogates and values past U+10FFFF are
        // not UTF-8; each of their bytes becomes one replacement character.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (c < kLeast[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF))
            ok = false;
        // On rejection only the lead byte is consumed, so decoding resumes at the next byte. For
        // example, C0 80 gives c = 0 < 0x80, and the 0x80 then fails as a lead, yielding two
        // U+FFFD.
        if (!ok) { out.push_back(0xFFFD); ++i; continue; }
        i += extra + 1;
        // Values past U+FFFF become a surrogate pair. For example, 0x1F600 - 0x10000 = 0xF600, so
        // the high unit is D800 + 0x3D = D83D and the low unit is DC00 + 0x200 = DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

size_t u16len(const char16_t* text, size_t max)
{
    // A null pointer counts as empty. Otherwise the units are counted up to the first 0, but never
    // past `max`, so text with no terminator within `max` yields `max`.
    if (!text)
        return 0;
    size_t n = 0;
    while (n < max && text[n] != 0)
        ++n;
    return n;
}

int u16nicmp(std::u16string_view a, std::u16string_view b, size_t n)
{
    // Folds only ASCII A-Z; any other unit compares by its raw value.
    auto lower = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
    for (size_t i = 0; i < n; ++i) {
        // Positions past the end of either view read as 0, as if terminated. So "ab" against "abc"
        // with n = 3 compares 0 with 'c' and answers -1.
        char16_t ca = i < a.size() ? lower(a[i]) : 0;
        char16_t cb = i < b.size() ? lower(b[i]) : 0;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both are 0 here, since ca equals cb, so the two texts end together within n and compare
        // equal.
        if (ca == 0)
            return 0;
    }
    return 0;
}

std::string commandLineText(int argc, const char* const* argv)
{
    std::string text;
    // argv[0] is skipped, and the remaining arguments are joined with single spaces.
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text.push_back(' ');
        const std::string_view arg = argv[i] ? argv[i] : "";
        // Only an argument with a space and no double quote gets quotes; one that already holds a
        // quote is passed through unchanged.
        if (arg.find(' ') == std::string_view::npos || arg.find('"') != std::string_view::npos) {
            text.append(arg);
            continue;
        }
        // "--log=a b", "/log=a b": the switch stays bare, its value is quoted.
        size_t valueAt = 0;
        size_t word = 0;
        // Up to two leading '-' or '/' characters mark a switch: "--log" gives word = 2, and
        // "/log" gives 1.
        while (word < arg.size() && word < 2 && (arg[word] == '-' || arg[word] == '/'))
            ++word;
        if (word > 0) {
            const size_t equals = arg.find('=', word);
            // The name between the switch marks and the first '=' must be non-empty and all ASCII
            // letters. So "--log=a b" becomes --log="a b", while "-x y" (no '=') and "--a1=b c" (a
            // digit) are quoted whole.
            bool isWord = equals != std::string_view::npos && equals > word;
            for (size_t k = word; isWord && k < equals; ++k) {
                const char c = arg[k];
                isWord = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            }
            if (isWord)
                valueAt = equals + 1;
        }
        text.append(arg.substr(0, valueAt));
        text.push_back('"');
        text.append(arg.substr(valueAt));
        text.push_back('"');
    }
    return text;
}

} // namespace platform
