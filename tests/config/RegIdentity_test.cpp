// A station's identity: the device key from its id, the stored pass key
// (protected, never plain in the hive), the temporary pass key, and every
// error number and text of selecting, storing and reading them.
#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Crypto.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/RegistryTesting.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kss;
using Bytes = std::vector<uint8_t>;

// Each log line begins with a timestamp of this many characters, the date, the time and two
// spaces. logLines cuts it off so expectations compare only the message; a shorter line is kept
// whole.
constexpr size_t kStampChars = 21;   // "YYYY/MM/DD HH:MM:SS  "
// Station number handed to every Reg here; it comes back as the "[7]" prefix of each logged line
// that the expectations compare.
constexpr int32_t kStation = 7;
// Symbols a temporary pass key may use: digits 2 to 9 and the upper-case letters without A, E, I,
// O and U, 29 in all. The string must stay in ascending order with no repeats, because the
// whole-alphabet test compares it with the contents of a std::set.
const std::string kAllowed = "23456789BCDFGHJKLMNPQRSTVWXYZ";

// Device id for most tests. Its 16 bytes are 0 to 15, and their hashes are the two expected
// sub-key names below.
const uint8_t kDeviceA[DEVICE_ID_BYTES] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Differs from kDeviceA in its first and last byte, so it selects another station sub-key; the
// copied-record row uses this.
const uint8_t kDeviceB[DEVICE_ID_BYTES] = {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
// SHA-256 and SHA-1 of the bytes 0 to 15.
const char16_t kKeyA256[] = u"be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991";
const char16_t kKeyA1[] = u"56178b86a57fac22899a9964185c2cc96e7da589";

// Fixture: each test logs into its own temporary environment and reads the log back through
// logLines.
class RegIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Log::setPath(platform::fromUtf8(env.path("kss.log")))); }
    // The read-only hive and the hash failures are global test switches. Resetting them here keeps
    // one test's damage from reaching the next.
    void TearDown() override
    {
        Log::setPath(u"");
        platform::testing::setRegistryReadOnly(false);
        platform::testing::setHashFailures(false, false);
    }

    std::vector<std::string> logLines()
    {
        std::vector<std::string> out;
        std::istringstream in(test::readFile(env.path("kss.log")));
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() >= kStampChars ? line.substr(kStampChars) : line);
        return out;
    }

    // The PassKey value as stored in the station's sub-key; empty when none.
    Bytes storedPassKey(const char16_t* deviceKey)
    {
        // A missing sub-key and a missing PassKey value both give an empty result, so callers
        // cannot tell the two apart.
        platform::RegKey key;
        std::u16string path = std::u16string(kStationsKeyPath) + u"\\" + deviceKey;
        if (platform::regOpenKey(platform::Hive::LocalMachine, nullptr, path, false, key))
            return {};
        // regQueryValue takes the capacity in size and returns the byte count written; the buffer
        // is cut to that count. A record is at most 512 bytes (see
        // PassKeyTooLongForTheBufferIsRefused), so 1024 is enough.
        Bytes out(1024);
        uint32_t size = static_cast<uint32_t>(out.size());
        if (platform::regQueryValue(key, u"PassKey", nullptr, out.data(), &size))
            return {};
        out.resize(size);
        return out;
    }
    // Writes raw record bytes as REG_BINARY and creates the sub-key if needed. Tests use it to
    // plant copied or truncated records behind Reg's back.
    void storePassKey(const char16_t* deviceKey, const Bytes& record)
    {
        platform::RegKey key;
        std::u16string path = std::u16string(kStationsKeyPath) + u"\\" + deviceKey;
        ASSERT_EQ(platform::regCreateKey(platform::Hive::LocalMachine, nullptr, path, key), 0u);
        ASSERT_EQ(platform::regSetValue(key, u"PassKey", platform::REG_BINARY, record.data(),
                                        static_cast<uint32_t>(record.size())),
                  0u);
    }
    // Gives getPassKey the requested capacity inside a buffer one byte larger, prefilled with '#'.
    // The text is read up to the terminator that getPassKey writes. "<false>" marks a false
    // return, so a failure is not mistaken for an empty key.
    std::string passKeyOf(Reg& reg, uint32_t capacity, uint32_t& error)
    {
        std::vector<char> buf(capacity + 1, '#');
        bool ok = reg.getPassKey(buf.data(), capacity, error);
        return ok ? std::string(buf.data()) : std::string("<false>");
    }

    test::TempEnv env;
};

