// The service program's command line: the tokenizer, the settings it fills,
// the help text, and the fixed order in which the actions run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kss {

// One switch as written: the word without its leading "/", "-" or "--",
// and the value that followed it, if any.
struct CommandToken {
    std::string word;
    bool hasValue = false;   // false: the word ended at the end or at a "/"
    std::string value;       // quotes removed; may be empty with hasValue set

    bool operator==(const CommandToken&) const = default;
};

// The arguments after the program name joined with single blanks; an
// argument holding a blank comes back quoted, so it stays one token
// (platform::commandLineText).
std::string joinArguments(int argc, const char* const* argv);

// Splits a joined command line into switches. Any text is accepted.
std::vector<CommandToken> tokenizeCommandLine(std::string_view text);

// Whether `word` names a switch (case ignored).
bool isSwitchName(std::string_view word);

// Everything the command line asks for. All start false or empty.
struct ServiceSettings {
    bool help = false;
    bool invalid = false;
    bool uninstall = false;
    bool install = false;
    bool stop = false;
    bool start = false;
    bool grantStart = false;
    bool grantStop = false;
    bool console = false;
    bool persist = false;
    bool exit = false;
    bool logLevelGiven = false;
    uint32_t logLevel = 0;
    bool logFileGiven = false;
    std::u16string logFile;       // at most 259 units
    bool logFileTooLong = false;  // a /log value of 260 units or more was refused
};

// Longest log file name a /log switch may give, in UTF-16 units.
constexpr size_t MAX_LOG_FILE_UNITS = 259;

// The level as the LogLevel value has it and the default log file name, so
// that switches override them for this run.
void loadLogDefaults(ServiceSettings& settings);

// Applies every switch of `text` to `settings`.
void parseCommandLine(std::string_view text, ServiceSettings& settings);

// A /diag value as a level: a leading decimal number, else 0.
uint32_t levelFromText(std::string_view value);

extern const char kHelpText[];
extern const char kInvalidSwitchText[];
extern const char kLogFileTooLongText[];

// What the actions do; the control actions default to those of
// ServiceControl.h. runConsole and runService answer the exit code.
struct CommandActions {
    // Run first when /install or /uninstall is given, before anything is
    // stopped or deleted; none given: nothing to check.
    std::function<int()> checkInstall;
    std::function<int()> checkUninstall;
    std::function<int()> uninstallService;
    std::function<int()> installService;
    std::function<int(bool start, bool stop)> grantAccess;
    std::function<int(bool quiet)> stopService;
    std::function<int()> startService;
    std::function<int(const ServiceSettings&)> runConsole;   // run in the console
    std::function<int(const ServiceSettings&)> runService;   // hand over to the service manager
};
CommandActions controlActions();

// Runs the actions of parsed settings in their fixed order; answers the
// program's exit code.
int runActions(ServiceSettings& settings, const CommandActions& actions);

// The whole command line: defaults, switches, actions.
int runCommandLine(std::string_view text, const CommandActions& actions);

// The process exit status for a result of runCommandLine. A status has only
// eight bits, and a number such as 1060 would reach the shell as its low
// byte (36), a multiple of 256 as success. So: 0 stays 0; the system's
// numbers from 1 to 239 stay as they are; the larger ones the program ends
// with get 240 to 254 each (kExitStatuses); anything else is 255. The
// printed message and the event log keep the full number.
int exitStatus(int result);

struct ExitStatusEntry {
    uint32_t error;   // the system's number
    int status;       // what the shell sees
};
extern const ExitStatusEntry kExitStatuses[];
extern const size_t kExitStatusCount;

} // namespace kss
