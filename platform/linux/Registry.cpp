// The registry over SQLite: one database file per hive, keys as rows of
// reg_keys, values as rows of reg_values. WAL mode and a busy time-out let
// the service and the desktop programs share the machine hive.
//
// A call takes a connection to the hive file from a pool shared by every
// thread, and puts it back when it ends: the connections, with their
// prepared statements, are kept for the next call (a warm read costs two
// indexed look-ups), while their number is bounded (kConnectionsPerHive),
// not one for each thread that ever made a call (two threads per station
// would otherwise keep two connections and four descriptors each; a call
// finding them all lent waits for one). Before every use the
// file is stat()ed: when it vanished or was replaced (another inode) the
// connection is reopened, so nothing another process can change is trusted.
#include "platform/Registry.h"

#include "platform/detail/RegistryPath.h"

#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/RegistryTesting.h"
#include "platform/linux/Syscalls.h"

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr int kDefaultBusyMs = 5000;

std::atomic<bool> gReadOnly{false};          // test hook: open hives read-only
std::atomic<int> gBusyMs{kDefaultBusyMs};
// Bumped by the hooks; a connection opened under an older one is reopened.
std::atomic<unsigned> gGeneration{0};

thread_local std::string tFailure;           // the last failed call, for diagnosis

enum Statement {
    S_KEY_EXISTS,
    S_KEY_INSERT,
    S_KEY_HAS_SUBKEY,
    S_KEY_DELETE,
    S_KEY_DELETE_VALUES,
    S_VALUE_GET,
    S_VALUE_SET,
    S_VALUE_DELETE,
    S_BEGIN,
    S_COMMIT,
    S_ROLLBACK,
    S_COUNT
};