// sha256Fails turns off SHA-256 in the test platform so Reg must use SHA-1. expected is the
// sub-key name the device id should map to, and aes is the expected hasAesProvider result.
struct KeyCase {
    const char* label;
    bool sha256Fails;
    const char16_t* expected;
    bool aes;
};

class RegDeviceKeyTest : public RegIdentityTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(RegDeviceKeyTest, SameDeviceIdGivesTheSameSubKey)
{
    const KeyCase& c = GetParam();
    // The first flag fails SHA-256 only; the second, for the other hash, stays off.
    platform::testing::setHashFailures(c.sha256Fails, false);
    Reg reg(kStation);
    // In the SHA-1 fallback case the AES provider is expected to be absent as well.
    EXPECT_EQ(reg.hasAesProvider(), c.aes);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    EXPECT_EQ(std::u16string(reg.deviceKey()), c.expected);
    // The whole 16-byte id went into the hash.
    EXPECT_EQ(reg.hashInputLength(), DEVICE_ID_BYTES);

    // The sub-key exists now; a second controller for the station finds it again.
    platform::RegKey key;
    EXPECT_EQ(platform::regOpenKey(platform::Hive::LocalMachine, nullptr,
                                   std::u16string(kStationsKeyPath) + u"\\" + c.expected, false, key),
              0u);
    // A controller for a different station number reaches the same sub-key. The name depends only
    // on the device id.
    Reg again(kStation + 1);
    ASSERT_TRUE(again.selectSS(kDeviceA));
    EXPECT_EQ(std::u16string(again.deviceKey()), c.expected);
    EXPECT_TRUE(logLines().empty());
}

// Each case's label becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(Hashes, RegDeviceKeyTest,
                         ::testing::Values(KeyCase{"Sha256", false, kKeyA256, true},
                                           KeyCase{"Sha1Fallback", true, kKeyA1, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegIdentityTest, WithoutAnyHashConstructionAndSelectionReportTheirErrors)
{
    // With both hashes failing, construction logs one line and selection logs a second. selectSS
    // leaves ERROR_NOT_SUPPORTED (50) as the last error.
    platform::testing::setHashFailures(true, true);
    Reg reg(kStation);
    // The last error is cleared first, so the check below sees only what selectSS set.
    platform::setLastError(0);
    EXPECT_FALSE(reg.selectSS(kDeviceA));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "[7] Reg::Reg[92] CryptAcquireContext() failed [WinErr(50) The request is not supported.]",
                  "[7] Reg::selectSS[329] CryptCreateHash() failed [WinErr(50) The request is not supported.]"}));
}

TEST_F(RegIdentityTest, SelectWithoutDeviceIdIsInvalid)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    // A null id is refused even after a good selection. It also resets hashInputLength to 0, so
    // the earlier selection's state is not kept.
    EXPECT_FALSE(reg.selectSS(nullptr));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(reg.hashInputLength(), 0u);
}

