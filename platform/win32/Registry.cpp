// The registry itself. A RegKey names its hive's root and the key's path
// below it; every call opens the key, does its work and closes it, so no
// handle outlives a call and nothing another process changes is cached.
//
// KSS_MACHINE_DB and KSS_USER_DB move a hive into a private test key,
// HKEY_CURRENT_USER\Software\KavexTest\<the variable's text with every \, /
// and : made _>, so tests never touch the machine's own settings.
#include "platform/Registry.h"

#include "platform/detail/RegistryPath.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <string>

namespace platform {

namespace {

// Each thread keeps its own text, read back through regLastFailure; invalid, failed and
// regDeleteKey's root refusal set it, and nothing clears it on success, so it may describe an
// earlier call.
thread_local std::string tFailure;   // the last failed call, for diagnosis

constexpr char kMachineRoot[] = "HKEY_LOCAL_MACHINE";
constexpr char kUserRoot[] = "HKEY_CURRENT_USER";
constexpr char16_t kTestKey[] = u"Software\\KavexTest\\";

// The root key and the path of the hive below it.
struct HiveRoot {
    HKEY root = nullptr;
    std::u16string prefix;   // ends with a backslash when not empty
};

// Accepts exactly the two root names, or "HKEY_CURRENT_USER\" followed by a path, which becomes
// the prefix with a backslash added: "HKEY_CURRENT_USER\Software\KavexTest\C__tmp_db" gives HKCU
// and prefix "Software\KavexTest\C__tmp_db\". Anything else, including a path under
// HKEY_LOCAL_MACHINE, is refused.
bool parseHive(const std::string& hive, HiveRoot& out)
{
    if (hive == kMachineRoot) {
        out = {HKEY_LOCAL_MACHINE, {}};
        return true;
    }
    if (hive == kUserRoot) {
        out = {HKEY_CURRENT_USER, {}};
        return true;
    }
    const std::string test = std::string(kUserRoot) + "\\";
    if (hive.compare(0, test.size(), test) == 0) {
        const std::wstring rest = win32::wideFromUtf8(hive.substr(test.size()));
        // wchar_t is a 16-bit UTF-16 unit on Windows, so the units are copied one for one.
        out = {HKEY_CURRENT_USER, std::u16string(rest.begin(), rest.end()) + u"\\"};
        return true;
    }
    return false;
}

// Records the reason and reports it as ERROR_INVALID_PARAMETER.
uint32_t invalid(const char* what)
{
    tFailure = what;
    return ERROR_INVALID_PARAMETER;
}

// The registry's own status is returned unchanged, and also recorded with the call's name.
uint32_t failed(const char* call, LSTATUS status)
{
    tFailure = std::string(call) + ": " + std::to_string(status);
    return static_cast<uint32_t>(status);
}

// Only a reinterpretation: on Windows char16_t and wchar_t hold the same UTF-16 units.
const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// A string_view need not end in a terminator; the copy gives c_str() one for the Win32 calls.
std::u16string terminated(std::u16string_view text) { return std::u16string(text); }

// Opens `key` with `access`; the caller closes the handle.
uint32_t openHandle(const RegKey& key, REGSAM access, HKEY& out)
{
    HiveRoot hive;
    if (!parseHive(key.hivePath, hive))
        return invalid("unknown hive");
    // With no test prefix, this is just the key's path below the root.
    const std::u16string full = hive.prefix + key.path;
    LSTATUS status = RegOpenKeyExW(hive.root, wide(full), 0, access, &out);
    if (status != ERROR_SUCCESS)
        return failed("RegOpenKeyEx", status);
    return 0;
}

// Closes on every return path, so each handle lives only for the call that opened it.
class KeyHandle {
public:
    ~KeyHandle()
    {
        if (h)
            RegCloseKey(h);
    }
    HKEY h = nullptr;
};

} // namespace

std::string regLastFailure() { return tFailure; }

// A root name in the override is used as is; anything else names a test key. KSS_USER_DB
// "C:\tmp\db" becomes "C__tmp_db", so the result is
// "HKEY_CURRENT_USER\Software\KavexTest\C__tmp_db", which parseHive then accepts.
std::string hivePath(Hive hive)
{
    const std::string path = hive == Hive::LocalMachine ? machineDbPath() : userDbPath();
    if (path == kMachineRoot || path == kUserRoot)
        return path;
    std::string name = path;
    for (char& c : name)
        if (c == '\\' || c == '/' || c == ':')
            c = '_';
    const std::u16string test(kTestKey);
    // Each char16_t of the ASCII key text becomes one char.
    return std::string(kUserRoot) + "\\" + std::string(test.begin(), test.end()) + name;
}

// Creates the key, or opens it if it exists, then closes the handle at once; `out` holds only the
// hive text and the joined path. A parent's hive takes precedence over `hive`.
uint32_t regCreateKey(Hive hive, const RegKey* parent, std::u16string_view subPath, RegKey& out)
{
    // Closed first, so any failure below leaves `out` closed.
    out.close();
    if (parent && !parent->isOpen())
        return invalid("parent key not open");
    std::string hiveText = parent ? parent->hivePath : hivePath(hive);
    std::u16string full;
    if (!detail::joinRegistryPath(parent ? std::u16string_view(parent->path) : std::u16string_view(), subPath, full))
        return invalid("bad key name");
    HiveRoot root;
    if (!parseHive(hiveText, root))
        return invalid("unknown hive");
    const std::u16string path = root.prefix + full;
    KeyHandle key;
    LSTATUS status = RegCreateKeyExW(root.root, wide(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_READ | KEY_WRITE, nullptr, &key.h, nullptr);
    if (status != ERROR_SUCCESS)
        return failed("RegCreateKeyEx", status);
    out.hivePath = std::move(hiveText);
    out.path = std::move(full);
    return 0;
}

// `out` is assigned only after the key opens, so every failure leaves it closed. `write` only
// chooses the access tested here; each later call reopens the key with the access it needs.
uint32_t regOpenKey(Hive hive, const RegKey* parent, std::u16string_view subPath, bool write, RegKey& out)
{
    out.close();
    if (parent && !parent->isOpen())
        return invalid("parent key not open");
    RegKey candidate;
    candidate.hivePath = parent ? parent->hivePath : hivePath(hive);
    if (!detail::joinRegistryPath(parent ? std::u16string_view(parent->path) : std::u16string_view(), subPath, candidate.path))
        return invalid("bad key name");
    KeyHandle key;
    if (uint32_t err = openHandle(candidate, write ? KEY_READ | KEY_WRITE : KEY_READ, key.h))
        return err;
    out = std::move(candidate);
    return 0;
}

// With `size` and no `data`, the call only asks a size: *size receives the bytes needed and the
// result is success. With a buffer too small, ERROR_MORE_DATA is returned, and *type and *size are
// still set.
uint32_t regQueryValue(const RegKey& key, std::u16string_view name, uint32_t* type, void* data, uint32_t* size)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    if (data && !size)
        return invalid("data without size");
    KeyHandle h;
    if (uint32_t err = openHandle(key, KEY_QUERY_VALUE, h.h))
        return err;
    const std::u16string valueName = terminated(name);
    DWORD valueType = 0;
    // The buffer's capacity on entry, the value's length on return.
    DWORD bytes = size ? *size : 0;
    LSTATUS status = RegQueryValueExW(h.h, wide(valueName), nullptr, &valueType, static_cast<BYTE*>(data),
                                      size ? &bytes : nullptr);
    if (status == ERROR_MORE_DATA && !data)
        status = ERROR_SUCCESS;   // a size question is answered, not refused
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
        return failed("RegQueryValueEx", status);
    if (type)
        *type = valueType;
    if (size)
        *size = bytes;
    return static_cast<uint32_t>(status);
}

uint32_t regSetValue(const RegKey& key, std::u16string_view name, uint32_t type, const void* data, uint32_t size)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    if (!data && size)
        return invalid("size without data");
    // Sizes above 0x7FFFFFFF are refused here, before the key is opened.
    if (size > 0x7FFFFFFFu)
        return invalid("value too large");
    KeyHandle h;
    if (uint32_t err = openHandle(key, KEY_SET_VALUE, h.h))
        return err;
    const std::u16string valueName = terminated(name);
    // A zero-length value still hands the call a real pointer, since `data` may be null when
    // `size` is zero.
    static const BYTE kEmpty = 0;
    LSTATUS status = RegSetValueExW(h.h, wide(valueName), 0, type, size ? static_cast<const BYTE*>(data) : &kEmpty,
                                    size);
    if (status != ERROR_SUCCESS)
        return failed("RegSetValueEx", status);
    return 0;
}

uint32_t regDeleteValue(const RegKey& key, std::u16string_view name)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    KeyHandle h;
    if (uint32_t err = openHandle(key, KEY_SET_VALUE, h.h))
        return err;
    const std::u16string valueName = terminated(name);
    LSTATUS status = RegDeleteValueW(h.h, wide(valueName));
    if (status != ERROR_SUCCESS)
        return failed("RegDeleteValue", status);
    return 0;
}

uint32_t regDeleteKey(const RegKey& key)
{
    if (!key.isOpen())
        return ERROR_INVALID_HANDLE;
    // An empty path is the hive's root, or the test key standing in for it.
    if (key.path.empty()) {
        tFailure = "the hive's root cannot be deleted";
        return ERROR_ACCESS_DENIED;
    }
    HiveRoot root;
    if (!parseHive(key.hivePath, root))
        return invalid("unknown hive");
    const std::u16string full = root.prefix + key.path;
    // RegDeleteKey refuses a key that still has sub-keys (access denied).
    LSTATUS status = RegDeleteKeyW(root.root, wide(full));
    if (status != ERROR_SUCCESS)
        return failed("RegDeleteKey", status);
    return 0;
}

} // namespace platform
