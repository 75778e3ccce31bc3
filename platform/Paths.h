// Where the system keeps its files. Each path can be overridden by an
// environment variable, which every test sets to a private directory.
#pragma once

#include <string>

namespace platform {

std::string machineDbPath();   // KSS_MACHINE_DB, else /var/lib/kssc/machine.db
std::string userDbPath();      // KSS_USER_DB, else $XDG_CONFIG_HOME/kssc/user.db or ~/.config/kssc/user.db
std::string machineKeyPath();  // KSS_MACHINE_KEY, else /var/lib/kssc/machine.key
std::string runtimeDir();      // KSS_RUNTIME_DIR, else /run/kssc: the service's, written by root only
// Modes of the folders made for serving: the service's is readable by every
// user (they connect to its socket and look at its lock); a user's is theirs.
constexpr unsigned RUNTIME_DIR_MODE = 0755;
constexpr unsigned USER_RUNTIME_DIR_MODE = 0700;
// The user's own folder for the link: KSS_USER_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/kssc (private to the user); empty when neither is set.
std::string userRuntimeDir();
// Where this process makes its pipes and its instance lock: runtimeDir()
// when it is root, owns that folder, or could make it (it is missing and its
// parent is writable by this process); else userRuntimeDir() (a desktop
// controller of an ordinary user), made with mode 0700 when missing; else,
// when there is no user folder either, runtimeDir() (what fails there later
// names the folder).
std::string servingRuntimeDir();
// Whether `dir` can hold names that no other user may create, replace or
// jam: it exists, is a directory itself (not a symbolic link to one), belongs
// to this process's user or to root, and is writable by neither its group nor
// others. When not, `problem` is one sentence naming the folder and what is
// wrong with it, for a log line and the console.
bool runtimeDirIsSafe(const std::string& dir, std::string& problem);
// The process runs as root (effective uid 0): the service, which serves
// every user from runtimeDir().
bool runningAsRoot();
std::string stationDir();      // KSS_STATION_DIR, else empty (no simulated stations)
// Temporary folder with a trailing '/': $TMPDIR, else /tmp.
std::string tempDir();

// Create a directory and its parents; true when it exists afterwards. A
// directory this call makes at `path` gets `mode` exactly, whatever the umask.
bool makeDirectories(const std::string& path, unsigned mode = 0755);

} // namespace platform
