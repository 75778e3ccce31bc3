// Facts about the host and its environment.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// An interface other than loopback is up and running with an address.
bool isNetworkAlive();

// The host's DNS name; false when it cannot be read.
bool hostName(std::u16string& out);

// First IPv4 address of an interface of this host (not loopback), dotted;
// false when the host has none.
bool hostIPv4(std::u16string& out);

// Full path of the running program; empty when unknown.
std::string executablePath();

// Raises the process's soft limit on open descriptors to its hard limit, once
// at start-up: every station costs a handful, and the usual soft limit of
// 1,024 runs out long before a full hub of stations does. Answers the soft
// limit in force afterwards (0 when it cannot be read).
uint64_t raiseOpenFileLimit();

// The soft limit on open descriptors now; 0 when it cannot be read.
uint64_t openFileLimit();

// Whether one more descriptor cannot be had right now: the process is at its
// limit (EMFILE) or the system's file table is full (ENFILE). Used after a
// failure whose own report does not say why, so the log can name the cause.
bool outOfDescriptors();

// Log text for running out of descriptors, with the limit in force:
// "too many open files: the process may hold 1024 descriptors".
std::string descriptorShortageText();

} // namespace platform
