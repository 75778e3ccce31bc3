// Hashes against known vectors; protected records: layout, round trips,
// every kind of damage, other secret or entropy; the machine secret file:
// made once 0600, agreed on by racing callers, never silently replaced.
#include "platform/Crypto.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

// A record is a 4-byte magic, a 12-byte nonce, the ciphertext with the same length as the plain
// text, and a 16-byte tag.
constexpr size_t kOverhead = 4 + 12 + 16;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Lowercase hex, two digits per byte, high nibble first.
std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> dirEntries(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct DigestCase {
    Bytes input;
    const char* sha256;
    const char* sha1;
};

TEST(CryptoDigest, KnownVectors)
{
    // The third input is the 16 bytes 0 through 15.
    Bytes deviceId(16);
    for (size_t i = 0; i < 16; ++i)
        deviceId[i] = static_cast<uint8_t>(i);
    const DigestCase cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {deviceId, "be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991",
         "56178b86a57fac22899a9964185c2cc96e7da589"},
    };
    for (const auto& c : cases) {
        uint8_t out256[SHA256_BYTES], out1[SHA1_BYTES];
        ASSERT_TRUE(sha256(c.input, out256));
        ASSERT_TRUE(sha1(c.input, out1));
        EXPECT_EQ(hex(out256, sizeof out256), c.sha256);
        EXPECT_EQ(hex(out1, sizeof out1), c.sha1);
    }
}

// Two draws must differ. A null buffer is accepted only with length zero; with a nonzero length
// the call fails with ERROR_INVALID_PARAMETER.
TEST(CryptoRandom, FillsAndRefusesNoBuffer)
{
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(randomBytes(a, sizeof a));
    ASSERT_TRUE(randomBytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(randomBytes(nullptr, 0));
    // Cleared first, so the check sees the error set by this call and not one left from earlier.
    setLastError(0);
    EXPECT_FALSE(randomBytes(nullptr, 4));
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CryptoZero, OverwritesEveryByte)
{
    uint8_t buf[17];
    std::memset(buf, 0xA5, sizeof buf);
    secureZero(buf, sizeof buf);
    EXPECT_EQ(Bytes(buf, buf + sizeof buf), Bytes(sizeof buf, 0));
    // Null with length zero must simply return.
    secureZero(nullptr, 0);
}

class ProtectTest : public ::testing::Test {
protected:
    Bytes protect(const Bytes& plain, const Bytes& entropy)
    {
        Bytes out;
        EXPECT_TRUE(protectData(plain, entropy, out)) << "last error " << getLastError();
        return out;
    }
    // Unprotecting must fail with NTE_BAD_DATA and hand out nothing.
    void expectBadData(const Bytes& record, const Bytes& entropy)
    {
        // Pre-filled, so the check proves that a failure empties the output.
        Bytes out{1, 2, 3};
        setLastError(0);
        EXPECT_FALSE(unprotectData(record, entropy, out));
        EXPECT_EQ(getLastError(), NTE_BAD_DATA);
        EXPECT_TRUE(out.empty());
    }
    void writeFile(const std::string& path, const Bytes& data)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }

    kss::test::TempEnv env;
    const Bytes deviceId = bytesOf("0123456789ABCDEF");
};

// Each record is 32 bytes larger than its plain text, for example 480 bytes become 512. It must
// open only with the same entropy, including empty entropy.
TEST_F(ProtectTest, RoundTripsEverySizeWithAndWithoutEntropy)
{
    for (size_t size : {0u, 1u, 7u, 480u, 4096u}) {
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        for (const Bytes& entropy : {Bytes{}, deviceId}) {
            Bytes record = protect(plain, entropy);
            ASSERT_EQ(record.size(), kOverhead + size);
            EXPECT_EQ(Bytes(record.begin(), record.begin() + 4), bytesOf("KSP1"));
            Bytes back;
            ASSERT_TRUE(unprotectData(record, entropy, back));
            EXPECT_EQ(back, plain);
            // A fresh nonce every time.
            EXPECT_NE(protect(plain, entropy), record);
        }
    }
}

TEST_F(ProtectTest, PlainTextDoesNotShowInTheRecord)
{
    Bytes plain = bytesOf("a rather recognisable pass key");
    Bytes record = protect(plain, deviceId);
    // Only the first 8 bytes of the plain text are searched for.
    EXPECT_EQ(std::search(record.begin(), record.end(), plain.begin(), plain.begin() + 8), record.end());
}

struct Damage {
    const char* label;
    std::function<void(Bytes&)> apply;
};

// Each damage is applied to a fresh copy of the same record. The shortest valid record, for empty
// plain text, is 32 bytes, so 31 is one short.
TEST_F(ProtectTest, DamagedRecordsFailWithBadData)
{
    const Damage damages[] = {
        {"empty", [](Bytes& r) { r.clear(); }},
        {"magic only", [](Bytes& r) { r.resize(4); }},
        {"one short of the smallest", [](Bytes& r) { r.resize(kOverhead - 1); }},
        {"last byte cut", [](Bytes& r) { r.pop_back(); }},
        {"byte added", [](Bytes& r) { r.push_back(0); }},
        {"other magic", [](Bytes& r) { r[3] = '2'; }},
        {"nonce changed", [](Bytes& r) { r[4] ^= 1; }},
        {"ciphertext changed", [](Bytes& r) { r[4 + 12] ^= 0x80; }},
        {"tag changed", [](Bytes& r) { r.back() ^= 1; }},
    };
    Bytes record = protect(bytesOf("pass key\0"), deviceId);
    for (const auto& d : damages) {
        SCOPED_TRACE(d.label);
        Bytes damaged = record;
        d.apply(damaged);
        expectBadData(damaged, deviceId);
    }
}

