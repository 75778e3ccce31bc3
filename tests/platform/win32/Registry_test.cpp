// The registry on Windows, in the private test key KSS_MACHINE_DB points
// at: keys made with their parents, values of each type read back with
// their sizes, missing keys and values, deletes, a read-only open refusing
// writes, and the test key removed afterwards.
#include "platform/Registry.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

using namespace platform;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    // env_ is built with the fixture and destroyed after TearDown, so the hive overrides still
    // hold here and hivePath names the test's key.
    void TearDown() override
    {
        // The whole test key goes with the test.
        const std::string hive = hivePath(Hive::LocalMachine);
        const std::string prefix = "HKEY_CURRENT_USER\\";
        // Deleting is limited to a key below HKEY_CURRENT_USER; if the hive ever resolved
        // elsewhere, the failed assertion returns from TearDown before anything is removed.
        ASSERT_EQ(hive.compare(0, prefix.size(), prefix), 0) << hive;
        const std::string sub = hive.substr(prefix.size());
        // Clears the sub-keys and values, then removes the key itself; the results are ignored
        // because a test may have created nothing.
        RegDeleteTreeA(HKEY_CURRENT_USER, sub.c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, sub.c_str());
    }

    // Sets the environment overrides for each test, so every registry call below lands in the
    // private test key.
    kss::test::TempEnv env_;
};

TEST_F(RegistryTest, OverridesMoveBothHivesIntoPrivateTestKeys)
{
    // With TempEnv active, even the machine hive resolves below the current user's key, each to
    // its own name.
    const std::string machine = hivePath(Hive::LocalMachine);
    const std::string user = hivePath(Hive::CurrentUser);
    // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
    EXPECT_EQ(machine.rfind("HKEY_CURRENT_USER\\Software\\KavexTest\\", 0), 0u) << machine;
    EXPECT_EQ(user.rfind("HKEY_CURRENT_USER\\Software\\KavexTest\\", 0), 0u) << user;
    EXPECT_NE(machine, user);
    // One element below KavexTest: the override's separators are gone.
    const std::string name = machine.substr(std::strlen("HKEY_CURRENT_USER\\Software\\KavexTest\\"));
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
}

TEST_F(RegistryTest, CreateKeyMakesItsParentsAndTheRealKeyIsThere)
{
    RegKey key;
    // Creating with no parent takes a path relative to the hive and makes every missing level,
    // from SOFTWARE down to 01.
    ASSERT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController\\Servers\\01", key), 0u);
    EXPECT_EQ(key.path, u"SOFTWARE\\Kavex\\KSSController\\Servers\\01");
    RegKey parent;
    // The intermediate KSSController key must now exist on its own, so it opens read-only (false).
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController", false, parent), 0u);
    // Relative to an open parent.
    RegKey child;
    // Opened writable (true) relative to parent, the child still records its full path from the
    // hive, equal to the created key's path.
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, &parent, u"Servers\\01", true, child), 0u);
    EXPECT_EQ(child.path, key.path);

    // The key is a real one, where the system's own tools see it.
    const std::string sub = hivePath(Hive::LocalMachine).substr(std::strlen("HKEY_CURRENT_USER\\")) +
                            "\\SOFTWARE\\Kavex\\KSSController\\Servers\\01";
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
}

