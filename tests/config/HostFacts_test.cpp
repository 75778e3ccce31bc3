// Host facts: version text, host address and name, the text tables in both
// languages with their block layout, the Language choice and narrow lookup.
#include "config/HostFacts.h"

#include "config/Reg.h"
#include "platform/Host.h"
#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

using namespace kss;
using namespace std::string_view_literals;

namespace {

// Encodes each UTF-16 unit by itself in one to three bytes so that failures print readable text,
// e.g. U+00E4 gives C3 A4. An array argument becomes a view that ends at its first NUL.
std::string utf8(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// ---- version ----

struct VersionCase {
    const char* name;
    std::u16string_view raw;
    std::u16string_view normalized;
    uint32_t major, minor;   // of the normalized text
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Version : public ::testing::TestWithParam<VersionCase> {};

TEST_P(Version, NormalizedAndNumbered)
{
    const VersionCase& c = GetParam();
    char16_t out[20];
    // The 0x55 filler makes a missing terminator show up as extra units in the comparison.
    std::memset(out, 0x55, sizeof out);
    normalizeVersionText(c.raw, out);
    EXPECT_EQ(utf8(out), utf8(c.normalized));

    // Starting at 77 shows that both numbers get set even when there is no number, e.g. "" gives 0
    // and 0.
    uint32_t major = 77, minor = 77;
    versionNumbers(out, major, minor);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Version,
    ::testing::Values(VersionCase{"Dotted", u"2.16.0.0", u"2.16.0.0", 2, 16},
                      VersionCase{"CommasAndSpaces", u"2, 16, 0, 0", u"2.16.0.0", 2, 16},
                      VersionCase{"SpacesAnywhere", u" 3 ,4 ", u"3.4", 3, 4},
                      VersionCase{"Empty", u"", u"", 0, 0},
                      VersionCase{"NoDot", u"10", u"10", 10, 0},
                      VersionCase{"NothingAtTheStart", u".5", u".5", 0, 5},
                      VersionCase{"LettersAfterTheDot", u"4.x1", u"4.x1", 4, 0},
                      VersionCase{"EndsAtNul", u"1.2\0.9"sv, u"1.2", 1, 2},
                      // At most 19 units are written.
                      VersionCase{"Longest", u"1,2,3,4,5,6,7,8,9,10,11", u"1.2.3.4.5.6.7.8.9.1", 1, 2},
                      VersionCase{"HugeNumberSaturates", u"99999999999.1", u"99999999999.1", UINT32_MAX, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProductVersion, TheBuildsVersion)
{
    char16_t out[20];
    std::memset(out, 0x55, sizeof out);
    ASSERT_TRUE(productVersion(out));
    EXPECT_EQ(utf8(out), "2.16.0.0");
    uint32_t major = 0, minor = 0;
    versionNumbers(out, major, minor);
    EXPECT_EQ(major, 2u);
    EXPECT_EQ(minor, 16u);

    // A null text gives 0 and 0, and a null buffer makes productVersion answer false.
    versionNumbers(nullptr, major, minor);
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(minor, 0u);
    EXPECT_FALSE(productVersion(nullptr));
}

// ---- host address and name ----

std::string gFakeName;
// Answers gethostname while the ScopedSyscall below is in place: copies at most len bytes of
// gFakeName and reports success.
int fakeGethostname(char* name, size_t len)
{
    std::strncpy(name, gFakeName.c_str(), len);
    return 0;
}

TEST(HostName, SystemNameCutAtSixtyUnits)
{
    test::TempEnv env;
    std::u16string expected;
    ASSERT_TRUE(platform::hostName(expected));
    // 61 units hold 60 plus the terminator. The expected value is the system's own name cut to 60.
    char16_t out[61];
    std::memset(out, 0x55, sizeof out);
    ASSERT_TRUE(hostName(out));
    EXPECT_EQ(utf8(out), utf8(expected.substr(0, 60)));

    gFakeName = std::string(64, 'n');   // the longest name the system allows
    platform::ScopedSyscall<&platform::Syscalls::gethostname> fake(&fakeGethostname);
    ASSERT_TRUE(hostName(out));
    EXPECT_EQ(utf8(out), std::string(60, 'n'));
}

TEST(HostName, FailureLeavesItEmpty)
{
    test::TempEnv env;
    // The first gethostname call fails with EFAULT. The buffer must come back empty, not still
    // "stale".
    platform::FailNth<&platform::Syscalls::gethostname> fail(1, EFAULT);
    char16_t out[61] = u"stale";
    EXPECT_FALSE(hostName(out));
    EXPECT_EQ(out[0], 0);
}

TEST(HostIPv4, SameAsTheLayersOrEmpty)
{
    test::TempEnv env;
    std::u16string expected;
    // The result has to match the platform layer whether or not this machine has an IPv4 address.
    const bool has = platform::hostIPv4(expected);
    char16_t out[46] = u"stale";
    EXPECT_EQ(hostIPv4(out), has);
    EXPECT_EQ(utf8(out), has ? utf8(expected) : "");

    // A getifaddrs failure with ENOMEM gives false and an empty buffer.
    platform::FailNth<&platform::Syscalls::getifaddrs> fail(1, ENOMEM);
    std::memcpy(out, u"stale", sizeof u"stale");
    EXPECT_FALSE(hostIPv4(out));
    EXPECT_EQ(out[0], 0);
}

// ---- text tables ----

TEST(TextTable, EveryIdInBothLanguages)
{
    // Ids 201 to 233 exist in every language, neutral included. 192 and 239 sit in the same blocks
    // but are empty, and 240 would start block 16.
    for (LanguageId language : {LANG_ENGLISH, LANG_SWEDISH, LANG_NEUTRAL}) {
        for (uint32_t id = 201; id <= 233; ++id) {
            SCOPED_TRACE(testing::Message() << "language " << language << ", id " << id);
            auto text = loadText(id, language);
            ASSERT_TRUE(text.has_value());
            EXPECT_FALSE(text->empty());
        }
        for (uint32_t id : {0u, 1u, 192u, 200u, 234u, 239u, 240u, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "language " << language << ", id " << id);
            EXPECT_FALSE(loadText(id, language).has_value());
        }
    }
}

struct TextCase {
    uint32_t id;
    LanguageId language;
    std::u16string_view text;
};

TEST(TextTable, ExactTexts)
{
    // Texts are kept unit for unit, with their line breaks, ellipsis characters and the trailing
    // dot that tells 233 from 232.
    for (const TextCase& c : {
             TextCase{201, LANG_ENGLISH, u"Initializing..."},
             TextCase{202, LANG_ENGLISH, u"Fault: try\nagain please"},
             TextCase{202, LANG_SWEDISH, u"Fel: f\u00f6rs\u00f6k igen, tack."},
             TextCase{204, LANG_SWEDISH, u"Avslutar\u2026"},
             TextCase{205, LANG_SWEDISH, u"\u00c5terst\u00e4ller..."},
             TextCase{213, LANG_ENGLISH, u"Pass Key:"},
             TextCase{220, LANG_SWEDISH,
                      u"Webbservern svarar inte som v\u00e4ntat, v\u00e4nligen kontrollera felloggen och kontakta "
                      u"supporten.."},
             TextCase{224, LANG_SWEDISH, u"Upptagen, kontroll av USB-enhet och registrering\u2026"},
             TextCase{231, LANG_ENGLISH, u"Posted\n%i msgs..."},
             TextCase{231, LANG_SWEDISH, u"Skickar\n%i paket"},
             TextCase{232, LANG_ENGLISH, u"Disconnected"},
             TextCase{233, LANG_ENGLISH, u"Disconnected."},
             TextCase{233, LANG_SWEDISH, u"Osammanh\u00e4ngande"},
             // The neutral language falls back to English.
             TextCase{203, LANG_NEUTRAL, u"Ready."},
         }) {
        SCOPED_TRACE(testing::Message() << "language " << c.language << ", id " << c.id);
        auto text = loadText(c.id, c.language);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(utf8(*text), utf8(c.text));
    }
}

TEST(TextTable, BlocksOfSixteenAsTheResourceKeepsThem)
{
    // The block is id / 16 + 1 and the entry is id % 16: 232 gives 14 + 1 = 15 and entry 8, and
    // 201 gives 13 and entry 9.
    EXPECT_EQ(stringBlockOf(232), 15u);
    EXPECT_EQ(stringEntryOf(232), 8u);
    EXPECT_EQ(stringBlockOf(201), 13u);
    EXPECT_EQ(stringEntryOf(201), 9u);

    std::set<std::pair<LanguageId, uint32_t>> seen;
    for (const StringTableBlock& block : stringTableBlocks()) {
        SCOPED_TRACE(testing::Message() << "language " << block.language << ", block " << block.block);
        EXPECT_TRUE(seen.insert({block.language, block.block}).second) << "block given twice";
        for (uint32_t entry = 0; entry < STRING_BLOCK_ENTRIES; ++entry) {
            // The inverse of the above: block 15, entry 8 gives 14 * 16 + 8 = 232.
            const uint32_t id = (block.block - 1) * STRING_BLOCK_ENTRIES + entry;
            EXPECT_EQ(!block.entries[entry].empty(), id >= 201 && id <= 233) << "id " << id;
        }
        if (block.block == 15) {
            EXPECT_EQ(utf8(block.entries[8]), block.language == LANG_ENGLISH ? "Disconnected" : "Osammanh\xC3\xA4ngande");
        }
    }
    // Ids 201 to 233 span blocks 13, 14 and 15 in each of two languages, which makes 6. The
    // neutral language has no blocks of its own.
    EXPECT_EQ(seen.size(), 6u);   // blocks 13-15 in two languages
}

// ---- Language choice and narrow lookup ----

class Language : public ::testing::Test {
protected:
    void setLanguage(std::u16string_view name)
    {
        std::u16string value(name);
        // Writes the language value into the hive that TempEnv placed in this test's folder.
        ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, value.c_str(), 0));
    }

    test::TempEnv env_;
};

TEST_F(Language, NamesIgnoringCase)
{
    struct Row {
        std::u16string_view name;
        LanguageId language;
    };
    // Case is ignored, and both "Svenska" and "Swedish" mean Swedish. Near names, a trailing
    // space, the empty name and other languages give neutral. The name lookup and the stored
    // choice agree on each row.
    for (Row r : {Row{u"Svenska", LANG_SWEDISH}, Row{u"SVENSKA", LANG_SWEDISH}, Row{u"sVeNsKa", LANG_SWEDISH},
                  Row{u"swedish", LANG_SWEDISH}, Row{u"Swedish", LANG_SWEDISH}, Row{u"English", LANG_ENGLISH},
                  Row{u"ENGLISH", LANG_ENGLISH}, Row{u"Deutsch", LANG_NEUTRAL}, Row{u"", LANG_NEUTRAL},
                  Row{u"Svensk", LANG_NEUTRAL}, Row{u"Svenska ", LANG_NEUTRAL}, Row{u"\u00c5", LANG_NEUTRAL}}) {
        SCOPED_TRACE(utf8(r.name));
        EXPECT_EQ(languageFromName(r.name), r.language);
        setLanguage(r.name);
        EXPECT_EQ(chooseLanguage(), r.language);
    }
}

TEST_F(Language, MissingOrTooLongValueIsNeutral)
{
    // A new hive has no language value, so the choice is neutral, and neutral texts come in
    // English.
    EXPECT_EQ(chooseLanguage(), LANG_NEUTRAL);
    char text[40];
    EXPECT_TRUE(loadTextNarrow(TXT_READY, text, sizeof text));
    EXPECT_STREQ(text, "Ready.");

    // The value is read into 40 bytes: a value of 40 bytes counts, a longer
    // one is not read at all.
    const char16_t fits[20] = u"Svenska";
    ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, fits, sizeof fits));
    EXPECT_EQ(chooseLanguage(), LANG_SWEDISH);
    const char16_t tooLong[21] = u"Svenska";
    ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, tooLong, sizeof tooLong));
    EXPECT_EQ(chooseLanguage(), LANG_NEUTRAL);
    EXPECT_TRUE(loadTextNarrow(TXT_READY, text, sizeof text));
    EXPECT_STREQ(text, "Ready.");
}

