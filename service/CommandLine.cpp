// The command line of KSSService.
#include "service/CommandLine.h"

#include "config/Reg.h"
#include "platform/Text.h"
#include "platform/WinError.h"
#include "service/ServiceControl.h"

#include <climits>
#include <cstdio>
#include <iterator>
#include <utility>

namespace kss {

const char kHelpText[] =
    "KSSController: Vivi Zadezuv Controller Service\n"
    "  /help         Display command-line help\n"
    "  /uninstall    Stop if neccessary and uninstall the KSSController service\n"
    "  /install      Install this executable as a service (service not already installed)\n"
    "  /reinstall    Uninstall followed by install\n"
    "  /stop         Stop the KSSController service\n"
    "  /start        Start the KSSControllers service\n"
    "  /restart      Stop and start the KSSControllers service\n"
    "  /grantstart   Grant rights to start service to 'Everyone'\n"
    "  /grantstop    Grant rights to stop service to 'Everyone'\n"
    "  /grantall     Grant rights for both stop and start to 'Everyone'\n"
    "  /console      Run service as a console-mode application\n"
    "  /log <file>   Set name of log/debug file; default is a temporary file in temporary folder\n"
    "  /diag <n>     Set diagnostic level; 1 = activity, 2 = messges, 3 = both\n"
    "  /persist      Write /diag and /log to registry\n"
    "  /exit         Force exit after processing command-line switches\n"
    "If no command-line options specified start as a service, otherwise exit.\n"
    "\n";

const char kInvalidSwitchText[] = "KSSController: Invalid switch.\n";

const char kLogFileTooLongText[] = "KSSController: Log file name too long; at most 259 characters.\n";

namespace {

// What each switch word sets. Words are matched without regard to case.
enum SwitchKind { SW_FLAGS, SW_LEVEL, SW_LOG };

struct SwitchDef {
    const char* word;
    SwitchKind kind;
    bool ServiceSettings::*first;    // SW_FLAGS: set both (second may be null)
    bool ServiceSettings::*second;
};

constexpr SwitchDef kSwitches[] = {
    {"help", SW_FLAGS, &ServiceSettings::help, nullptr},
    {"?", SW_FLAGS, &ServiceSettings::help, nullptr},
    {"uninstall", SW_FLAGS, &ServiceSettings::uninstall, nullptr},
    {"install", SW_FLAGS, &ServiceSettings::install, nullptr},
    {"reinstall", SW_FLAGS, &ServiceSettings::uninstall, &ServiceSettings::install},
    {"stop", SW_FLAGS, &ServiceSettings::stop, nullptr},
    {"start", SW_FLAGS, &ServiceSettings::start, nullptr},
    {"restart", SW_FLAGS, &ServiceSettings::stop, &ServiceSettings::start},
    {"grantstart", SW_FLAGS, &ServiceSettings::grantStart, nullptr},
    {"grantstop", SW_FLAGS, &ServiceSettings::grantStop, nullptr},
    {"grantall", SW_FLAGS, &ServiceSettings::grantStart, &ServiceSettings::grantStop},
    {"console", SW_FLAGS, &ServiceSettings::console, nullptr},
    {"diag", SW_LEVEL, nullptr, nullptr},
    {"debug", SW_LEVEL, nullptr, nullptr},
    {"log", SW_LOG, nullptr, nullptr},
    {"persist", SW_FLAGS, &ServiceSettings::persist, nullptr},
    {"exit", SW_FLAGS, &ServiceSettings::exit, nullptr},
};

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

const SwitchDef* findSwitch(std::string_view word)
{
    for (const SwitchDef& s : kSwitches)
        if (equalsNoCase(word, s.word))
            return &s;
    return nullptr;
}

bool endsWord(char c) { return c == ' ' || c == '"' || c == '/' || c == '='; }

// Length of the switch prefix at `pos`: "--", "-" or "/" (0 for none).
size_t prefixLength(std::string_view text, size_t pos)
{
    if (text.compare(pos, 2, "--") == 0)
        return 2;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '/'))
        return 1;
    return 0;
}

// End of the word starting at `pos`.
size_t wordEnd(std::string_view text, size_t pos)
{
    while (pos < text.size() && !endsWord(text[pos]))
        ++pos;
    return pos;
}