constexpr const char* kStatementSql[S_COUNT] = {
    "SELECT 1 FROM reg_keys WHERE path = ?1",
    "INSERT OR IGNORE INTO reg_keys(path) VALUES (?1)",
    // Every path below "X" sorts between "X\" and "X]" ('\' is 0x5C, ']' 0x5D).
    "SELECT 1 FROM reg_keys WHERE path > ?1 AND path < ?2 LIMIT 1",
    "DELETE FROM reg_keys WHERE path = ?1",
    "DELETE FROM reg_values WHERE key = ?1",
    "SELECT type, data FROM reg_values WHERE key = ?1 AND name = ?2",
    // One statement, so the key cannot vanish between the check and the write.
    "INSERT OR REPLACE INTO reg_values(key, name, type, data) SELECT ?1, ?2, ?3, ?4 "
    "WHERE ?1 = '' OR EXISTS (SELECT 1 FROM reg_keys WHERE path = ?1)",
    "DELETE FROM reg_values WHERE key = ?1 AND name = ?2",
    // IMMEDIATE takes the write lock up front: a read that later turns into a
    // write could fail on a stale snapshot without waiting.
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS reg_keys(path TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS reg_values(key TEXT, name TEXT, type INTEGER, data BLOB, PRIMARY KEY(key, name));";

// SQLite primary result -> system number; CANTOPEN and IOERR are refined by
// the errno behind them.
constexpr std::pair<int, uint32_t> kSqliteMap[] = {
    {SQLITE_OK, ERROR_SUCCESS},
    {SQLITE_BUSY, ERROR_BUSY},
    {SQLITE_LOCKED, ERROR_BUSY},
    {SQLITE_READONLY, ERROR_ACCESS_DENIED},
    {SQLITE_PERM, ERROR_ACCESS_DENIED},
    {SQLITE_AUTH, ERROR_ACCESS_DENIED},
    {SQLITE_CANTOPEN, ERROR_CANTOPEN},
    {SQLITE_NOTADB, ERROR_REGISTRY_CORRUPT},
    {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT},
    {SQLITE_FULL, ERROR_DISK_FULL},
    {SQLITE_IOERR, ERROR_REGISTRY_IO_FAILED},
    {SQLITE_NOMEM, ERROR_OUTOFMEMORY},
    {SQLITE_TOOBIG, ERROR_INVALID_PARAMETER},
    {SQLITE_RANGE, ERROR_INVALID_PARAMETER},
    {SQLITE_MISMATCH, ERROR_INVALID_PARAMETER},
    {SQLITE_CONSTRAINT, ERROR_INVALID_DATA},
};

uint32_t mapSqlite(int rc, int sysErr)
{
    int primary = rc & 0xFF;
    if (rc == SQLITE_READONLY_DBMOVED)
        return ERROR_REGISTRY_IO_FAILED;   // the file was replaced under us
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
        if (sysErr == EACCES || sysErr == EPERM || sysErr == EROFS)
            return ERROR_ACCESS_DENIED;
        if (sysErr == ENOSPC)
            return ERROR_DISK_FULL;
        if (primary == SQLITE_CANTOPEN && sysErr != 0)
            return winErrorFromErrno(sysErr);
    }
    for (const auto& [r, code] : kSqliteMap)
        if (r == primary)
            return code;
    return ERROR_GEN_FAILURE;
}

// Failures after which the handle is not to be trusted again.
bool isFatal(int rc)
{
    int primary = rc & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_IOERR ||
           primary == SQLITE_CANTOPEN || rc == SQLITE_READONLY_DBMOVED;
}

struct Conn {
    sqlite3* db = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;               // the process that opened it
    unsigned generation = 0;     // of the test hooks when opened
    int busyMs = kDefaultBusyMs;
    bool readOnly = false;       // the hive cannot be written
    bool hasSchema = false;      // false only for a read-only, never-written hive
    bool broken = false;         // a failure that calls for a fresh open
    sqlite3_stmt* stmts[S_COUNT] = {};

    ~Conn()
    {
        // A connection must not be used or closed in a forked child: closing
        // would checkpoint and drop the WAL the parent still relies on.
        if (pid != getpid())
            return;
        for (sqlite3_stmt* s : stmts)
            sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }
};

// Connections open to one hive file at once, idle or lent. A call that
// finds all of them lent waits for one. Closing a connection while others
// to the same file are open would not free its descriptor (SQLite keeps it
// until the file's last lock is gone), so the pool keeps every connection it
// opens and bounds their number instead.
constexpr size_t kConnectionsPerHive = 8;

// The pool of connections, shared by every thread. Never destroyed:
// threads may still call in while the process ends.
struct Pool {
    std::mutex mutex;
    std::condition_variable returned;                                   // a connection came back or went
    std::vector<std::pair<std::string, std::unique_ptr<Conn>>> idle;   // under mutex; most recently used last
    std::map<std::string, size_t> open;                                // under mutex: per file, idle and lent
};

Pool& pool()
{
    static Pool* const p = [] {
        auto* made = new Pool;
        // A child of fork() has only the forking thread: the connections
        // lent to others are not coming back, and those of the parent must
        // not be used or closed there (~Conn leaves them).
        pthread_atfork([] { pool().mutex.lock(); }, [] { pool().mutex.unlock(); },
                       [] {
                           Pool& child = pool();
                           for (auto& e : child.idle)
                               (void)e.second.release();   // the parent's, left as they are
                           child.idle.clear();
                           child.open.clear();
                           child.mutex.unlock();
                       });
        return made;
    }();
    return *p;
}

// A connection lent to one call; back to the pool (or closed) at its end.
class Lease {
public:
    Lease() = default;
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Conn* get() const { return conn_.get(); }
    void hold(std::string file, std::unique_ptr<Conn> conn)
    {
        file_ = std::move(file);
        conn_ = std::move(conn);
    }

private:
    std::string file_;
    std::unique_ptr<Conn> conn_;
};

uint32_t fail(Conn* c, int rc, const char* what)
{
    int sysErr = c && c->db ? sqlite3_system_errno(c->db) : 0;
    const char* msg = c && c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc);
    tFailure = std::string(what) + ": " + (msg ? msg : "") + " (" + std::to_string(rc);
    if (sysErr)
        tFailure += ", errno " + std::to_string(sysErr);
    tFailure += ")";
    if (c && isFatal(rc))
        c->broken = true;
    return mapSqlite(rc, sysErr);
}

