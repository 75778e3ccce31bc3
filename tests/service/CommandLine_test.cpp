// The service command line: tokens, the settings they make, the help text,
// and the fixed order of the actions whatever the order of the switches.
#include "config/Reg.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "service/CommandLine.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace kss;

// ---- tokenizer ----

struct TokenCase {
    // Shown by PrintTo and, with each character that is not a letter or digit turned into '_',
    // used as the test's name, so no two names may become equal after that change.
    const char* name;
    std::string text;
    // Compared as a whole with EXPECT_EQ, so the order and number of tokens matter as much as each
    // token's three fields.
    std::vector<CommandToken> tokens;
};

// A token with no value part: the rows expect this where the word ends the text or is followed at
// once by a slash, as in "/install/console".
CommandToken sw(const char* word) { return {word, false, ""}; }
// A token that took a value, possibly empty: a blank or '=' after the word is enough, so "/diag
// /console" gives diag an empty value, while a final "/diag" gives sw("diag").
CommandToken val(const char* word, std::string value) { return {word, true, std::move(value)}; }

std::vector<TokenCase> tokenCases()
{
    // The tokenizer strips one leading slash, dash or double dash, keeps the case, and hangs a
    // following plain word on any switch; parseCommandLine decides later which switches use a
    // value. A word starting with a slash becomes a value only after log, as the absolute-path and
    // root-path rows show, while after diag "/tmp" is a switch. A dash word is never a value
    // unless it is a lone "-".
    return {
        {"empty", "", {}},
        {"only blanks", "   ", {}},
        {"slash", "/install", {sw("install")}},
        {"no slash", "install", {sw("install")}},
        {"case kept", "/INSTALL", {sw("INSTALL")}},
        {"dash", "-console", {sw("console")}},
        {"double dash", "--console", {sw("console")}},
        {"blanks between", "  /install    /console  ", {val("install", ""), val("console", "")}},
        {"slash ends the word", "/install/console", {sw("install"), sw("console")}},
        {"value ignored later", "/install now", {val("install", "now")}},
        {"diag last", "/diag", {sw("diag")}},
        {"diag then switch", "/diag /console", {val("diag", ""), sw("console")}},
        {"diag then dash switch", "/diag --console", {val("diag", ""), sw("console")}},
        {"diag blank value", "/diag 2", {val("diag", "2")}},
        {"diag equals value", "/diag=2", {val("diag", "2")}},
        {"equals and blanks", "/diag = = 2", {val("diag", "2")}},
        {"colon is part of the word", "/diag:2", {sw("diag:2")}},
        {"negative value", "/diag -1", {val("diag", "-1")}},
        {"not a path after diag", "/diag /tmp", {val("diag", ""), sw("tmp")}},
        {"unknown switch after a switch", "/console /bogus", {val("console", ""), sw("bogus")}},
        {"unknown dash switch after a switch", "--install --bogus", {val("install", ""), sw("bogus")}},
        {"dash word after log", "/log -x.log", {val("log", ""), sw("x.log")}},
        {"dash alone is a value", "/install - x", {val("install", "-"), sw("x")}},
        {"quoted value keeps blanks", "/log \"my file.log\" /console", {val("log", "my file.log"), sw("console")}},
        {"quote ends the word", "/log\"a b\"", {val("log", "a b")}},
        {"unterminated quote", "/log \"a b", {val("log", "a b")}},
        {"empty quotes", "/log \"\"", {val("log", "")}},
        {"unquoted value cut at blank", "/log my file.log", {val("log", "my"), sw("file.log")}},
        {"value cut at slash", "/log x.log/console", {val("log", "x.log"), sw("console")}},
        {"trailing blank: empty value", "/log ", {val("log", "")}},
        {"absolute path", "/log /tmp/x.log", {val("log", "/tmp/x.log")}},
        {"absolute path then switch", "/log /tmp/x.log /console", {val("log", "/tmp/x.log"), sw("console")}},
        {"path after equals", "/log=/var/log/k.log", {val("log", "/var/log/k.log")}},
        {"switch, not a path", "/log /console", {val("log", ""), sw("console")}},
        {"switch in any case", "/log /CONSOLE", {val("log", ""), sw("CONSOLE")}},
        {"dash switch, not a value", "/log -exit", {val("log", ""), sw("exit")}},
        {"root path", "/log /", {val("log", "/")}},
        {"doubled slash", "//console", {sw(""), sw("console")}},
        {"lone slash", "/", {sw("")}},
        {"value without word", "=x", {val("", "x")}},
    };
}

