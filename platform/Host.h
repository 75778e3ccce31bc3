// Facts about the host and its environment.
#pragma once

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

} // namespace platform