// Flipping one bit of the entropy, or giving none, fails. So does pointing KSS_MACHINE_KEY at a
// different secret file. Pointing it back at machine.key, the secret the record was made with,
// opens the record again.
TEST_F(ProtectTest, OtherEntropyOrOtherMachineSecretCannotOpen)
{
    Bytes plain = bytesOf("secret");
    Bytes record = protect(plain, deviceId);
    Bytes otherId = deviceId;
    otherId[15] ^= 1;
    expectBadData(record, otherId);
    expectBadData(record, {});

    setenv("KSS_MACHINE_KEY", env.path("other.key").c_str(), 1);
    expectBadData(record, deviceId);
    setenv("KSS_MACHINE_KEY", env.path("machine.key").c_str(), 1);
    Bytes back;
    EXPECT_TRUE(unprotectData(record, deviceId, back));
    EXPECT_EQ(back, plain);
}

// The secret is made on first use, with its missing parent directories created. It is 32 bytes
// with mode 0600, and it leaves no other file beside it. A later protect reuses it rather than
// rewriting it.
TEST_F(ProtectTest, MachineSecretIsMadeOncePrivateAndInItsOwnDirectory)
{
    std::string keyPath = env.path("lib/kssc/machine.key");
    setenv("KSS_MACHINE_KEY", keyPath.c_str(), 1);
    Bytes record = protect(bytesOf("x"), deviceId);

    struct stat st{};
    ASSERT_EQ(stat(keyPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    std::string secret = kss::test::readFile(keyPath);
    EXPECT_EQ(dirEntries(env.path("lib/kssc")), std::vector<std::string>{"machine.key"});

    Bytes back;
    EXPECT_TRUE(unprotectData(record, deviceId, back));
    protect(bytesOf("y"), deviceId);
    EXPECT_EQ(kss::test::readFile(keyPath), secret);
}

// Every size other than 32 fails both calls with ERROR_INVALID_DATA, and the file is left as it
// was. The 34-byte record carries the right magic, so the failure comes from the secret and not
// the layout.
TEST_F(ProtectTest, SecretOfTheWrongSizeIsAnErrorAndLeftAsItIs)
{
    std::string keyPath = env.path("machine.key");
    for (size_t size : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        writeFile(keyPath, Bytes(size, 0x5A));
        Bytes out;
        setLastError(0);
        EXPECT_FALSE(protectData(bytesOf("x"), deviceId, out));
        EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);
        EXPECT_TRUE(out.empty());
        Bytes record(kOverhead + 2, 0);
        std::memcpy(record.data(), "KSP1", 4);
        EXPECT_FALSE(unprotectData(record, deviceId, out));
        EXPECT_EQ(getLastError(), ERROR_INVALID_DATA);
        EXPECT_EQ(kss::test::readFile(keyPath), std::string(size, 0x5A));
    }
}

TEST_F(ProtectTest, FailedSecretWriteLeavesNoFileBehind)
{
    {
        // The first write fails with ENOSPC, which is reported as ERROR_DISK_FULL. Only one write
        // is attempted.
        FailNth<&Syscalls::write> fail(1, ENOSPC);
        Bytes out;
        EXPECT_FALSE(protectData(bytesOf("x"), deviceId, out));
        EXPECT_EQ(getLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(fail.calls(), 1u);
    }
    // Neither the secret file nor any partial file named after it remains, and the next call
    // creates it normally.
    EXPECT_FALSE(std::filesystem::exists(env.path("machine.key")));
    for (const auto& name : dirEntries(env.dir()))
        EXPECT_EQ(name.find("machine.key"), std::string::npos) << name;
    protect(bytesOf("x"), deviceId);
    EXPECT_TRUE(std::filesystem::exists(env.path("machine.key")));
}

// Eight threads protect at once with no secret file present. All must succeed, every record must
// open with the single secret that remains, and no partial files may be left behind.
TEST_F(ProtectTest, RacingFirstUsersAgreeOnOneSecret)
{
    constexpr int kThreads = 8;
    std::vector<Bytes> records(kThreads);
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { ok[t] = protectData(deviceId, deviceId, records[t]); });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok, std::vector<int>(kThreads, 1));
    for (const Bytes& record : records) {
        Bytes back;
        EXPECT_TRUE(unprotectData(record, deviceId, back));
        EXPECT_EQ(back, deviceId);
    }
    for (const auto& name : dirEntries(env.dir()))
        EXPECT_TRUE(name == "machine.key" || name.find("machine.key") == std::string::npos) << name;
}

} // namespace