// Whether a value that would start at `pos` is the next switch instead.
// As written for Windows, a "/" always starts the next switch. On Linux a
// switch may also be written "-name" or "--name", so a value that looks like
// that starts the next switch too (a number such as "-1" stays a value); and
// since Linux paths begin with "/", a /log value beginning with "/" is a
// path unless the word after the "/" names a switch: "/log /tmp/x.log"
// names a file, "/log /console" is an empty value and then a switch.
bool startsNextSwitch(std::string_view text, size_t pos, bool pathValue)
{
    if (text[pos] == '/') {
        if (!pathValue)
            return true;
        size_t start = pos + 1;
        return isSwitchName(text.substr(start, wordEnd(text, start) - start));
    }
    if (text[pos] == '-') {
        size_t start = pos + prefixLength(text, pos);
        if (start >= text.size())
            return false;
        char c = text[start];
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '?';
    }
    return false;
}

} // namespace

bool isSwitchName(std::string_view word) { return findSwitch(word) != nullptr; }

std::string joinArguments(int argc, const char* const* argv) { return platform::commandLineText(argc, argv); }

std::vector<CommandToken> tokenizeCommandLine(std::string_view text)
{
    std::vector<CommandToken> tokens;
    size_t pos = 0;
    const size_t end = text.size();
    for (;;) {
        while (pos < end && text[pos] == ' ')
            ++pos;
        if (pos >= end)
            break;
        // The "/" (on Linux also "-" or "--") in front of the word is optional.
        pos += prefixLength(text, pos);

        CommandToken token;
        size_t wordStop = wordEnd(text, pos);
        token.word.assign(text.substr(pos, wordStop - pos));
        pos = wordStop;
        if (pos >= end || text[pos] == '/') {
            tokens.push_back(std::move(token));
            continue;
        }

        token.hasValue = true;
        const bool pathValue = equalsNoCase(token.word, "log");
        while (pos < end && (text[pos] == ' ' || text[pos] == '='))
            ++pos;
        if (pos >= end) {
            // Nothing after the blanks: an empty value.
        } else if (text[pos] == '"') {
            size_t close = text.find('"', pos + 1);
            size_t stop = close == std::string_view::npos ? end : close;
            token.value.assign(text.substr(pos + 1, stop - pos - 1));
            pos = close == std::string_view::npos ? end : close + 1;
        } else if (startsNextSwitch(text, pos, pathValue)) {
            // An empty value; the switch is read next.
        } else if (text[pos] == '/') {
            // An absolute path: slashes belong to it, a blank ends it.
            size_t stop = text.find(' ', pos);
            stop = stop == std::string_view::npos ? end : stop;
            token.value.assign(text.substr(pos, stop - pos));
            pos = stop;
        } else {
            size_t stop = pos;
            while (stop < end && text[stop] != ' ' && text[stop] != '/')
                ++stop;
            token.value.assign(text.substr(pos, stop - pos));
            pos = stop;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

uint32_t levelFromText(std::string_view value)
{
    // As a C runtime atoi: leading white space, a sign, digits; held to the
    // range of a 32-bit signed number.
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-'))
        negative = value[i++] == '-';
    int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        if (n > int64_t{INT_MAX} + 1)
            n = int64_t{INT_MAX} + 1;
    }
    if (negative)
        n = -n;
    if (n > INT_MAX)
        n = INT_MAX;
    return static_cast<uint32_t>(static_cast<int32_t>(n));
}

void loadLogDefaults(ServiceSettings& settings)
{
    uint32_t level = 0;
    if (!Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level))
        level = 0;
    settings.logLevel = level;
    char16_t path[MAX_PATH_UNITS] = {};
    Reg::defaultLogPath(path);
    settings.logFile.assign(path, platform::u16len(path, MAX_PATH_UNITS - 1));
}

void parseCommandLine(std::string_view text, ServiceSettings& settings)
{
    for (const CommandToken& token : tokenizeCommandLine(text)) {
        const SwitchDef* def = findSwitch(token.word);
        if (!def) {
            settings.invalid = true;
            continue;
        }
        switch (def->kind) {
        case SW_FLAGS:
            // A value after a flag is read and ignored.
            settings.*(def->first) = true;
            if (def->second)
                settings.*(def->second) = true;
            break;
        case SW_LEVEL:
            settings.logLevelGiven = true;
            settings.logLevel = token.hasValue ? levelFromText(token.value) : 3;
            break;
        case SW_LOG: {
            std::u16string file = token.hasValue ? platform::fromUtf8(token.value) : std::u16string();
            // The name has to fit the 260-unit buffer with its terminator.
            if (file.size() > MAX_LOG_FILE_UNITS || file.find(u'\0') != std::u16string::npos) {
                settings.logFileTooLong = true;
                break;
            }
            settings.logFileGiven = true;
            settings.logFile = std::move(file);
            break;
        }
        }
    }
}

CommandActions controlActions()
{
    CommandActions actions;
    actions.checkInstall = checkInstall;
    actions.checkUninstall = checkUninstall;
    actions.uninstallService = uninstallService;
    actions.installService = installService;
    actions.grantAccess = grantAccess;
    actions.stopService = stopService;
    actions.startService = startService;
    return actions;
}

namespace {

void print(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The error a failed configuration write left, never 0.
int persistFailure(const char* name)
{
    uint32_t err = platform::getLastError();
    std::printf("KSSController: Unable to write %s to the configuration (error %u).\n", name, err);
    std::fflush(stdout);
    return err != 0 ? static_cast<int>(err) : 1;
}

// An action the caller left out is one this program cannot do.
template <typename Fn, typename... Args>
int call(const Fn& action, Args&&... args)
{
    return action ? action(std::forward<Args>(args)...) : static_cast<int>(platform::ERROR_NOT_SUPPORTED);
}

} // namespace

int runActions(ServiceSettings& s, const CommandActions& a)
{
    if (s.invalid || s.help) {
        if (s.invalid)
            print(kInvalidSwitchText);
        print(kHelpText);
        return s.invalid ? 1 : 0;
    }
    if (s.logFileTooLong) {
        print(kLogFileTooLongText);
        return static_cast<int>(platform::ERROR_FILENAME_EXCED_RANGE);
    }

    if (s.persist) {
        if (s.logFileGiven) {
            if (!Reg::setValue(RV_LOG_FILE, nullptr, s.logFile.c_str(), 0))
                return persistFailure("LogFile");
            if (s.logFile.empty()) {
                char16_t path[MAX_PATH_UNITS] = {};
                Reg::defaultLogPath(path);
                s.logFile.assign(path, platform::u16len(path, MAX_PATH_UNITS - 1));
            }
        }
        if (s.logLevelGiven && !Reg::setValue(RV_LOG_LEVEL, nullptr, &s.logLevel, sizeof s.logLevel))
            return persistFailure("LogLevel");
    }

    int r = 0;
    // What would fail later is found before anything changes: a /reinstall
    // from a place the service cannot run from keeps the installed service,
    // and a service that will not be deleted is not stopped either.
    if (s.install && a.checkInstall && (r = a.checkInstall()) != 0)
        return r;
    if (s.uninstall && a.checkUninstall && (r = a.checkUninstall()) != 0)
        return r;
    if (s.uninstall) {
        // A failure here keeps a /reinstall from installing.
        if ((r = call(a.stopService, true)) != 0)
            return r;
        if ((r = call(a.uninstallService)) != 0)
            return r;
    }
    if (s.install && (r = call(a.installService)) != 0)
        return r;
    if (s.grantStart || s.grantStop) {
        if ((r = call(a.grantAccess, s.grantStart, s.grantStop)) != 0)
            return r;
    }
    if (s.stop && (r = call(a.stopService, false)) != 0)
        return r;
    if (s.start && (r = call(a.startService)) != 0)
        return r;
    if (s.exit)
        return 0;
    if (s.console)
        return call(a.runConsole, s);
    if (s.uninstall || s.install || s.grantStart || s.grantStop || s.stop || s.start)
        return 0;
    return call(a.runService, s);
}

const ExitStatusEntry kExitStatuses[] = {
    {platform::WAIT_TIMEOUT, 240},
    {platform::ERROR_SERVICE_REQUEST_TIMEOUT, 241},
    {platform::ERROR_SERVICE_ALREADY_RUNNING, 242},
    {platform::ERROR_SERVICE_DISABLED, 243},
    {platform::ERROR_SERVICE_DOES_NOT_EXIST, 244},
    {platform::ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 245},
    {platform::ERROR_SERVICE_NOT_ACTIVE, 246},
    {platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, 247},
    {platform::ERROR_PROCESS_ABORTED, 248},
    {platform::ERROR_SERVICE_EXISTS, 249},
    {platform::RPC_S_SERVER_UNAVAILABLE, 250},
    {platform::ERROR_NOT_ENOUGH_QUOTA, 251},
    {platform::ERROR_CANT_RESOLVE_FILENAME, 252},
};
const size_t kExitStatusCount = std::size(kExitStatuses);

int exitStatus(int result)
{
    if (result == 0)
        return 0;
    if (result > 0 && result < 240)
        return result;
    for (const ExitStatusEntry& e : kExitStatuses)
        if (static_cast<uint32_t>(result) == e.error)
            return e.status;
    return 255;
}

int runCommandLine(std::string_view text, const CommandActions& actions)
{
    ServiceSettings settings;
    loadLogDefaults(settings);
    parseCommandLine(text, settings);
    return runActions(settings, actions);
}

} // namespace kss