uint32_t failErrno(const char* what, int err)
{
    tFailure = std::string(what) + ": " + std::strerror(err);
    return recordFailure(what, err);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

uint32_t execSql(Conn& c, const char* sql, const char* what)
{
    int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? 0 : fail(&c, rc, what);
}

// First look at a freshly opened file: a file that is not a database fails
// here, before anything is written to it.
uint32_t prepareHive(Conn& c)
{
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c.db,
                                "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('reg_keys', 'reg_values')",
                                -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return fail(&c, rc, "sqlite3_prepare(schema)");
    rc = sqlite3_step(st);
    int tables = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW)
        return fail(&c, rc, "sqlite3_step(schema)");
    c.hasSchema = tables == 2;
    if (c.readOnly)
        return 0;

    st = nullptr;
    rc = sqlite3_prepare_v2(c.db, "PRAGMA journal_mode", -1, &st, nullptr);
    if (rc != SQLITE_OK)
        return fail(&c, rc, "sqlite3_prepare(journal_mode)");
    rc = sqlite3_step(st);
    bool wal = rc == SQLITE_ROW && sqlite3_column_text(st, 0) &&
               std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") == 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW)
        return fail(&c, rc, "sqlite3_step(journal_mode)");
    if (!wal)
        if (uint32_t err = execSql(c, "PRAGMA journal_mode=WAL", "journal_mode=WAL"))
            return err;

    if (!c.hasSchema) {
        if (uint32_t err = execSql(c, "BEGIN IMMEDIATE", "BEGIN(schema)"))
            return err;
        if (uint32_t err = execSql(c, kSchemaSql, "CREATE TABLE")) {
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return err;
        }
        if (uint32_t err = execSql(c, "COMMIT", "COMMIT(schema)")) {
            sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return err;
        }
        c.hasSchema = true;
    }
    return 0;
}

// prepareHive, waiting its turn while another connection is preparing the
// same hive. SQLite answers "busy" at once, without the busy handler, to a
// connection that meets another one switching the file to WAL (a change of
// journal mode from a read lock could deadlock), so several threads or
// processes using a new hive at the same moment would otherwise fail. Each
// step that failed left nothing half done, so the whole preparation is
// taken again, backing off as SQLite's own busy handler does.
uint32_t prepareHiveWaiting(Conn& c)
{
    static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    int waitedMs = 0;
    for (size_t attempt = 0;; ++attempt) {
        uint32_t err = prepareHive(c);
        if (err != ERROR_BUSY || waitedMs >= c.busyMs)
            return err;
        int delay = kDelaysMs[std::min(attempt, std::size(kDelaysMs) - 1)];
        delay = std::min(delay, c.busyMs - waitedMs);
        sqlite3_sleep(delay);
        waitedMs += delay;
    }
}

