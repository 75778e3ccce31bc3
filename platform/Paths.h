// Where the system keeps its files. Each path can be overridden by an
// environment variable, which every test sets to a private directory.
#pragma once

#include <string>

namespace platform {

std::string machineDbPath();   // KSS_MACHINE_DB, else /var/lib/kssc/machine.db
std::string userDbPath();      // KSS_USER_DB, else $XDG_CONFIG_HOME/kssc/user.db or ~/.config/kssc/user.db
std::string machineKeyPath();  // KSS_MACHINE_KEY, else /var/lib/kssc/machine.key
std::string runtimeDir();      // KSS_RUNTIME_DIR, else /run/kssc: the service's, written by root only
// The user's own folder for the link: KSS_USER_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/kssc (private to the user); empty when neither is set.
std::string userRuntimeDir();
// Where this process makes its pipes and its instance lock: runtimeDir()
// when it is root or may write that folder as its owner, else userRuntimeDir()
// (a desktop controller of an ordinary user).
std::string servingRuntimeDir();
std::string stationDir();      // KSS_STATION_DIR, else empty (no simulated stations)
// Temporary folder with a trailing '/': $TMPDIR, else /tmp.
std::string tempDir();

// Create a directory and its parents; true when it exists afterwards. A
// directory this call makes at `path` gets `mode` exactly, whatever the umask.
bool makeDirectories(const std::string& path, unsigned mode = 0755);

} // namespace platform
