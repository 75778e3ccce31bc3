// The registry over SQLite: keys and their parents, values of each type,
// size rules, bad names, and the hive's failure modes (not a database,
// unwritable, locked, replaced) and sharing between threads and processes.
#include "platform/Registry.h"
#include "platform/WinError.h"
#include "platform/linux/RegistryTesting.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;

// A second connection to a hive file, as another process would hold it.
class Db {
public:
    // Opening failure is recorded as a non-fatal test failure, so the test goes on and its later
    // checks report what the missing connection could not read. The default flags create the file
    // when it is absent.
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    // Copying is deleted because two copies would close the same handle twice.
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Returns the SQLite result code and discards any error text. sqlite3_exec runs
    // semicolon-separated statements in order. It leaves an open transaction open, which the
    // locking test relies on to keep the write lock held between calls.
    int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    // First column of every row, as text.
    std::vector<std::string> column(const std::string& sql)
    {
        // Each cell is read as a blob, so a blob with embedded zero bytes keeps its full length.
        // An integer such as a type or count(*) comes back as its decimal text, for example "4". A
        // failed prepare records a test failure and returns an empty list.
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            // An empty blob comes back as a null pointer, so an empty string stands in for it. The
            // length is taken after the blob call, as SQLite requires.
            auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
            out.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// A fixture shared by the registry tests: each test gets its own temporary environment, and the
// LocalMachine hive is inspected as machine.db inside it.
class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Resets the test hooks after every test, so a read-only or short busy-timeout setting
        // cannot leak into the next test. -1 is the value passed to restore the busy timeout.
        platform::testing::setRegistryReadOnly(false);
        platform::testing::setRegistryBusyTimeoutMs(-1);
    }

    RegKey create(std::u16string_view path)
    {
        // EXPECT rather than ASSERT: a failure is reported with the store's last failure text, and
        // the key is still returned, possibly not open.
        RegKey key;
        EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, path, key), 0u) << regLastFailure();
        return key;
    }
    Bytes query(const RegKey& key, std::u16string_view name, uint32_t* type = nullptr)
    {
        // 256 bytes is room for every value these tests store. The size goes in as the capacity
        // and comes back as the stored length, so the resize leaves exactly the stored bytes.
        Bytes out(256);
        uint32_t size = static_cast<uint32_t>(out.size());
        EXPECT_EQ(regQueryValue(key, name, type, out.data(), &size), 0u) << regLastFailure();
        out.resize(size);
        return out;
    }
    // Tests that do not set KSS_MACHINE_DB read this file directly to check what the registry
    // wrote.
    std::string machineDb() const { return env.path("machine.db"); }

    kss::test::TempEnv env;
};

TEST_F(RegistryTest, CreateKeyMakesItsParentsInTheExactSchema)
{
    // The hive location comes from KSS_MACHINE_DB; the test checks that the key records that path
    // as its hive.
    std::string nested = env.path("deep/er/machine.db");   // directory made on first use
    setenv("KSS_MACHINE_DB", nested.c_str(), 1);
    RegKey key = create(u"SOFTWARE\\Kavex\\KSSController\\Servers\\01");
    EXPECT_EQ(key.hivePath, nested);
    EXPECT_EQ(key.path, u"SOFTWARE\\Kavex\\KSSController\\Servers\\01");

    // Every ancestor and the empty root path open without write access. This shows that the
    // five-level create made each missing parent.
    for (auto path : {u"SOFTWARE", u"SOFTWARE\\Kavex", u"SOFTWARE\\Kavex\\KSSController",
                      u"SOFTWARE\\Kavex\\KSSController\\Servers", u""}) {
        RegKey k;
        EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, path, false, k), 0u);
    }
    // Opening with write access does not create a missing key, and a failed open leaves the handle
    // closed.
    RegKey missing;
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Other", true, missing), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(missing.isOpen());

    // A sub-key opened relative to its parent names the same row.
    RegKey parent = create(u"SOFTWARE\\Kavex\\KSSController\\Servers");
    // Creating relative to an open parent joins the parent's path, a backslash and the name. The
    // result equals the absolute path created above.
    RegKey child;
    ASSERT_EQ(regCreateKey(Hive::LocalMachine, &parent, u"01", child), 0u);
    EXPECT_EQ(child.path, key.path);

    // Exactly the four ancestors and the leaf are rows. The root, which opened above, has no row
    // of its own.
    Db db(nested);
    EXPECT_EQ(db.column("SELECT path FROM reg_keys ORDER BY path"),
              (std::vector<std::string>{"SOFTWARE", "SOFTWARE\\Kavex", "SOFTWARE\\Kavex\\KSSController",
                                        "SOFTWARE\\Kavex\\KSSController\\Servers",
                                        "SOFTWARE\\Kavex\\KSSController\\Servers\\01"}));
    // The stored CREATE statements are compared verbatim, so any change to the schema text fails
    // here. Ordering by name puts reg_keys first.
    EXPECT_EQ(db.column("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"CREATE TABLE reg_keys(path TEXT PRIMARY KEY)",
                                        "CREATE TABLE reg_values(key TEXT, name TEXT, type INTEGER, data BLOB, "
                                        "PRIMARY KEY(key, name))"}));
    // The journal mode is kept in the file, so a fresh connection reports wal.
    EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// One stored value per instantiation. The label becomes the test name.