TEST_F(RegIdentityTest, NoStoredPassKeyMeansLengthZeroAndNoError)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    // No stored key is not an error. The length is 0, getPassKey answers false with error 0 and
    // empties the caller's buffer. Only a null buffer yields ERROR_INVALID_PARAMETER.
    EXPECT_EQ(reg.passKeyLength(), 0u);
    uint32_t error = 99;
    char buf[16] = "stale";
    EXPECT_FALSE(reg.getPassKey(buf, sizeof buf, error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_FALSE(reg.getPassKey(nullptr, 16, error));
    EXPECT_EQ(error, platform::ERROR_INVALID_PARAMETER);
}

// Capacity given to getPassKey, whether the call should succeed, and the error it should leave.
// Error 122 is the answer for a buffer too small.
struct CapacityCase {
    uint32_t capacity;
    bool ok;
    uint32_t error;
};

TEST_F(RegIdentityTest, TemporaryPassKeyNeedsMoreThanSixBytes)
{
    Reg reg(kStation);
    reg.makeTemporaryPassKey();
    ASSERT_TRUE(reg.isPlainPassKey());
    ASSERT_EQ(reg.passKeyLength(), 6u);
    // Six characters need a seventh byte for the terminator. Capacity 6 fails with 122 and
    // capacity 7 succeeds; capacity 0 fails the same way.
    const CapacityCase cases[] = {{0, false, 122}, {6, false, 122}, {7, true, 0}, {64, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        uint32_t error = 99;
        std::string key = passKeyOf(reg, c.capacity, error);
        EXPECT_EQ(key != "<false>", c.ok);
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(key.size(), 6u);
            EXPECT_EQ(key.find_first_not_of(kAllowed), std::string::npos) << key;
        }
    }
    // Made only while no temporary key is held.
    uint32_t error = 0;
    // makeTemporaryPassKey draws a new key only when none is held, so the second call below keeps
    // this one.
    std::string first = passKeyOf(reg, 7, error);
    reg.makeTemporaryPassKey();
    EXPECT_EQ(passKeyOf(reg, 7, error), first);
}

TEST_F(RegIdentityTest, TemporaryPassKeyHandedBackByTheStationIsHeldPlain)
{
    Reg reg(kStation);
    // Both a null text and a zero length are refused before anything is stored.
    EXPECT_FALSE(reg.setTemporaryPassKey(nullptr, 6));
    EXPECT_FALSE(reg.setTemporaryPassKey("ABCDEF", 0));
    // A key supplied by the station is held plain, exactly as given, just like a drawn one.
    ASSERT_TRUE(reg.setTemporaryPassKey("XK7PQ2", 6));
    EXPECT_TRUE(reg.isPlainPassKey());
    uint32_t error = 99;
    EXPECT_EQ(passKeyOf(reg, 7, error), "XK7PQ2");
    EXPECT_EQ(error, 0u);
    // A held temporary key is not replaced by a drawn one.
    reg.makeTemporaryPassKey();
    EXPECT_EQ(passKeyOf(reg, 7, error), "XK7PQ2");
}

TEST_F(RegIdentityTest, TemporaryPassKeysUseTheWholeAlphabetAndNothingElse)
{
    std::set<char> seen;
    // 2000 keys of 6 symbols give 12000 draws over 29 symbols, about 414 each if drawn evenly.
    // Every symbol should therefore show up.
    for (int i = 0; i < 2000; ++i) {
        Reg reg(kStation);
        reg.makeTemporaryPassKey();
        uint32_t error = 0;
        std::string key = passKeyOf(reg, 7, error);
        ASSERT_EQ(key.size(), 6u);
        ASSERT_EQ(key.find_first_not_of(kAllowed), std::string::npos) << key;
        seen.insert(key.begin(), key.end());
    }
    // std::set iterates in ascending order, so equality with kAllowed means each symbol was seen
    // and no other.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), kAllowed);
}

TEST_F(RegIdentityTest, PassKeyIsStoredProtectedAndReadBack)
{
    // The text is distinctive so that the search below can show it never appears plainly in the
    // stored record.
    const std::string secret = "Kx9-secret-42";
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    reg.makeTemporaryPassKey();
    uint32_t error = 99;
    // Storing replaces the held temporary key; afterwards isPlainPassKey is false.
    ASSERT_TRUE(reg.setPassKey(secret.c_str(), error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(reg.isPlainPassKey());

    Bytes stored = storedPassKey(kKeyA256);
    // Record layout as measured here: a 4-byte "KSP1" tag, 12 bytes, the text with its terminator,
    // then 16 bytes. For this 13-character secret that is 4 + 12 + 14 + 16 = 46.
    ASSERT_EQ(stored.size(), 4 + 12 + secret.size() + 1 + 16);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "KSP1");
    EXPECT_EQ(std::search(stored.begin(), stored.end(), secret.begin(), secret.end()), stored.end());
    // passKeyLength reports the stored record's size, not the length of the text.
    EXPECT_EQ(reg.passKeyLength(), stored.size());
    EXPECT_EQ(passKeyOf(reg, 64, error), secret);

    // A new controller for the station loads it.
    Reg again(kStation);
    ASSERT_TRUE(again.selectSS(kDeviceA));
    EXPECT_EQ(again.passKeyLength(), stored.size());
    EXPECT_FALSE(again.isPlainPassKey());
    EXPECT_EQ(passKeyOf(again, 64, error), secret);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(logLines().empty());
}

TEST_F(RegIdentityTest, ProtectedPassKeyNeedsRoomForItsTerminatorAndOneMore)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    uint32_t error = 0;
    ASSERT_TRUE(reg.setPassKey("abcdef", error));
    // A protected six-character key needs capacity 8: the terminator and one byte more. Capacity 7
    // still fails with 122.
    const CapacityCase cases[] = {{0, false, 122}, {7, false, 122}, {8, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::string key = passKeyOf(reg, c.capacity, error);
        EXPECT_EQ(key, c.ok ? "abcdef" : "<false>");
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(RegIdentityTest, SamePassKeyAgainWritesNothing)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    uint32_t error = 0;
    ASSERT_TRUE(reg.setPassKey("first", error));
    Bytes stored = storedPassKey(kKeyA256);
    // Setting the same text again leaves the record byte for byte as it was. A different text
    // changes it.
    ASSERT_TRUE(reg.setPassKey("first", error));
    EXPECT_EQ(storedPassKey(kKeyA256), stored);
    ASSERT_TRUE(reg.setPassKey("second", error));
    EXPECT_NE(storedPassKey(kKeyA256), stored);
    EXPECT_EQ(passKeyOf(reg, 64, error), "second");
}

// A stored key that cannot be opened any more is said once, naming the
// machine secret, and taken as absent (false with no error): the station
// then registers again and its new key is stored and read back.
TEST_F(RegIdentityTest, RecordThatCannotBeOpenedIsLoggedOnceAndTakenAsAbsent)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    uint32_t error = 0;
    ASSERT_TRUE(reg.setPassKey("moved", error));
    // The good record is kept so each row can plant it, or a damaged copy, again.
    const Bytes record = storedPassKey(kKeyA256);
    const std::string secretFile = env.path("machine.key");
    const std::string secretBytes = test::readFile(secretFile);
    // The machine secret file written by the first store holds 32 bytes; each row restores these
    // exact bytes.
    ASSERT_EQ(secretBytes.size(), 32u);

    // damage prepares one broken state and device is the id selected afterwards. secret is the
    // path the log line must name, and storable says whether setPassKey must work afterwards.
    struct Row {
        const char* name;
        std::function<void()> damage;
        const uint8_t* device;
        std::string secret;   // the secret file named in the line
        bool storable;        // a new key can be stored afterwards
    };
    const std::string another = env.path("another-machine.key");
    const Row rows[] = {
        // Copied to another station's sub-key: the device id no longer matches.
        {"other station", [&] { Reg b(kStation); ASSERT_TRUE(b.selectSS(kDeviceB)); storePassKey(b.deviceKey(), record); },
         kDeviceB, secretFile, true},
        {"damaged record", [&] { storePassKey(kKeyA256, Bytes(record.begin(), record.begin() + 20)); }, kDeviceA,
         secretFile, true},
        {"secret replaced", [&] {
             storePassKey(kKeyA256, record);
             std::ofstream f(secretFile, std::ios::binary | std::ios::trunc);
             f << std::string(32, 'R');
         },
         kDeviceA, secretFile, true},
        {"secret deleted", [&] { storePassKey(kKeyA256, record); std::filesystem::remove(secretFile); }, kDeviceA,
         secretFile, true},
        {"secret damaged", [&] {
             storePassKey(kKeyA256, record);
             std::ofstream f(secretFile, std::ios::binary | std::ios::trunc);
             f << "short";
         },
         kDeviceA, secretFile, false},
        // Another machine: another machine secret.
        {"another machine", [&] {
             storePassKey(kKeyA256, record);
             std::filesystem::remove(secretFile);
             setenv("KSS_MACHINE_KEY", another.c_str(), 1);
         },
         kDeviceA, another, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the secret the record was made with.
        setenv("KSS_MACHINE_KEY", secretFile.c_str(), 1);
        {
            std::ofstream f(secretFile, std::ios::binary | std::ios::trunc);
            f << secretBytes;
        }
        std::filesystem::remove(env.path("kss.log"));
        row.damage();

        // A new controller, so the record is read from the hive after the damage.
        Reg opened(kStation);
        ASSERT_TRUE(opened.selectSS(row.device));
        error = 99;
        // An unopenable record is reported as absent, false with error 0, and its length becomes
        // 0. The second read logs nothing more.
        EXPECT_EQ(passKeyOf(opened, 64, error), "<false>");
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(opened.passKeyLength(), 0u);
        EXPECT_EQ(passKeyOf(opened, 64, error), "<false>");   // said once
        const auto lines = logLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[7] Reg::getPassKey: the stored pass key cannot be opened with the machine secret '" +
                                row.secret + "'"),
                  std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find("the station registers again"), std::string::npos) << lines[0];

        if (row.storable) {
            ASSERT_TRUE(opened.setPassKey("renewed", error));
            EXPECT_EQ(passKeyOf(opened, 64, error), "renewed");
        }
    }
}

TEST_F(RegIdentityTest, SetPassKeyDoesNotCreateSyncStations)
{
    Reg reg(kStation);
    uint32_t error = 0;
    // Before any selection there is no station sub-key. setPassKey fails with ERROR_FILE_NOT_FOUND
    // and does not create the stations key either; after selectSS the same call succeeds.
    EXPECT_FALSE(reg.setPassKey("early", error));
    EXPECT_EQ(error, platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(logLines(), std::vector<std::string>{"[7] Reg::setPassKey[416] Unable to open controller registry for "
                                                   "write [WinErr(2) The system cannot find the file specified.]"});
    platform::RegKey key;
    EXPECT_EQ(platform::regOpenKey(platform::Hive::LocalMachine, nullptr, kStationsKeyPath, false, key),
              platform::ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(reg.selectSS(kDeviceA));
    EXPECT_TRUE(reg.setPassKey("early", error));
}

TEST_F(RegIdentityTest, UnwritableHiveFailsSelectionAndStorage)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    reg.makeTemporaryPassKey();
    uint32_t error = 0;
    std::string temporary = passKeyOf(reg, 7, error);
    // From here every write to the hive is refused with access denied.
    platform::testing::setRegistryReadOnly(true);

    EXPECT_FALSE(reg.setPassKey("blocked", error));
    EXPECT_EQ(error, platform::ERROR_ACCESS_DENIED);
    // The temporary key is still held, as it was.
    EXPECT_TRUE(reg.isPlainPassKey());
    EXPECT_EQ(passKeyOf(reg, 7, error), temporary);

    // Selecting a device with a new controller fails too, since selectSS must open the station
    // sub-key for writing.
    Reg again(kStation);
    EXPECT_FALSE(again.selectSS(kDeviceA));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "[7] Reg::setPassKey[416] Unable to open controller registry for write [WinErr(5) Access is denied.]",
                  "[7] Unable to open controller registry [WinErr(5) Access is denied.]"}));
}

