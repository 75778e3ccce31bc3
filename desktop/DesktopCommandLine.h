// KSSController's command line: switches split at "/" and blanks, read in
// order, later ones overriding earlier ones flag by flag; fork hands the
// rest of the line to a new copy of the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/IKMSSMain.h"

namespace kss {

struct DesktopSettings {
    // [0] hosted by the service, [1] controller, [2] no clients, [3] tray.
    ManagerOptions options{0, 1, 0, 1, 1, 1};
    bool help = false;
    bool about = false;
    bool fork = false;
    bool stop = false;
    bool persist = false;
    bool logGiven = false;
    bool levelGiven = false;
    bool exit = false;
    uint32_t level = 0;
    std::u16string logPath;        // at most 259 units
    bool logTooLong = false;       // a /log value of 260 units or more was refused
    std::string forkRest;          // what follows fork, for the new copy's line
    bool forkHasRest = false;
};

constexpr size_t MAX_DESKTOP_LOG_UNITS = 259;
// Longest relaunch line (program name in quotes and arguments).
constexpr size_t MAX_RELAUNCH_CHARS = 260;

// Applies every switch of `text` to `settings`. Any text is accepted.
void parseDesktopCommandLine(std::string_view text, DesktopSettings& settings);

// The argument the new copy gets for fork: "/" and the rest of the line;
// empty when nothing followed fork.
std::string relaunchArgument(const DesktopSettings& settings);

// The start line as the log gets it.
std::string startLine(const DesktopSettings& settings);

} // namespace kss