// `replaced` tells that the file changed between `before` and the open.
uint32_t openConn(const std::string& file, const struct stat* before, std::unique_ptr<Conn>& out, bool& replaced)
{
    replaced = false;
    auto c = std::make_unique<Conn>();
    c->pid = getpid();
    c->generation = gGeneration.load();
    c->busyMs = gBusyMs.load();
    bool readOnly = gReadOnly.load();

    if (!readOnly) {
        size_t slash = file.rfind('/');
        if (slash != std::string::npos && slash > 0 && !makeDirectories(file.substr(0, slash))) {
            uint32_t code = getLastError();
            tFailure = "mkdir(" + file.substr(0, slash) + ")";
            return code;
        }
    }

    // SQLite's default grabs a bulk page cache per connection up front;
    // these connections read a handful of pages, so let the cache grow on
    // demand instead.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0); });

    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        uint32_t code = fail(c.get(), rc, "sqlite3_open_v2");
        // Opened read-only, a hive that is not there cannot be made: the
        // same answer as for a file that cannot be written.
        return readOnly && (rc & 0xFF) == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : code;
    }
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, c->busyMs);
    // Read-only as asked, or because SQLite found the file unwritable.
    c->readOnly = sqlite3_db_readonly(c->db, "main") == 1;

    if (uint32_t err = prepareHiveWaiting(*c))
        return err;

    struct stat st{};
    if (sys().stat(file.c_str(), &st) != 0)
        return failErrno("stat", errno);
    // Replaced between the look before opening and now: which file we hold
    // is unknown, so open again.
    if (before && !sameFile(*before, st)) {
        replaced = true;
        tFailure = "hive replaced while opening";
        return ERROR_BUSY;
    }
    c->dev = st.st_dev;
    c->ino = st.st_ino;
    out = std::move(c);
    return 0;
}

// Whether an idle connection may serve a call on `file` as it is now.
bool usable(const Conn& c, bool exists, const struct stat& st)
{
    return exists && !c.broken && c.pid == getpid() && c.generation == gGeneration.load() && c.dev == st.st_dev &&
           c.ino == st.st_ino;
}

// One fewer connection open to `file` (under the pool's mutex).
void forget(Pool& p, const std::string& file)
{
    auto it = p.open.find(file);
    if (it != p.open.end() && --it->second == 0)
        p.open.erase(it);
    p.returned.notify_all();
}

// A connection to `file` for this call: an idle one that is still good,
// or a new one while fewer than kConnectionsPerHive are open, or the next
// one another call gives back.
uint32_t acquire(const std::string& file, Lease& out)
{
    if (file.empty() || file.find('\0') != std::string::npos) {
        tFailure = "no hive file";
        return ERROR_PATH_NOT_FOUND;
    }
    struct stat st{};
    bool exists = sys().stat(file.c_str(), &st) == 0;

    Pool& p = pool();
    std::vector<std::unique_ptr<Conn>> stale;   // closed outside the pool's lock
    {
        std::unique_lock g(p.mutex);
        for (;;) {
            for (auto it = p.idle.end(); it != p.idle.begin();) {
                --it;
                if (it->first != file)
                    continue;
                std::unique_ptr<Conn> c = std::move(it->second);
                it = p.idle.erase(it);
                if (usable(*c, exists, st)) {
                    int busyMs = gBusyMs.load();
                    if (busyMs != c->busyMs) {
                        sqlite3_busy_timeout(c->db, busyMs);
                        c->busyMs = busyMs;
                    }
                    out.hold(file, std::move(c));
                    g.unlock();
                    return 0;
                }
                forget(p, file);
                stale.push_back(std::move(c));
            }
            if (p.open[file] < kConnectionsPerHive) {
                ++p.open[file];   // this call's, from here on
                break;
            }
            p.returned.wait(g);
        }
    }
    stale.clear();

    std::unique_ptr<Conn> conn;
    bool replaced = false;
    uint32_t err = openConn(file, exists ? &st : nullptr, conn, replaced);
    if (replaced)
        err = openConn(file, nullptr, conn, replaced);
    {
        std::lock_guard g(p.mutex);
        if (err)
            forget(p, file);
        // Idle connections to hives no longer found are dropped here, so
        // the pool stays small when paths change (tests, new installs).
        for (auto it = p.idle.begin(); it != p.idle.end();) {
            struct stat s{};
            if (sys().stat(it->first.c_str(), &s) != 0 || s.st_dev != it->second->dev || s.st_ino != it->second->ino) {
                forget(p, it->first);
                stale.push_back(std::move(it->second));
                it = p.idle.erase(it);
            } else {
                ++it;
            }
        }
    }
    stale.clear();
    if (err)
        return err;
    out.hold(file, std::move(conn));
    return 0;
}

