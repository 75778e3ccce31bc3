// CryptoAPI and DPAPI on Windows: known digests, random bytes, and pass
// keys protected in machine scope that only the same entropy opens.
#include "platform/Crypto.h"
#include "platform/WinError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace platform;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0xBA becomes "ba" and n
// bytes give 2n characters.
std::string hex(const uint8_t* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Views the string's bytes without copying, so the span is only good while the string lives; a
// temporary built from a literal lives until the end of the full expression, which covers the call
// it is passed to.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Win32Crypto, DigestsMatchKnownVectors)
{
    // The SHA-256 digest of "abc" and the SHA-1 digest of the empty input are fixed published
    // values, so any change in the hashing shows up as a text mismatch.
    uint8_t d256[SHA256_BYTES];
    uint8_t d1[SHA1_BYTES];
    ASSERT_TRUE(sha256(bytesOf("abc"), d256));
    EXPECT_EQ(hex(d256, sizeof d256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The empty string gives a span of size zero, so hashing must work on no input at all.
    ASSERT_TRUE(sha1(bytesOf(""), d1));
    EXPECT_EQ(hex(d1, sizeof d1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Win32Crypto, RandomBytesDifferEachCall)
{
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    // Two 32-byte draws are equal only by a negligible chance, so a match means the source
    // repeated itself.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Win32Dpapi, RoundTripsAndHidesThePlainText)
{
    const std::string key = "0123456789abcdef-pass-key";
    const std::string deviceId = "device-id-16byte";
    std::vector<uint8_t> record;
    // The key is protected with its trailing NUL, so the round trip must return 26 bytes: 25
    // characters and the 0.
    ASSERT_TRUE(protectData(bytesOf(key + '\0'), bytesOf(deviceId), record));
    // Finding no copy of the key's bytes in the record shows the record is not the plain text
    // stored as it is.
    EXPECT_EQ(std::search(record.begin(), record.end(), key.begin(), key.end()), record.end());
    std::vector<uint8_t> plain;
    ASSERT_TRUE(unprotectData(record, bytesOf(deviceId), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), key + '\0');
}

TEST(Win32Dpapi, OtherEntropyOrDamageFailsWithBadData)
{
    std::vector<uint8_t> record;
    ASSERT_TRUE(protectData(bytesOf("secret"), bytesOf("station-one"), record));
    std::vector<uint8_t> damaged = record;
    // Flips one bit of the middle byte, so the record keeps its length but no longer checks out.
    damaged[damaged.size() / 2] ^= 0x40;
    struct Row {
        const char* name;
        std::vector<uint8_t> record;
        std::string entropy;
    } rows[] = {
        {"other station", record, "station-two"},
        {"no entropy", record, ""},
        {"damaged", damaged, "station-one"},
        {"cut short", std::vector<uint8_t>(record.begin(), record.begin() + 10), "station-one"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts the output non-empty, so the check below shows that a failed unprotect clears it.
        std::vector<uint8_t> plain{1, 2, 3};
        EXPECT_FALSE(unprotectData(row.record, bytesOf(row.entropy), plain));
        EXPECT_EQ(getLastError(), NTE_BAD_DATA);
        EXPECT_TRUE(plain.empty());
    }
}

} // namespace
