// Where the system keeps its files: the defaults, each overridable by an
// environment variable, and mkdir -p.
#include "platform/Paths.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The path without trailing slashes ("/" stays), so that lstat looks at a
// link at the name itself rather than at what it points to.
std::string trimmed(const std::string& path)
{
    std::string out = path;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// The folder `path` lies in: "/" for "/x", "." for a bare name.
std::string parentOf(const std::string& path)
{
    size_t cut = path.rfind('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

// Whether this process could make the missing folder `path`: the nearest
// folder above it that exists is writable by it.
bool couldMake(const std::string& path)
{
    std::string above = parentOf(path);
    struct stat st{};
    for (int depth = 0; depth < 64; ++depth) {
        if (sys().lstat(above.c_str(), &st) == 0)
            return S_ISDIR(st.st_mode) && sys().access(above.c_str(), W_OK | X_OK) == 0;
        if (errno != ENOENT || above == "/" || above == ".")
            return false;
        above = parentOf(trimmed(above));
    }
    return false;
}

// A name as it can stand in a log line: control characters shown as '?'.
std::string printable(const std::string& text)
{
    std::string out;
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
    return out;
}

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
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

bool runningAsRoot() { return ::geteuid() == 0; }

std::string servingRuntimeDir()
{
    const std::string service = runtimeDir();
    if (runningAsRoot())
        return service;
    // A folder of this user's own (a test's, a developer's) serves as the
    // service's would; one of root's or another user's is not ours to use.
    const std::string name = trimmed(service);
    struct stat st{};
    if (sys().lstat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return service;
    } else if (errno == ENOENT && couldMake(name)) {
        return service;
    }
    const std::string user = userRuntimeDir();
    if (user.empty())
        return service;
    // A folder that cannot be made is named by the bind or lock that fails
    // in it next.
    makeDirectories(user, USER_RUNTIME_DIR_MODE);
    return user;
}

bool runtimeDirIsSafe(const std::string& dir, std::string& problem)
{
    problem.clear();
    const std::string shown = "the runtime folder \"" + printable(dir) + "\"";
    const uid_t me = ::geteuid();
    const std::string owner = me == 0 ? std::string("owned by root with mode 0755")
                                      : "owned by user " + std::to_string(me) + " and writable by no one else";
    if (dir.empty() || dir.find('\0') != std::string::npos) {
        problem = shown + " is not a folder name";
        return false;
    }
    struct stat st{};
    if (sys().lstat(trimmed(dir).c_str(), &st) != 0) {
        const int err = errno;
        problem = err == ENOENT ? shown + " does not exist"
                                : shown + " cannot be looked at (" + std::strerror(err) + ")";
        return false;
    }
    if (S_ISLNK(st.st_mode))
        problem = shown + " is a symbolic link; it must be a directory " + owner;
    else if (!S_ISDIR(st.st_mode))
        problem = shown + " is not a directory; it must be a directory " + owner;
    else if (st.st_uid != me && st.st_uid != 0)
        problem = shown + " belongs to user " + std::to_string(st.st_uid) + "; it must be " + owner;
    else if (st.st_mode & S_IWOTH)
        problem = shown + " is writable by every user (mode " + octal(st.st_mode) + "); it must be " + owner;
    else if (st.st_mode & S_IWGRP)
        problem = shown + " is writable by its group (mode " + octal(st.st_mode) + "); it must be " + owner;
    return problem.empty();
}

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
    // narrowed by the umask.
    if (createdLast && sys().chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) {
        recordFailure("chmod", errno);
        return false;
    }
    return true;
}

} // namespace platform