Lease::~Lease()
{
    if (!conn_)
        return;
    std::unique_ptr<Conn> gone;   // closed outside the pool's lock
    Pool& p = pool();
    std::lock_guard g(p.mutex);
    // A connection left inside a transaction, or after a failure that calls
    // for a fresh open, serves no other call.
    if (conn_->broken || conn_->pid != getpid() || (conn_->db && !sqlite3_get_autocommit(conn_->db))) {
        forget(p, file_);
        gone = std::move(conn_);
    } else {
        p.idle.emplace_back(std::move(file_), std::move(conn_));
        p.returned.notify_all();
    }
}

// A prepared statement of the connection, reset and unbound when the guard
// goes (the texts it binds must outlive it: declare them first).
class Stmt {
public:
    Stmt(Conn& c, Statement which)
    {
        sqlite3_stmt*& s = c.stmts[which];
        if (!s)
            rc_ = sqlite3_prepare_v3(c.db, kStatementSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        stmt_ = s;
    }
    ~Stmt()
    {
        if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    int prepareResult() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    void text(int i, const std::string& s) { sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC); }
    int step() { return sqlite3_step(stmt_); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs a statement that returns no rows.
uint32_t run(Conn& c, Statement which, const char* what)
{
    Stmt s(c, which);
    if (s.prepareResult() != SQLITE_OK)
        return fail(&c, s.prepareResult(), what);
    int rc = s.step();
    return rc == SQLITE_DONE ? 0 : fail(&c, rc, what);
}

// Runs `body` inside a write transaction; rolls back when anything fails.
template <typename Body>
uint32_t inTransaction(Conn& c, Body&& body)
{
    if (uint32_t err = run(c, S_BEGIN, "BEGIN"))
        return err;
    uint32_t err = body();
    if (!err)
        err = run(c, S_COMMIT, "COMMIT");
    if (err && !sqlite3_get_autocommit(c.db))
        run(c, S_ROLLBACK, "ROLLBACK");
    return err;
}

// 0 and `exists` set, or an error.
uint32_t keyExists(Conn& c, const std::string& path, bool& exists)
{
    exists = false;
    if (path.empty()) {
        exists = true;    // the hive's root is always there
        return 0;
    }
    if (!c.hasSchema)
        return 0;
    Stmt s(c, S_KEY_EXISTS);
    if (s.prepareResult() != SQLITE_OK)
        return fail(&c, s.prepareResult(), "prepare(key exists)");
    s.text(1, path);
    int rc = s.step();
    if (rc == SQLITE_ROW) {
        exists = true;
        return 0;
    }
    return rc == SQLITE_DONE ? 0 : fail(&c, rc, "SELECT reg_keys");
}

uint32_t invalid(const char* what)
{
    tFailure = what;
    return ERROR_INVALID_PARAMETER;
}

} // namespace

namespace testing {

void setRegistryReadOnly(bool readOnly)
{
    gReadOnly.store(readOnly);
    gGeneration.fetch_add(1);
}

void setRegistryBusyTimeoutMs(int ms) { gBusyMs.store(ms < 0 ? kDefaultBusyMs : ms); }

} // namespace testing

std::string regLastFailure() { return tFailure; }

std::string hivePath(Hive hive) { return hive == Hive::LocalMachine ? machineDbPath() : userDbPath(); }

uint32_t regCreateKey(Hive hive, const RegKey* parent, std::u16string_view subPath, RegKey& out)
{
    out.close();
    if (parent && !parent->isOpen())
        return invalid("parent key not open");
    std::string file = parent ? parent->hivePath : hivePath(hive);
    std::u16string full;
    if (!detail::joinRegistryPath(parent ? std::u16string_view(parent->path) : std::u16string_view(), subPath, full))
        return invalid("bad key name");

    Lease lease;
    if (uint32_t err = acquire(file, lease))
        return err;
    Conn* c = lease.get();
    if (c->readOnly) {
        tFailure = "hive is read-only";
        return ERROR_ACCESS_DENIED;
    }
    std::string path = toUtf8(full);
    bool exists = false;
    // Most opens find the key: no write lock is taken for them.
    if (uint32_t err = keyExists(*c, path, exists))
        return err;
    if (!exists) {
        uint32_t err = inTransaction(*c, [&]() -> uint32_t {
            // The key and every parent of it.
            for (size_t i = 0; i <= path.size(); ++i) {
                if (i != path.size() && path[i] != '\\')
                    continue;
                std::string prefix = path.substr(0, i);
                Stmt s(*c, S_KEY_INSERT);
                if (s.prepareResult() != SQLITE_OK)
                    return fail(c, s.prepareResult(), "prepare(insert key)");
                s.text(1, prefix);
                int rc = s.step();
                if (rc != SQLITE_DONE)
                    return fail(c, rc, "INSERT reg_keys");
            }
            return 0;
        });
        if (err)
            return err;
    }
    out.hivePath = std::move(file);
    out.path = std::move(full);
    return 0;
}

uint32_t regOpenKey(Hive hive, const RegKey* parent, std::u16string_view subPath, bool write, RegKey& out)
{
    out.close();
    if (parent && !parent->isOpen())
        return invalid("parent key not open");
    std::string file = parent ? parent->hivePath : hivePath(hive);
    std::u16string full;
    if (!detail::joinRegistryPath(parent ? std::u16string_view(parent->path) : std::u16string_view(), subPath, full))
        return invalid("bad key name");

    Lease lease;
    if (uint32_t err = acquire(file, lease))
        return err;
    Conn* c = lease.get();
    if (write && c->readOnly) {
        tFailure = "hive is read-only";
        return ERROR_ACCESS_DENIED;
    }
    bool exists = false;
    if (uint32_t err = keyExists(*c, toUtf8(full), exists))
        return err;
    if (!exists) {
        tFailure = "no such key";
        return ERROR_FILE_NOT_FOUND;
    }
    out.hivePath = std::move(file);
    out.path = std::move(full);
    return 0;
}

uint32_t regQueryValue(const RegKey& key, std::u16string_view name, uint32_t* type, void* data, uint32_t* size)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    if (data && !size)
        return invalid("data without size");
    Lease lease;
    if (uint32_t err = acquire(key.hivePath, lease))
        return err;
    Conn* c = lease.get();
    if (!c->hasSchema) {
        tFailure = "no such value";
        return ERROR_FILE_NOT_FOUND;
    }
    std::string path = toUtf8(key.path);
    std::string valueName = toUtf8(name);
    Stmt s(*c, S_VALUE_GET);
    if (s.prepareResult() != SQLITE_OK)
        return fail(c, s.prepareResult(), "prepare(query value)");
    s.text(1, path);
    s.text(2, valueName);
    int rc = s.step();
    if (rc == SQLITE_DONE) {
        tFailure = "no such value";
        return ERROR_FILE_NOT_FOUND;
    }
    if (rc != SQLITE_ROW)
        return fail(c, rc, "SELECT reg_values");
    if (type)
        *type = static_cast<uint32_t>(sqlite3_column_int64(s.get(), 0));
    const void* blob = sqlite3_column_blob(s.get(), 1);
    auto length = static_cast<uint32_t>(sqlite3_column_bytes(s.get(), 1));
    if (!size)
        return 0;
    if (data && *size < length) {
        *size = length;
        return ERROR_MORE_DATA;
    }
    if (data && length)
        std::memcpy(data, blob, length);
    *size = length;
    return 0;
}

uint32_t regSetValue(const RegKey& key, std::u16string_view name, uint32_t type, const void* data, uint32_t size)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    if (!data && size)
        return invalid("size without data");
    if (size > 0x7FFFFFFFu)
        return invalid("value too large");
    Lease lease;
    if (uint32_t err = acquire(key.hivePath, lease))
        return err;
    Conn* c = lease.get();
    if (c->readOnly) {
        tFailure = "hive is read-only";
        return ERROR_ACCESS_DENIED;
    }
    std::string path = toUtf8(key.path);
    std::string valueName = toUtf8(name);
    static const uint8_t kEmpty = 0;   // a zero-length blob, not NULL
    Stmt s(*c, S_VALUE_SET);
    if (s.prepareResult() != SQLITE_OK)
        return fail(c, s.prepareResult(), "prepare(set value)");
    s.text(1, path);
    s.text(2, valueName);
    sqlite3_bind_int64(s.get(), 3, type);
    sqlite3_bind_blob(s.get(), 4, size ? data : &kEmpty, static_cast<int>(size), SQLITE_STATIC);
    int rc = s.step();
    if (rc != SQLITE_DONE)
        return fail(c, rc, "INSERT reg_values");
    if (sqlite3_changes(c->db) == 0) {
        tFailure = "key was deleted";
        return ERROR_FILE_NOT_FOUND;
    }
    return 0;
}