TEST_F(Language, ChangeAppliesToTheNextText)
{
    char text[64];
    setLanguage(u"Svenska");
    ASSERT_TRUE(loadTextNarrow(TXT_READY, text, sizeof text));
    EXPECT_STREQ(text, "Redo.");
    setLanguage(u"English");
    ASSERT_TRUE(loadTextNarrow(TXT_READY, text, sizeof text));
    EXPECT_STREQ(text, "Ready.");
    setLanguage(u"Deutsch");
    // Deutsch counts as neutral, so loadText without a language follows the stored choice and
    // falls back to English.
    EXPECT_EQ(utf8(loadText(TXT_READY).value()), "Ready.");
}

TEST_F(Language, NarrowLookupTakesTheLowByte)
{
    setLanguage(u"Svenska");
    char text[64];
    ASSERT_TRUE(loadTextNarrow(TXT_EXITING, text, sizeof text));
    // "Avslutar" plus the ellipsis is 9 units, so the narrow text has 9 bytes with 0x26 last.
    EXPECT_EQ(std::strlen(text), 9u);
    EXPECT_EQ(static_cast<uint8_t>(text[8]), 0x26);   // the low byte of U+2026
    ASSERT_TRUE(loadTextNarrow(TXT_RESETTING, text, sizeof text));
    // Units below 0x100 keep their value: Å gives 0xC5 and ä gives 0xE4.
    EXPECT_STREQ(text, "\xC5terst\xE4ller...");
}