TEST_F(RegIdentityTest, PassKeyTooLongForTheBufferIsRefused)
{
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    uint32_t error = 99;
    // 479 characters and the terminator make a record of exactly 512 bytes.
    EXPECT_TRUE(reg.setPassKey(std::string(479, 'k').c_str(), error));
    EXPECT_FALSE(reg.setPassKey(std::string(480, 'k').c_str(), error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "[7] Reg::setPassKey[411] Encrypted pass key buffer cEncPassKey must be greater than 513"});
    EXPECT_EQ(passKeyOf(reg, 600, error), std::string(479, 'k'));
}

TEST_F(RegIdentityTest, BrokenMachineSecretFailsEncryption)
{
    {
        // A secret file of 5 bytes is written before any store. setPassKey then fails with
        // ERROR_INVALID_DATA, leaves the file as it was and stores nothing.
        std::ofstream f(env.path("machine.key"), std::ios::binary);
        f << "short";
    }
    Reg reg(kStation);
    ASSERT_TRUE(reg.selectSS(kDeviceA));
    uint32_t error = 0;
    EXPECT_FALSE(reg.setPassKey("pk", error));
    EXPECT_EQ(error, platform::ERROR_INVALID_DATA);
    EXPECT_EQ(logLines(), std::vector<std::string>{
                              "[7] Reg::setPassKey[406] Unable to encrypt pass key [WinErr(13) The data is invalid.]"});
    EXPECT_EQ(test::readFile(env.path("machine.key")), "short");
    EXPECT_TRUE(storedPassKey(kKeyA256).empty());
}

} // namespace