uint32_t regDeleteValue(const RegKey& key, std::u16string_view name)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    Lease lease;
    if (uint32_t err = acquire(key.hivePath, lease))
        return err;
    Conn* c = lease.get();
    if (c->readOnly) {
        tFailure = "hive is read-only";
        return ERROR_ACCESS_DENIED;
    }
    std::string path = toUtf8(key.path);
    std::string valueName = toUtf8(name);
    Stmt s(*c, S_VALUE_DELETE);
    if (s.prepareResult() != SQLITE_OK)
        return fail(c, s.prepareResult(), "prepare(delete value)");
    s.text(1, path);
    s.text(2, valueName);
    int rc = s.step();
    if (rc != SQLITE_DONE)
        return fail(c, rc, "DELETE reg_values");
    if (sqlite3_changes(c->db) == 0) {
        tFailure = "no such value";
        return ERROR_FILE_NOT_FOUND;
    }
    return 0;
}

uint32_t regDeleteKey(const RegKey& key)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    Lease lease;
    if (uint32_t err = acquire(key.hivePath, lease))
        return err;
    Conn* c = lease.get();
    if (c->readOnly || key.path.empty()) {
        tFailure = key.path.empty() ? "the hive's root cannot be deleted" : "hive is read-only";
        return ERROR_ACCESS_DENIED;
    }
    std::string path = toUtf8(key.path);
    std::string below = path + "\\";
    std::string after = path + "]";
    return inTransaction(*c, [&]() -> uint32_t {
        bool exists = false;
        if (uint32_t err = keyExists(*c, path, exists))
            return err;
        if (!exists) {
            tFailure = "no such key";
            return ERROR_FILE_NOT_FOUND;
        }
        {
            Stmt s(*c, S_KEY_HAS_SUBKEY);
            if (s.prepareResult() != SQLITE_OK)
                return fail(c, s.prepareResult(), "prepare(sub-keys)");
            s.text(1, below);
            s.text(2, after);
            int rc = s.step();
            if (rc == SQLITE_ROW) {
                // As the registry answers for a key that still has sub-keys.
                tFailure = "key has sub-keys";
                return ERROR_ACCESS_DENIED;
            }
            if (rc != SQLITE_DONE)
                return fail(c, rc, "SELECT sub-keys");
        }
        for (Statement which : {S_KEY_DELETE_VALUES, S_KEY_DELETE}) {
            Stmt s(*c, which);
            if (s.prepareResult() != SQLITE_OK)
                return fail(c, s.prepareResult(), "prepare(delete key)");
            s.text(1, path);
            int rc = s.step();
            if (rc != SQLITE_DONE)
                return fail(c, rc, "DELETE key");
        }
        return 0;
    });
}

} // namespace platform
