// kss-ctl: inspect and drive the station manager of the running service
// from a shell, through the same client proxy the desktop program uses.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kss {

// Exit codes.
constexpr int CTL_OK = 0;
constexpr int CTL_REFUSED = 1;       // the service answered no (refused or failed)
constexpr int CTL_USAGE = 2;         // a command line kss-ctl does not know
constexpr int CTL_UNREACHABLE = 3;   // no service answers on its pipe

// Runs one command line (without the program name). `watch` runs until
// SIGINT or SIGTERM.
int runKssCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace kss
