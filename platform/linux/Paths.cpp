// Where the system keeps its files: the defaults, each overridable by an
// environment variable, and mkdir -p.
#include "platform/Paths.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// The variable's value when it is set and not empty.
const char* envValue(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::string fromEnv(const char* name, const char* fallback)
{
    const char* value = envValue(name);
    return value ? value : fallback;
}

std::string homeDir()
{
    if (const char* home = envValue("HOME"))
        return home;
    // No HOME (started by a service manager): the account's home directory.
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return {};
}

bool isDirectory(const std::string& path)
{
    struct stat st{};
    return sys().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string machineDbPath() { return fromEnv("KSS_MACHINE_DB", "/var/lib/kssc/machine.db"); }

std::string userDbPath()
{
    if (const char* path = envValue("KSS_USER_DB"))
        return path;
    // A relative XDG_CONFIG_HOME is to be ignored, as for every XDG variable.
    const char* config = envValue("XDG_CONFIG_HOME");
    if (config && config[0] == '/')
        return std::string(config) + "/kssc/user.db";
    std::string home = homeDir();
    if (home.empty())
        return {};
    return home + "/.config/kssc/user.db";
}

std::string machineKeyPath() { return fromEnv("KSS_MACHINE_KEY", "/var/lib/kssc/machine.key"); }

std::string runtimeDir() { return fromEnv("KSS_RUNTIME_DIR", "/run/kssc"); }

std::string userRuntimeDir()
{
    if (const char* dir = envValue("KSS_USER_RUNTIME_DIR"))
        return dir;
    const char* xdg = envValue("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/kssc";
    return {};
}

std::string servingRuntimeDir() { return runtimeDir(); }

std::string stationDir() { return fromEnv("KSS_STATION_DIR", ""); }

std::string tempDir()
{
    std::string dir = fromEnv("TMPDIR", "/tmp");
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir + '/';
}

bool makeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty() || path.find('\0') != std::string::npos) {
        setLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string target = path;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    // Each prefix ending before a '/', then the whole path.
    std::vector<size_t> ends;
    for (size_t i = 1; i < target.size(); ++i)
        if (target[i] == '/' && target[i - 1] != '/')
            ends.push_back(i);
    ends.push_back(target.size());

    bool createdLast = false;
    for (size_t end : ends) {
        std::string prefix = target.substr(0, end);
        createdLast = false;
        if (sys().mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
            createdLast = true;
            continue;
        }
        int err = errno;
        // Already there (perhaps made by another process just now, perhaps
        // on a read-only file system) and a directory: go on.
        if (isDirectory(prefix))
            continue;
        // A file in the way of a parent: the path, not the directory, is wrong.
        if (err == EEXIST && end != target.size())
            err = ENOTDIR;
        recordFailure("mkdir", err);
        return false;
    }
    // Like mkdir -p -m: the directory asked for gets the mode exactly, not
    // narrowed by the umask (the runtime directory must be 1777).
    if (createdLast && sys().chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) {
        recordFailure("chmod", errno);
        return false;
    }
    return true;
}

} // namespace platform