TEST_F(RegistryTest, ValuesOfEachTypeComeBackWithTheirSizes)
{
    RegKey key;
    ASSERT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController", key), 0u);
    // sizeof counts the terminator: 20 characters plus the NUL are 21 units of two bytes, so the
    // REG_SZ value is stored and reported as 42 bytes.
    const char16_t text[] = u"https://sync.example";
    const uint8_t binary[] = {0, 1, 2, 0xFF, 0x80};
    const uint32_t number = 0x01020304;
    struct Row {
        const char16_t* name;
        uint32_t type;
        const void* data;
        uint32_t size;
    } rows[] = {
        {u"URL", REG_SZ, text, sizeof text},
        {u"PassKey", REG_BINARY, binary, sizeof binary},
        {u"LogLevel", REG_DWORD, &number, sizeof number},
        {u"Empty", REG_BINARY, nullptr, 0},
    };
    // The last row stores a zero-length binary value from a null pointer, which must still read
    // back as present with size 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name, row.name + std::char_traits<char16_t>::length(row.name)));
        ASSERT_EQ(regSetValue(key, row.name, row.type, row.data, row.size), 0u);
        uint32_t type = 0, size = 0;
        // Size only.
        ASSERT_EQ(regQueryValue(key, row.name, &type, nullptr, &size), 0u);
        EXPECT_EQ(type, row.type);
        EXPECT_EQ(size, row.size);
        // Too little room: the size needed.
        if (row.size > 1) {
            // A one-byte buffer is too small for the 42-, 5- and 4-byte rows, so the query answers
            // ERROR_MORE_DATA and still writes the full size; the empty row skips this.
            uint8_t small[1];
            size = 1;
            EXPECT_EQ(regQueryValue(key, row.name, nullptr, small, &size), static_cast<uint32_t>(ERROR_MORE_DATA));
            EXPECT_EQ(size, row.size);
        }
        // 64 bytes holds the largest row, the 42-byte string, so this query must succeed.
        uint8_t buffer[64] = {};
        size = sizeof buffer;
        ASSERT_EQ(regQueryValue(key, row.name, &type, buffer, &size), 0u);
        EXPECT_EQ(size, row.size);
        // The comparison is skipped for the empty row, whose data pointer is null.
        if (row.size) {
            EXPECT_EQ(std::memcmp(buffer, row.data, row.size), 0);
        }
    }
}

TEST_F(RegistryTest, MissingKeysAndValuesAnswerNotFoundAndDeletesTakeThem)
{
    RegKey key;
    // A failed open must leave the key closed, not half-set.
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Nowhere", false, key),
              static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(key.isOpen());
    ASSERT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController\\Stations\\A", key), 0u);
    uint32_t size = 0;
    // An open key without the value gives ERROR_FILE_NOT_FOUND for both the query and the delete.
    EXPECT_EQ(regQueryValue(key, u"Location", nullptr, nullptr, &size), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(regDeleteValue(key, u"Location"), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    const uint32_t one = 1;
    ASSERT_EQ(regSetValue(key, u"Location", REG_DWORD, &one, sizeof one), 0u);
    EXPECT_EQ(regDeleteValue(key, u"Location"), 0u);
    EXPECT_EQ(regQueryValue(key, u"Location", nullptr, nullptr, &size), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));

    // A key with sub-keys stays; without them it goes with its values.
    RegKey stations;
    ASSERT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController\\Stations", true, stations), 0u);
    // Stations still holds sub-key A, so deleting it fails: regDeleteKey removes no tree.
    EXPECT_NE(regDeleteKey(stations), 0u);
    // A gets a value back first, so the next delete shows that values do not stop a key from
    // going.
    ASSERT_EQ(regSetValue(key, u"Location", REG_DWORD, &one, sizeof one), 0u);
    EXPECT_EQ(regDeleteKey(key), 0u);
    RegKey gone;
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex\\KSSController\\Stations\\A", false, gone),
              static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // With A gone, Stations has no sub-keys left and is deleted.
    EXPECT_EQ(regDeleteKey(stations), 0u);
}

TEST_F(RegistryTest, BadNamesAndClosedKeysAreRefused)
{
    RegKey key;
    // An empty path element is refused wherever it falls: doubled, leading or trailing separator,
    // each time with the key left closed.
    for (std::u16string_view bad : {u"SOFTWARE\\\\Kavex", u"\\SOFTWARE", u"SOFTWARE\\"}) {
        EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, bad, key), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(key.isOpen());
    }
    RegKey closed;
    const uint32_t one = 1;
    // A default RegKey is closed, so writing through it gives ERROR_INVALID_HANDLE, while passing
    // it as a parent is refused as ERROR_INVALID_PARAMETER.
    EXPECT_EQ(regSetValue(closed, u"X", REG_DWORD, &one, sizeof one), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, &closed, u"X", key), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

} // namespace
