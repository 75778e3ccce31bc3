// The registry's shapes over one SQLite file per hive. Keys are full paths
// with backslashes; value names and data as the registry keeps them. Every
// call answers a system error number (0 on success) and keeps no state that
// another process could invalidate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class Hive { LocalMachine, CurrentUser };

enum : uint32_t { REG_SZ = 1, REG_BINARY = 3, REG_DWORD = 4 };

// An open key: which hive file and which path. Cheap to copy.
struct RegKey {
    std::string hivePath;      // database file
    std::u16string path;       // e.g. SOFTWARE\Kavex\KSSController
    bool isOpen() const { return !hivePath.empty(); }
    void close() { hivePath.clear(); path.clear(); }
};

// The hive's database file (from Paths).
std::string hivePath(Hive hive);

// Open a key for read and write access, creating it and its parents when
// missing (RegCreateKeyEx). `parent` may be null for a path from the hive's
// root. ERROR_ACCESS_DENIED when the hive cannot be written.
uint32_t regCreateKey(Hive hive, const RegKey* parent, std::u16string_view subPath, RegKey& out);
// Open an existing key (RegOpenKeyEx); ERROR_FILE_NOT_FOUND when missing.
// `write` asks for write access: ERROR_ACCESS_DENIED on an unwritable hive.
uint32_t regOpenKey(Hive hive, const RegKey* parent, std::u16string_view subPath, bool write, RegKey& out);

// RegQueryValueEx: `size` in, bytes of room; out, bytes of the value.
// ERROR_FILE_NOT_FOUND when there is no such value; ERROR_MORE_DATA when the
// room is too small (size then tells the size needed). `data` may be null to
// ask for the size only. `type` may be null.
uint32_t regQueryValue(const RegKey& key, std::u16string_view name, uint32_t* type, void* data, uint32_t* size);
// RegSetValueEx, in one transaction.
uint32_t regSetValue(const RegKey& key, std::u16string_view name, uint32_t type, const void* data, uint32_t size);
// RegDeleteValue; ERROR_FILE_NOT_FOUND when there is no such value.
uint32_t regDeleteValue(const RegKey& key, std::u16string_view name);
// RegDeleteKey of a key without sub-keys, with its values.
uint32_t regDeleteKey(const RegKey& key);

// The call that failed last on this thread and what it said, for diagnosis
// (the number the call answered is what callers act on).
std::string regLastFailure();

} // namespace platform