// gtest finds this PrintTo by argument-dependent lookup and uses it to print a parameter, so
// failures show the row's name instead of its bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokenizer : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenizer, SplitsAsWritten)
{
    // The raw text is streamed so that a failing row shows what was split, not just the case name.
    EXPECT_EQ(tokenizeCommandLine(GetParam().text), GetParam().tokens) << GetParam().text;
}

// gtest accepts only letters, digits and underscores in parameter names, so "diag then switch"
// becomes diag_then_switch.
INSTANTIATE_TEST_SUITE_P(Rows, Tokenizer, ::testing::ValuesIn(tokenCases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(JoinArguments, JoinsWithSingleBlanksAfterTheProgramName)
{
    const char* argv[] = {"KSSService", "/log", "my file.log", "", "/x"};
    // Each argument after argv[0] is joined with one blank. An argument holding a blank is quoted,
    // and an empty one adds nothing, which leaves two blanks before "/x".
    EXPECT_EQ(joinArguments(5, argv), "/log \"my file.log\"  /x");
    // With only the program name, the text is empty.
    EXPECT_EQ(joinArguments(1, argv), "");
}

// ---- settings ----

struct SettingsCase {
    const char* name;
    // The arguments after the program name, as a shell would hand them over.
    std::vector<const char*> args;
    // What is expected; fields not named stay as they start.
    ServiceSettings expected;
};

// Starts from default settings and sets each named flag through its member pointer, so
// with({&S::help}) differs from S{} only in help.
ServiceSettings with(std::initializer_list<bool ServiceSettings::*> flags)
{
    ServiceSettings s;
    for (auto f : flags)
        s.*f = true;
    return s;
}

// Sets logLevelGiven as well as the number, since parsing records that a level was given apart
// from its value.
ServiceSettings level(uint32_t n, std::initializer_list<bool ServiceSettings::*> flags = {})
{
    ServiceSettings s = with(flags);
    s.logLevelGiven = true;
    s.logLevel = n;
    return s;
}

// Likewise marks logFileGiven; an empty name still counts as given.
ServiceSettings logFile(std::u16string file)
{
    ServiceSettings s;
    s.logFileGiven = true;
    s.logFile = std::move(file);
    return s;
}

using S = ServiceSettings;

std::vector<SettingsCase> settingsCases()
{
    // Switch words match in any case, unlike in the tokenizer, which keeps case. An unknown word
    // sets invalid, yet the known ones beside it still take effect. For diag the tokenizer decides
    // the value: a final "/diag" has none and gives 3, while "/diag /console" has an empty one and
    // gives 0. Numbers come from their leading digits, so "12abc" gives 12, "-1" wraps to
    // 0xFFFFFFFF and a value past the range stops at 0x7FFFFFFF.
    return {
        {"nothing", {}, S{}},
        {"help", {"/help"}, with({&S::help})},
        {"question mark", {"/?"}, with({&S::help})},
        {"dash question mark", {"-?"}, with({&S::help})},
        {"install in capitals", {"/INSTALL"}, with({&S::install})},
        {"install without slash", {"Install"}, with({&S::install})},
        {"install with dashes", {"--install"}, with({&S::install})},
        {"reinstall", {"/reinstall"}, with({&S::uninstall, &S::install})},
        {"restart", {"/restart"}, with({&S::stop, &S::start})},
        {"grantall", {"/grantall"}, with({&S::grantStart, &S::grantStop})},
        {"grantstart grantstop", {"/grantstart", "/grantstop"}, with({&S::grantStart, &S::grantStop})},
        {"console exit", {"/console", "/exit"}, with({&S::console, &S::exit})},
        {"persist", {"/persist"}, with({&S::persist})},
        {"unknown switch", {"/frobnicate"}, with({&S::invalid})},
        {"unknown among known", {"/install", "/x", "/console"}, with({&S::invalid, &S::install, &S::console})},
        {"unknown dash switch", {"--console", "--frob"}, with({&S::invalid, &S::console})},
        {"empty word", {"//console"}, with({&S::invalid, &S::console})},
        {"colon form", {"/diag:2"}, with({&S::invalid})},
        {"diag last gives 3", {"/diag"}, level(3)},
        {"diag before a switch gives 0", {"/diag", "/console"}, level(0, {&S::console})},
        {"diag value", {"/diag", "2"}, level(2)},
        {"debug value", {"/debug=1"}, level(1)},
        {"diag not a number", {"/diag", "x"}, level(0)},
        {"diag leading number", {"/diag", "12abc"}, level(12)},
        {"diag negative", {"/diag", "-1"}, level(0xFFFFFFFFu)},
        {"diag too large", {"/diag", "99999999999"}, level(0x7FFFFFFFu)},
        {"diag empty argument", {"/diag", ""}, level(0)},
        {"log absolute path", {"/log", "/tmp/x.log"}, logFile(u"/tmp/x.log")},
        {"log relative name", {"/log", "k.log"}, logFile(u"k.log")},
        {"log without value turns the file off", {"/log"}, logFile(u"")},
        {"log before a switch", {"/log", "/exit"}, [] { S s = logFile(u""); s.exit = true; return s; }()},
        {"log UTF-8 name", {"/log", "/tmp/\xc3\xa5.log"}, logFile(u"/tmp/\u00e5.log")},
        // The shell took its quotes away; the argument is still one name.
        {"log name with a blank stays whole", {"/log", "/tmp/my logs/k.log", "/persist"},
         [] { S s = logFile(u"/tmp/my logs/k.log"); s.persist = true; return s; }()},
        {"log name with a blank after equals", {"--log=my file.log"}, logFile(u"my file.log")},
        {"last log wins", {"/log", "a", "/log", "b"}, logFile(u"b")},
    };
}

// As for TokenCase, rows print by name.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class Settings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(Settings, FollowTheSwitches)
{
    // argv[0] is the program name because joinArguments skips it. Going through joinArguments and
    // then parseCommandLine means a name with a blank must survive quoting and tokenizing.
    std::vector<const char*> argv = {"KSSService"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // Starts from defaults. Every field is then compared one by one, and no row gives a name long
    // enough to set logFileTooLong.
    ServiceSettings s;
    parseCommandLine(joinArguments(static_cast<int>(argv.size()), argv.data()), s);
    const ServiceSettings& e = GetParam().expected;
    EXPECT_EQ(s.help, e.help);
    EXPECT_EQ(s.invalid, e.invalid);
    EXPECT_EQ(s.uninstall, e.uninstall);
    EXPECT_EQ(s.install, e.install);
    EXPECT_EQ(s.stop, e.stop);
    EXPECT_EQ(s.start, e.start);
    EXPECT_EQ(s.grantStart, e.grantStart);
    EXPECT_EQ(s.grantStop, e.grantStop);
    EXPECT_EQ(s.console, e.console);
    EXPECT_EQ(s.persist, e.persist);
    EXPECT_EQ(s.exit, e.exit);
    EXPECT_EQ(s.logLevelGiven, e.logLevelGiven);
    EXPECT_EQ(s.logLevel, e.logLevel);
    EXPECT_EQ(s.logFileGiven, e.logFileGiven);
    EXPECT_EQ(platform::toUtf8(s.logFile), platform::toUtf8(e.logFile));
    EXPECT_FALSE(s.logFileTooLong);
}

// The same renaming as for the tokenizer rows, so "log UTF-8 name" becomes log_UTF_8_name.
INSTANTIATE_TEST_SUITE_P(Rows, Settings, ::testing::ValuesIn(settingsCases()),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// The limit is counted in UTF-16 units, not bytes. "/" plus 258 letters is 259 units and is taken,
// and one more is refused. 258 two-byte UTF-8 letters make 517 bytes yet still only 259 units.
TEST(LogFileLength, TakesTwoHundredFiftyNineUnitsAndRefusesMore)
{
    struct Row {
        std::string value;
        bool refused;
    } rows[] = {
        {"/" + std::string(258, 'a'), false},          // 259 units
        {"/" + std::string(259, 'a'), true},           // 260 units
        {"/" + std::string(5000, 'a'), true},
        {"/" + std::string(129, 'a') + std::string(129, 'a'), false},
        // 2 bytes of UTF-8 each, one unit each: 259 units in 517 bytes.
        {"/" + [] { std::string s; for (int i = 0; i < 258; ++i) s += "\xc3\xa5"; return s; }(), false},
    };
    for (const Row& row : rows) {
        ServiceSettings s;
        // A configured name set beforehand shows that a refused name leaves logFile as it was,
        // while logFileGiven stays false and logFileTooLong is set.
        s.logFile = u"/configured.log";
        // Parsed directly from text; the values hold no blanks, so no quoting is needed.
        parseCommandLine("/log " + row.value, s);
        EXPECT_EQ(s.logFileTooLong, row.refused) << row.value.size();
        EXPECT_EQ(s.logFileGiven, !row.refused);
        // A refused name leaves the preset file. An accepted one is stored as written and
        // converted back to UTF-8 for the comparison.
        EXPECT_EQ(platform::toUtf8(s.logFile), row.refused ? "/configured.log" : row.value);
    }
}

// ---- texts ----

TEST(HelpText, IsExact)
{
    // Compared exactly, spelling included: each line ends in a newline, and one empty line follows
    // the last.
    const char* lines[] = {
        "KSSController: Vivi Zadezuv Controller Service",
        "  /help         Display command-line help",
        "  /uninstall    Stop if neccessary and uninstall the KSSController service",
        "  /install      Install this executable as a service (service not already installed)",
        "  /reinstall    Uninstall followed by install",
        "  /stop         Stop the KSSController service",
        "  /start        Start the KSSControllers service",
        "  /restart      Stop and start the KSSControllers service",
        "  /grantstart   Grant rights to start service to 'Everyone'",
        "  /grantstop    Grant rights to stop service to 'Everyone'",
        "  /grantall     Grant rights for both stop and start to 'Everyone'",
        "  /console      Run service as a console-mode application",
        "  /log <file>   Set name of log/debug file; default is a temporary file in temporary folder",
        "  /diag <n>     Set diagnostic level; 1 = activity, 2 = messges, 3 = both",
        "  /persist      Write /diag and /log to registry",
        "  /exit         Force exit after processing command-line switches",
        "If no command-line options specified start as a service, otherwise exit.",
    };
    std::string expected;
    for (const char* line : lines)
        expected += std::string(line) + "\n";
    expected += "\n";
    EXPECT_EQ(std::string(kHelpText), expected);
    // The invalid-switch text is a separate line, printed before the help text, as
    // HelpAndInvalidSwitchPrintTheHelpText checks.
    EXPECT_STREQ(kInvalidSwitchText, "KSSController: Invalid switch.\n");
}

// ---- order of the actions ----

// Records every action; each answers what `results` holds for it (0 else).
class Recorder {
public:
    // Each callback records a fixed name and returns results' entry for it. The names carry the
    // arguments, so grantAccess(true, false) records "grant start/-" and stopService(true) records
    // "stop quiet", which the rows use to tell the stop inside uninstall from a /stop.
    CommandActions actions()
    {
        CommandActions a;
        a.checkInstall = [this] { return record("check install"); };
        a.checkUninstall = [this] { return record("check uninstall"); };
        a.uninstallService = [this] { return record("uninstall"); };
        a.installService = [this] { return record("install"); };
        a.grantAccess = [this](bool start, bool stop) {
            return record(std::string("grant ") + (start ? "start" : "-") + "/" + (stop ? "stop" : "-"));
        };
        a.stopService = [this](bool quiet) { return record(quiet ? "stop quiet" : "stop"); };
        a.startService = [this] { return record("start"); };
        // Console and service runs copy the settings they are handed, so tests can see the level
        // and log file after configuration and switches are combined.
        a.runConsole = [this](const ServiceSettings& s) {
            settings = s;
            return record("console");
        };
        a.runService = [this](const ServiceSettings& s) {
            settings = s;
            return record("service");
        };
        return a;
    }

    std::vector<std::string> calls;
    // Keyed by recorded name; a name missing here answers 0, which the caller treats as success.
    std::map<std::string, int> results;
    ServiceSettings settings;   // as handed to console or service

private:
    int record(const std::string& name)
    {
        // Recorded before the result is looked up, so a failing action still appears in calls.
        calls.push_back(name);
        auto it = results.find(name);
        return it == results.end() ? 0 : it->second;
    }
};

class CommandLineRun : public ::testing::Test {
protected:
    // Captures everything runCommandLine prints to standard output. Fresh actions are built on
    // each call, but all of them record into the same recorder.
    int run(const std::string& text, std::string* output = nullptr)
    {
        ::testing::internal::CaptureStdout();
        int code = runCommandLine(text, recorder.actions());
        std::string out = ::testing::internal::GetCapturedStdout();
        if (output)
            *output = out;
        return code;
    }

    test::TempEnv env;
    Recorder recorder;
};

struct OrderCase {
    std::string text;
    std::map<std::string, int> results;
    std::vector<std::string> calls;
    // What runCommandLine returns: the failing action's own number, not yet mapped by exitStatus.
    int exitCode;
};

TEST_F(CommandLineRun, ActionsRunInTheirFixedOrder)
{
    // The fixed order is both checks, then quiet stop, uninstall, install, grant, stop and start,
    // then console or service. The checks run before anything changes, and the first nonzero
    // result ends the run and is returned. For example, "/reinstall" with check uninstall
    // answering 5 records only the two checks and returns 5. exit drops console and service but
    // not the other actions, while help, an invalid switch or a too-long log name run nothing at
    // all.
    const OrderCase rows[] = {
        {"", {}, {"service"}, 0},
        {"/diag 3", {}, {"service"}, 0},
        {"/log /tmp/x.log", {}, {"service"}, 0},
        {"/install", {}, {"check install", "install"}, 0},
        {"/start /grantall", {}, {"grant start/stop", "start"}, 0},
        {"/grantstop", {}, {"grant -/stop"}, 0},
        {"/restart", {}, {"stop", "start"}, 0},
        {"/uninstall", {}, {"check uninstall", "stop quiet", "uninstall"}, 0},
        {"/reinstall", {}, {"check install", "check uninstall", "stop quiet", "uninstall", "install"}, 0},
        {"/start /stop /grantstart /install /uninstall",
         {},
         {"check install", "check uninstall", "stop quiet", "uninstall", "install", "grant start/-", "stop", "start"},
         0},
        // Whatever the checks refuse changes nothing: no stop, no delete.
        {"/reinstall", {{"check install", 161}}, {"check install"}, 161},
        {"/reinstall", {{"check uninstall", 5}}, {"check install", "check uninstall"}, 5},
        {"/uninstall", {{"check uninstall", 1060}}, {"check uninstall"}, 1060},
        {"/reinstall", {{"uninstall", 1060}}, {"check install", "check uninstall", "stop quiet", "uninstall"}, 1060},
        {"/reinstall", {{"stop quiet", 5}}, {"check install", "check uninstall", "stop quiet"}, 5},
        {"/install /start", {{"install", 1}}, {"check install", "install"}, 1},
        {"/start /grantall", {{"grant start/stop", 5}}, {"grant start/stop"}, 5},
        {"/restart", {{"start", 1060}}, {"stop", "start"}, 1060},
        {"/console", {{"console", 183}}, {"console"}, 183},
        {"/console /start", {}, {"start", "console"}, 0},
        {"/console /exit", {}, {}, 0},
        {"/exit /install", {}, {"check install", "install"}, 0},
        {"/exit", {}, {}, 0},
        {"/help /install", {}, {}, 0},
        {"/frob /install /console", {}, {}, 1},
        {"/install /log /" + std::string(300, 'x'), {}, {}, 206},
    };
    for (const OrderCase& row : rows) {
        // calls is cleared and results replaced for each row; settings are left over from earlier
        // rows but are not checked here.
        recorder.calls.clear();
        recorder.results = row.results;
        EXPECT_EQ(run(row.text), row.exitCode) << row.text;
        EXPECT_EQ(recorder.calls, row.calls) << row.text;
    }
}

// A result is the process's exit status only when it fits in eight bits;
// no failure ever reads as success.
TEST(ExitStatus, FitsEightBitsAndIsNeverZeroForAFailure)
{
    // Results from 0 to 239 pass through. Numbers in kExitStatuses get a status of their own from
    // 240 to 254, such as 1722 to 250. Every other value becomes 255, including 240 to 255
    // themselves and negatives.
    struct Row {
        int result;
        int status;
    } rows[] = {
        {0, 0},       {1, 1},       {5, 5},       {161, 161},   {183, 183},   {206, 206},   {239, 239},
        {258, 240},   {1053, 241},  {1060, 244},  {1062, 246},  {1067, 248},  {1722, 250},  {1921, 252},
        {240, 255},   {255, 255},   {256, 255},   {512, 255},   {1024, 255},  {12029, 255}, {-1, 255},
    };
    for (const Row& row : rows)
        EXPECT_EQ(exitStatus(row.result), row.status) << row.result;
    // Each mapped number has a status of its own, in 240..254.
    std::set<int> seen;
    // Checks the table itself: every status lies in 240..254, no two entries share one, and
    // exitStatus agrees with each entry.
    for (size_t i = 0; i < kExitStatusCount; ++i) {
        EXPECT_GE(kExitStatuses[i].status, 240);
        EXPECT_LE(kExitStatuses[i].status, 254);
        EXPECT_TRUE(seen.insert(kExitStatuses[i].status).second) << kExitStatuses[i].error;
        EXPECT_EQ(exitStatus(static_cast<int>(kExitStatuses[i].error)), kExitStatuses[i].status);
    }
}

TEST_F(CommandLineRun, HelpAndInvalidSwitchPrintTheHelpText)
{
    std::string out;
    // Help alone prints only the help text and returns 0.
    EXPECT_EQ(run("/?", &out), 0);
    EXPECT_EQ(out, kHelpText);
    // An invalid switch prints its own line before the help text and returns 1.
    EXPECT_EQ(run("/console /bogus", &out), 1);
    EXPECT_EQ(out, std::string(kInvalidSwitchText) + kHelpText);
    // Invalid wins over help.
    EXPECT_EQ(run("/help /bogus", &out), 1);
    EXPECT_EQ(out, std::string(kInvalidSwitchText) + kHelpText);
}

TEST_F(CommandLineRun, TooLongLogFileIsRefusedWithAMessage)
{
    std::string out;
    // A name of 260 units is refused before any action: only the message is printed, and 206 is
    // returned.
    EXPECT_EQ(run("/console /log /" + std::string(259, 'a'), &out), 206);
    EXPECT_EQ(out, kLogFileTooLongText);
    EXPECT_TRUE(recorder.calls.empty());
    // Not written to the configuration either.
    char16_t buf[MAX_PATH_UNITS];
    EXPECT_EQ(run("/persist /log /" + std::string(259, 'a')), 206);
    // getValue returning false shows that the refused name was not stored, even with /persist.
    EXPECT_FALSE(Reg::getValue(RV_LOG_FILE, nullptr, buf, sizeof buf));
}

TEST_F(CommandLineRun, ConfiguredValuesAreTheDefaults)
{
    // With nothing configured, the level is 0 and the log file is KSSController.log in the
    // temporary folder.
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(recorder.settings.logLevel, 0u);
    EXPECT_EQ(platform::toUtf8(recorder.settings.logFile), platform::tempDir() + "KSSController.log");

    uint32_t two = 2;
    // Stored values become the defaults of later runs.
    ASSERT_TRUE(Reg::setValue(RV_LOG_LEVEL, nullptr, &two, sizeof two));
    ASSERT_TRUE(Reg::setValue(RV_LOG_FILE, nullptr, u"/var/tmp/k.log", 0));
    EXPECT_EQ(run("/console"), 0);
    EXPECT_EQ(recorder.settings.logLevel, 2u);
    EXPECT_EQ(platform::toUtf8(recorder.settings.logFile), "/var/tmp/k.log");

    // Switches override for this run only.
    EXPECT_EQ(run("/console /log /tmp/other.log /diag"), 0);
    // A final /diag gives 3 here, yet the stored level stays 2 because persist was not given.
    EXPECT_EQ(recorder.settings.logLevel, 3u);
    EXPECT_EQ(platform::toUtf8(recorder.settings.logFile), "/tmp/other.log");
    uint32_t stored = 0;
    ASSERT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &stored, sizeof stored));
    EXPECT_EQ(stored, 2u);
}

TEST_F(CommandLineRun, PersistWritesWhatWasGiven)
{
    // Only values given on the command line are written. "/persist /diag 2" stores the level but
    // not the file, so the run keeps the default file. "/persist /log" stores an empty name.
    // Without persist nothing is stored, though the run still uses the given file.
    struct Row {
        std::string text;
        const char* storedFile;   // null: LogFile not written
        int storedLevel;          // -1: LogLevel not written
        std::string runFile;      // the file the run goes on with
    } rows[] = {
        {"/persist /diag 2", nullptr, 2, platform::tempDir() + "KSSController.log"},
        {"/persist /log /tmp/p.log", "/tmp/p.log", -1, "/tmp/p.log"},
        {"/persist /log /tmp/p.log /diag", "/tmp/p.log", 3, "/tmp/p.log"},
        {"/persist /log", "", -1, ""},
        {"/log /tmp/not-kept.log /diag 1", nullptr, -1, "/tmp/not-kept.log"},
    };
    for (const Row& row : rows) {
        // Both values are cleared before each row, so anything found afterwards came from this
        // row's run.
        Reg::setValue(RV_LOG_FILE, nullptr, nullptr, 0);
        Reg::setValue(RV_LOG_LEVEL, nullptr, nullptr, 0);
        EXPECT_EQ(run(row.text), 0) << row.text;
        char16_t file[MAX_PATH_UNITS] = {};
        bool fileStored = Reg::getValue(RV_LOG_FILE, nullptr, file, sizeof file);
        EXPECT_EQ(fileStored, row.storedFile != nullptr) << row.text;
        if (row.storedFile) {
            EXPECT_EQ(platform::toUtf8(file), row.storedFile) << row.text;
        }
        uint32_t level = 0;
        // The result is not checked; level stays 0 when nothing is stored, which is why rows with
        // -1 expect 0.
        Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level);
        EXPECT_EQ(level, row.storedLevel < 0 ? 0u : static_cast<uint32_t>(row.storedLevel)) << row.text;
        EXPECT_EQ(platform::toUtf8(recorder.settings.logFile), row.runFile) << row.text;
    }
}

TEST_F(CommandLineRun, PersistThatCannotWriteEndsTheRun)
{
    // A directory where the machine hive should be: nothing can be stored.
    setenv("KSS_MACHINE_DB", env.dir().c_str(), 1);
    std::string out;
    // Persist is tried before any action: the write fails, the run ends with a nonzero code and a
    // message naming LogLevel, and console never runs.
    int code = run("/persist /diag 2 /console", &out);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("Unable to write LogLevel"), std::string::npos) << out;
    EXPECT_TRUE(recorder.calls.empty());
}

} // namespace
