// Where the system keeps its things on Windows. The hives are the registry's
// own (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER); KSS_MACHINE_DB and
// KSS_USER_DB move a hive to a private test key (see Registry.cpp). The
// other overrides hold Windows paths; under Wine, /tmp/x is Z:\tmp\x.
#include "platform/Paths.h"

#include "platform/win32/Win32.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

namespace win32 {

std::string environment(const char* name)
{
    const std::wstring wide = wideFromUtf8(name);
    const wchar_t* value = _wgetenv(wide.c_str());
    return value ? utf8FromWide(value, wcslen(value)) : std::string();
}

} // namespace win32

namespace {

using win32::environment;

std::string orDefault(const char* name, std::string fallback)
{
    std::string value = environment(name);
    return value.empty() ? fallback : value;
}

std::string withoutTrailingSeparator(std::string path)
{
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    return path;
}

} // namespace

std::string machineDbPath() { return orDefault("KSS_MACHINE_DB", "HKEY_LOCAL_MACHINE"); }
std::string userDbPath() { return orDefault("KSS_USER_DB", "HKEY_CURRENT_USER"); }
// Pass keys are protected with DPAPI's machine key, which no file holds.
std::string machineKeyPath() { return orDefault("KSS_MACHINE_KEY", "DPAPI (machine scope)"); }

std::string runtimeDir()
{
    std::string value = environment("KSS_RUNTIME_DIR");
    if (!value.empty())
        return withoutTrailingSeparator(value);
    std::string data = orDefault("ProgramData", "C:\\ProgramData");
    return withoutTrailingSeparator(data) + "\\Kavex\\KSSController";
}

std::string userRuntimeDir()
{
    std::string value = environment("KSS_USER_RUNTIME_DIR");
    if (!value.empty())
        return withoutTrailingSeparator(value);
    std::string local = environment("LOCALAPPDATA");
    if (local.empty())
        return {};
    return withoutTrailingSeparator(local) + "\\Kavex\\KSSController";
}

std::string servingRuntimeDir() { return runningAsRoot() ? runtimeDir() : userRuntimeDir(); }

bool runtimeDirIsSafe(const std::string& dir, std::string& problem)
{
    // Who may create or replace names there is the folder's access list,
    // which an administrator's folder under ProgramData inherits; what is
    // checked here is that it is a folder itself, not a link to one.
    const DWORD attributes = GetFileAttributesW(win32::wideFromUtf8(dir).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        problem = "the folder \"" + dir + "\" cannot be examined (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = "\"" + dir + "\" is not a folder";
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        problem = "the folder \"" + dir + "\" is a link";
        return false;
    }
    problem.clear();
    return true;
}

// The service's counterpart of root: a member of the Administrators group
// whose token has that membership in force (elevated), or LocalSystem.
bool runningAsRoot()
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

std::string stationDir() { return withoutTrailingSeparator(environment("KSS_STATION_DIR")); }

std::string tempDir()
{
    std::string dir = environment("TMPDIR");
    if (dir.empty()) {
        wchar_t buffer[MAX_PATH + 2];
        const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
        dir = n > 0 && n <= MAX_PATH + 1 ? win32::utf8FromWide(buffer, n) : std::string("C:\\Windows\\Temp\\");
    }
    if (dir.back() != '\\' && dir.back() != '/')
        dir += '\\';
    return dir;
}

// Access on Windows comes from the parent's inherited access list; `mode`
// has no counterpart.
bool makeDirectories(const std::string& path, unsigned /*mode*/)
{
    std::error_code ec;
    const std::filesystem::path p(win32::wideFromUtf8(path));
    std::filesystem::create_directories(p, ec);
    return std::filesystem::is_directory(p, ec);
}

} // namespace platform