TEST_F(Language, NarrowLookupCutsAtSizeLessOne)
{
    struct Row {
        size_t size;
        const char* text;
    };
    // At most size - 1 characters and a NUL are written. Size 1 gives "", and 24 holds the whole
    // 23-character text.
    for (Row r : {Row{1, ""}, Row{2, "F"}, Row{6, "Fault"}, Row{23, "Fault: try\nagain pleas"},
                  Row{24, "Fault: try\nagain please"}, Row{64, "Fault: try\nagain please"}}) {
        SCOPED_TRACE(r.size);
        char text[80];
        std::memset(text, 'x', sizeof text);
        ASSERT_TRUE(loadTextNarrow(TXT_FAULT_TRY_AGAIN, text, r.size));
        EXPECT_STREQ(text, r.text);
        // text[r.size] is the first byte past the given size, and it must still be 'x'.
        EXPECT_EQ(text[r.size], 'x');   // nothing written past the buffer
    }
}

TEST_F(Language, UnknownIdLeavesTheBufferEmpty)
{
    for (uint32_t id : {0u, 200u, 234u}) {
        SCOPED_TRACE(id);
        // An unknown id answers false and leaves an empty string.
        char text[16] = "stale";
        EXPECT_FALSE(loadTextNarrow(id, text, sizeof text));
        EXPECT_EQ(text[0], 0);
        EXPECT_FALSE(loadText(id).has_value());
    }
    char untouched = 'x';
    // Size 0 answers false and writes nothing, not even a terminator. A null buffer answers false.
    EXPECT_FALSE(loadTextNarrow(TXT_READY, &untouched, 0));
    EXPECT_EQ(untouched, 'x');
    EXPECT_FALSE(loadTextNarrow(TXT_READY, nullptr, 8));
}

} // namespace