struct ValueCase {
    const char* label;
    uint32_t type;
    Bytes data;
};

class RegistryValueTest : public RegistryTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(RegistryValueTest, StoredAsGivenAndAnsweredWithItsSize)
{
    const ValueCase& c = GetParam();
    RegKey key = create(u"SOFTWARE\\Kavex\\KSSController");
    // Values are stored as given, with no check or change by type.
    ASSERT_EQ(regSetValue(key, u"Value", c.type, c.data.data(), static_cast<uint32_t>(c.data.size())), 0u);

    uint32_t type = 0;
    EXPECT_EQ(query(key, u"Value", &type), c.data);
    EXPECT_EQ(type, c.type);

    // Size only, then too little room: the size needed comes back, nothing copied.
    uint32_t size = 0;
    // A null buffer with a size pointer asks only for the length. An empty value answers 0 here.
    ASSERT_EQ(regQueryValue(key, u"Value", nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, c.data.size());
    // Skipped for the empty value, where size minus one would wrap around. For the six-byte text,
    // a five-byte buffer of 0xEE gets ERROR_MORE_DATA, the size is set to 6, and the buffer is
    // left untouched.
    if (!c.data.empty()) {
        Bytes small(c.data.size() - 1, 0xEE);
        size = static_cast<uint32_t>(small.size());
        EXPECT_EQ(regQueryValue(key, u"Value", nullptr, small.data(), &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, c.data.size());
        EXPECT_EQ(small, Bytes(c.data.size() - 1, 0xEE));
    }

    // The row holds the bytes as given.
    Db db(machineDb());
    // Backslashes are not escapes in SQL string literals, so the C++ "\\" gives the single
    // backslash stored in the path. The type comes back as decimal text through column().
    EXPECT_EQ(db.column("SELECT type FROM reg_values WHERE key = 'SOFTWARE\\Kavex\\KSSController' AND name = 'Value'"),
              std::vector<std::string>{std::to_string(c.type)});
    auto stored = db.column("SELECT data FROM reg_values WHERE name = 'Value'");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(Bytes(stored[0].begin(), stored[0].end()), c.data);

    // Replaced, not added to.
    uint8_t one = 1;
    // Setting again with another type and length overwrites the row: a one-byte read returns only
    // that byte, with none of the old value left.
    ASSERT_EQ(regSetValue(key, u"Value", REG_BINARY, &one, 1), 0u);
    EXPECT_EQ(query(key, u"Value"), Bytes{1});
}

// The two text cases show that no terminator is added or required. BinaryWithZeros checks that
// zero bytes do not cut the value short. The DWORD case stores four little-endian bytes. Empty
// covers zero length and skips the short-buffer step.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryValueTest,
    ::testing::Values(ValueCase{"TextWithTerminator", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
                      ValueCase{"TextWithoutTerminator", REG_SZ, {'a', 0, 'b', 0}},
                      ValueCase{"BinaryWithZeros", REG_BINARY, {0, 1, 0, 0xFF, 0}},
                      ValueCase{"DwordLittleEndian", REG_DWORD, {0x10, 0x0E, 0, 0}},
                      ValueCase{"Empty", REG_BINARY, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RegistryTest, MissingValuesAndKeysAnswerNotFound)
{
    // The four-byte size and DWORD buffer are large enough, so the only possible answer for an
    // absent value is not found, never more data.
    RegKey key = create(u"A\\B");
    uint32_t size = 4;
    uint32_t dword = 0;
    EXPECT_EQ(regQueryValue(key, u"None", nullptr, &dword, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regDeleteValue(key, u"None"), ERROR_FILE_NOT_FOUND);

    dword = 7;
    // After a successful set, a delete makes the value unreadable again.
    ASSERT_EQ(regSetValue(key, u"V", REG_DWORD, &dword, 4), 0u);
    EXPECT_EQ(regDeleteValue(key, u"V"), 0u);
    EXPECT_EQ(regQueryValue(key, u"V", nullptr, &dword, &size), ERROR_FILE_NOT_FOUND);

    // A key deleted under an open handle takes no more values.
    ASSERT_EQ(regDeleteKey(key), 0u);
    // A set through the handle of a deleted key fails rather than bringing the key back. Reopening
    // the path confirms the row is gone.
    EXPECT_EQ(regSetValue(key, u"V", REG_DWORD, &dword, 4), ERROR_FILE_NOT_FOUND);
    RegKey gone;
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"A\\B", false, gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeleteKeyOnlyWithoutSubKeysAndTakesItsValues)
{
    // The delete order matters. The parent is refused while its child exists, the child goes, a
    // second delete of the child finds nothing, and then the parent succeeds.
    RegKey parent = create(u"A");
    RegKey child = create(u"A\\B");
    // The final table checks show that deleting A and A\B left AB and its value alone. A plain
    // string-prefix test would have taken them.
    RegKey sibling = create(u"AB");   // sorts near A but is not below it
    uint32_t v = 1;
    ASSERT_EQ(regSetValue(child, u"V", REG_DWORD, &v, 4), 0u);
    ASSERT_EQ(regSetValue(sibling, u"V", REG_DWORD, &v, 4), 0u);

    EXPECT_EQ(regDeleteKey(parent), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regDeleteKey(child), 0u);
    EXPECT_EQ(regDeleteKey(child), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(regDeleteKey(parent), 0u);
    RegKey root;
    ASSERT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"", true, root), 0u);
    // The root can be opened for write, but it is never deletable.
    EXPECT_EQ(regDeleteKey(root), ERROR_ACCESS_DENIED);

    Db db(machineDb());
    // The child's value row was removed together with its key.
    EXPECT_EQ(db.column("SELECT key FROM reg_values"), std::vector<std::string>{"AB"});
    EXPECT_EQ(db.column("SELECT path FROM reg_keys"), std::vector<std::string>{"AB"});
}

TEST_F(RegistryTest, BadNamesAndClosedKeysAreRefusedWithoutDamage)
{
    RegKey base = create(u"Base");
    // The cases are a leading separator, a trailing separator, an empty path segment, and an
    // embedded NUL, which the length-8 constructor keeps in the string.
    const std::u16string bad[] = {u"\\Lead", u"Trail\\", u"Two\\\\Slashes", std::u16string(u"Nul\0Unit", 8)};
    for (const auto& name : bad) {
        RegKey key;
        EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, name, key), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(regCreateKey(Hive::LocalMachine, &base, name, key), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, name, false, key), ERROR_INVALID_PARAMETER);
        // Each refusal leaves the output key closed.
        EXPECT_FALSE(key.isOpen());
    }
    Db db(machineDb());
    // Only Base remains, so no refused name left a partial row behind.
    EXPECT_EQ(db.column("SELECT path FROM reg_keys"), std::vector<std::string>{"Base"});

    RegKey closed;
    uint32_t v = 0, size = 4;
    // A default-constructed key is closed: value and delete calls answer invalid handle. As the
    // parent of a create, the same key answers invalid parameter instead.
    EXPECT_EQ(regQueryValue(closed, u"V", nullptr, &v, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regSetValue(closed, u"V", REG_DWORD, &v, 4), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regDeleteValue(closed, u"V"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(regDeleteKey(closed), ERROR_INVALID_HANDLE);
    RegKey child;
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, &closed, u"X", child), ERROR_INVALID_PARAMETER);
    // A null size pointer, or null data with a nonzero size, is refused before the store is
    // touched.
    EXPECT_EQ(regQueryValue(base, u"V", nullptr, &v, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(regSetValue(base, u"V", REG_DWORD, nullptr, 4), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, FileThatIsNotADatabaseIsReportedAndLeftAlone)
{
    const std::string garbage = "This is not a database, just some text that happens to be here.\n";
    {
        // A hundred copies of the line give a file of several kilobytes that does not start with
        // an SQLite header.
        std::FILE* f = std::fopen(machineDb().c_str(), "wb");
        ASSERT_TRUE(f);
        for (int i = 0; i < 100; ++i)
            std::fputs(garbage.c_str(), f);
        std::fclose(f);
    }
    std::string before = kss::test::readFile(machineDb());

    RegKey key;
    // Both create and open report the hive as corrupt, and a failure text is recorded.
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE", key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE", false, key), ERROR_REGISTRY_CORRUPT);
    EXPECT_FALSE(regLastFailure().empty());
    // The file's bytes are unchanged and no -wal file appeared, so the store neither rebuilt the
    // file nor converted it to WAL.
    EXPECT_EQ(kss::test::readFile(machineDb()), before);
    EXPECT_FALSE(std::filesystem::exists(machineDb() + "-wal"));
}

TEST_F(RegistryTest, UnwritableHiveAnswersAccessDeniedForEveryWrite)
{
    RegKey key = create(u"SOFTWARE\\Kavex");
    uint32_t v = 42;
    ASSERT_EQ(regSetValue(key, u"V", REG_DWORD, &v, 4), 0u);

    platform::testing::setRegistryReadOnly(true);
    RegKey k;
    // Even creating a key that already exists is refused here. Under a held lock, in the next
    // test, the same call succeeds, so the read-only check comes before the existence check.
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex", k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\New", k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex", true, k), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regSetValue(key, u"V", REG_DWORD, &v, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regDeleteValue(key, u"V"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(regDeleteKey(key), ERROR_ACCESS_DENIED);
    // Reading without asking for write access still works.
    ASSERT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\Kavex", false, k), 0u);
    // The value written before the switch is read back as its four little-endian bytes.
    EXPECT_EQ(query(k, u"V"), (Bytes{42, 0, 0, 0}));

    // A hive that is not there yet cannot be made.
    setenv("KSS_MACHINE_DB", env.path("fresh/machine.db").c_str(), 1);
    // In read-only mode, the missing hive file and its directory are not created.
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE", k), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(env.path("fresh/machine.db")));

    platform::testing::setRegistryReadOnly(false);
    // Clearing the flag lets the same create make the fresh hive. TearDown clears the flag again
    // anyway.
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE", k), 0u);
}

TEST_F(RegistryTest, LockedHiveAnswersBusyForWritesWhileReadsGoOn)
{
    RegKey key = create(u"SOFTWARE");
    uint32_t v = 5;
    ASSERT_EQ(regSetValue(key, u"V", REG_DWORD, &v, 4), 0u);
    // 50 ms keeps each busy answer quick instead of waiting out the default timeout.
    platform::testing::setRegistryBusyTimeoutMs(50);

    Db other(machineDb());
    // sqlite3_exec leaves the EXCLUSIVE transaction open, so this connection holds the write lock
    // until the ROLLBACK below.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE; INSERT INTO reg_keys(path) VALUES ('Other')"), SQLITE_OK);
    uint32_t w = 6;
    // Every call that needs to write answers ERROR_BUSY once the timeout passes.
    EXPECT_EQ(regSetValue(key, u"V", REG_DWORD, &w, 4), ERROR_BUSY);
    RegKey k;
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\New", k), ERROR_BUSY);
    EXPECT_EQ(regDeleteKey(key), ERROR_BUSY);
    EXPECT_EQ(query(key, u"V"), (Bytes{5, 0, 0, 0}));   // WAL: readers are not blocked
    EXPECT_EQ(regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE", k), 0u);   // exists: no write needed

    // The rollback discards the row named Other, which was inserted only to start the write.
    ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
    EXPECT_EQ(regSetValue(key, u"V", REG_DWORD, &w, 4), 0u);
    // The busy create left no key behind.
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\New", false, k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(key, u"V"), (Bytes{6, 0, 0, 0}));
}

TEST_F(RegistryTest, HiveRemovedOrReplacedUnderACachedConnectionIsSeenAfresh)
{
    RegKey key = create(u"SOFTWARE");
    uint8_t v = 1;
    ASSERT_EQ(regSetValue(key, u"V", REG_BINARY, &v, 1), 0u);

    // Another hive file moved into place, as a restore would do.
    std::string replacement = env.path("replacement.db");
    {
        // The replacement has the registry's schema and one key SOFTWARE holding V with the single
        // byte 2, unlike the 1 stored through the registry.
        Db db(replacement);
        ASSERT_EQ(db.exec("CREATE TABLE reg_keys(path TEXT PRIMARY KEY);"
                          "CREATE TABLE reg_values(key TEXT, name TEXT, type INTEGER, data BLOB, PRIMARY KEY(key, name));"
                          "INSERT INTO reg_keys VALUES ('SOFTWARE');"
                          "INSERT INTO reg_values VALUES ('SOFTWARE', 'V', 3, x'02');"),
                  SQLITE_OK);
    }
    // The old -wal and -shm files are removed first, so the moved-in file is not paired with the
    // previous file's log.
    std::filesystem::remove(machineDb() + "-wal");
    std::filesystem::remove(machineDb() + "-shm");
    std::filesystem::rename(replacement, machineDb());
    // The open key reads the replacement's value. The store saw the new file rather than reading
    // through its cached connection.
    EXPECT_EQ(query(key, u"V"), Bytes{2});

    // Removed: a new, empty hive.
    std::filesystem::remove(machineDb());
    // With the file and its logs gone, the same key's value and the key itself are not found: the
    // store sees a hive with nothing in it.
    std::filesystem::remove(machineDb() + "-wal");
    std::filesystem::remove(machineDb() + "-shm");
    uint32_t size = 1;
    EXPECT_EQ(regQueryValue(key, u"V", nullptr, &v, &size), ERROR_FILE_NOT_FOUND);
    RegKey k;
    EXPECT_EQ(regOpenKey(Hive::LocalMachine, nullptr, u"SOFTWARE", false, k), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ThreadsShareTheHiveWithoutErrors)
{
    create(u"Shared");
    // 4 threads of 100 rounds each. Each thread writes its own key Shared\T0..T3 and one value
    // named after itself in the shared key Shared.
    constexpr int kThreads = 4, kRounds = 100;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kRounds; ++i) {
                RegKey own, shared;
                std::u16string name = u"T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
                uint32_t v = static_cast<uint32_t>(i), back = 0, size = 4;
                // The chain stops at the first nonzero result, or at a read-back that differs from
                // what was written. Each thread counts only into its own slot, so the failure
                // vector needs no lock.
                if (regCreateKey(Hive::LocalMachine, nullptr, u"Shared\\" + name, own) ||
                    regSetValue(own, u"V", REG_DWORD, &v, 4) ||
                    regQueryValue(own, u"V", nullptr, &back, &size) || back != v ||
                    regOpenKey(Hive::LocalMachine, nullptr, u"Shared", true, shared) ||
                    regSetValue(shared, name, REG_DWORD, &v, 4))
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    Db db(machineDb());
    // Four rows: each thread's named value was replaced on every round, not added to.
    EXPECT_EQ(db.column("SELECT count(*) FROM reg_values WHERE key = 'Shared'"), std::vector<std::string>{"4"});
}

// Every station has two threads that read settings; the connections they
// used stay for the next call, but their number is bounded, not one for
// each thread that ever made a call (two descriptors per connection).
TEST_F(RegistryTest, ThreadsThatReadOnceHoldNoConnection)
{
    // One stored value is read once by each of 24 threads, which then stay alive.
    RegKey key = create(u"Idle");
    const uint32_t v = 7;
    ASSERT_EQ(regSetValue(key, u"V", REG_DWORD, &v, 4), 0u);
    // Counts open descriptors whose target contains machine.db, which matches the hive and its
    // -wal and -shm files. The error_code keeps a descriptor closed during the scan from throwing;
    // its empty target simply does not match.
    const auto hiveDescriptors = [] {
        long n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec).string().find("machine.db") != std::string::npos)
                ++n;
        }
        return n;
    };
    constexpr int kThreads = 24;
    std::atomic<int> done{0};
    std::atomic<bool> leave{false};
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread signals done after its single read, then sleeps until told to leave. Any
        // connection tied to a live thread would still be open when the count is taken.
        threads.emplace_back([&, t] {
            uint32_t back = 0, size = 4;
            RegKey k;
            if (regOpenKey(Hive::LocalMachine, nullptr, u"Idle", false, k) ||
                regQueryValue(k, u"V", nullptr, &back, &size) || back != v)
                ++failures[t];
            ++done;
            while (!leave)   // alive, and done with the store
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    // The count is taken only after all 24 reads finished and while every thread is still alive.
    while (done < kThreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long held = hiveDescriptors();
    leave = true;
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // At most the pool's eight connections (a file and its log each) and
    // the shared index, not one connection for each of the threads.
    EXPECT_LE(held, 2 * 8 + 1);
}

// The first use of a new hive turns it to WAL and writes its schema. A
// connection that meets another one in the middle of that is answered "busy"
// by SQLite without waiting; the store must wait its turn, not fail the
// write (a lost pass key or location).
TEST_F(RegistryTest, ThreadsFirstUsingANewHiveTogetherAllSucceed)
{
    // 25 fresh hives, each hit by 6 threads at once. The repetitions give many chances to hit the
    // moment one connection is still setting up the WAL mode and schema.
    constexpr int kHives = 25, kThreads = 6;
    int failures = 0;
    std::string firstFailure;
    for (int h = 0; h < kHives; ++h) {
        std::string file = env.path("fresh" + std::to_string(h) + ".db");
        // Each round points the registry at a new, not yet existing file.
        setenv("KSS_MACHINE_DB", file.c_str(), 1);
        std::atomic<int> ready{0};
        std::atomic<int> failed{0};
        std::mutex firstLock;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Let all threads reach the start line before any opens the file.
                ready.fetch_add(1);
                // Spinning until all six threads have arrived makes their first opens of the new
                // file as close together as possible.
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                RegKey key;
                uint32_t v = static_cast<uint32_t>(t);
                std::u16string sub = u"Station" + std::u16string(1, static_cast<char16_t>(u'0' + t));
                // A create followed by a set is the first write to the hive. Only the first
                // failure's code and text are kept, under the mutex, for the message at the end.
                uint32_t rc = regCreateKey(Hive::LocalMachine, nullptr, u"SOFTWARE\\" + sub, key);
                if (rc == 0)
                    rc = regSetValue(key, u"V", REG_DWORD, &v, 4);
                if (rc != 0) {
                    failed.fetch_add(1);
                    std::lock_guard g(firstLock);
                    if (firstFailure.empty())
                        firstFailure = std::to_string(rc) + " " + regLastFailure();
                }
            });
        }
        for (auto& th : threads)
            th.join();
        failures += failed.load();
        // A hive is inspected only when all its threads succeeded. It must then hold all six
        // values and be in WAL mode.
        if (failed.load() == 0) {
            Db db(file);
            EXPECT_EQ(db.column("SELECT count(*) FROM reg_values"), std::vector<std::string>{std::to_string(kThreads)});
            EXPECT_EQ(db.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        }
    }
    EXPECT_EQ(failures, 0) << firstFailure;
}

TEST_F(RegistryTest, TwoProcessesWriteTheHiveAtTheSameTime)
{
    // The parent's cached connection must not be used by the child.
    RegKey parentKey = create(u"Parent");
    // Both keys exist before the fork, so the child only opens its key.
    create(u"Child");
    constexpr int kRounds = 100;

    // The child inherits the parent's registry state as it was at the fork. It writes 100 values
    // under Child while the parent writes 100 under Parent.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int failures = 0;
        RegKey key;
        // _exit ends the child without running the test framework's teardown or exit handlers.
        // Exit code 100 means the open failed; otherwise the code is the failure count, at most
        // 100.
        if (regOpenKey(Hive::LocalMachine, nullptr, u"Child", true, key))
            _exit(100);
        for (int i = 0; i < kRounds; ++i) {
            uint32_t v = static_cast<uint32_t>(i);
            // i%26 and i/26 give 100 distinct names, for example 0 → VAA and 27 → VBB.
            std::u16string name = u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
            if (regSetValue(key, name, REG_DWORD, &v, 4))
                ++failures;
        }
        _exit(failures);
    }
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        uint32_t v = static_cast<uint32_t>(i);
        std::u16string name = u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                              std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        if (regSetValue(parentKey, name, REG_DWORD, &v, 4))
            ++failures;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have exited normally, with no failures.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(failures, 0);

    Db db(machineDb());
    // 100 rows per key show that no write from either process was lost or overwrote the other's.
    EXPECT_EQ(db.column("SELECT key || ':' || count(*) FROM reg_values GROUP BY key ORDER BY key"),
              (std::vector<std::string>{"Child:100", "Parent:100"}));
}

} // namespace
