// The service program's control actions (/install, /uninstall, /grant*,
// /start, /stop, /restart) and the probe, run as the command line runs them,
// against a mocked systemd (and polkit) on a private bus: the exact output
// and the result of each.
#include "service/CommandLine.h"
#include "service/ServiceControl.h"

#include "config/Err.h"
#include "platform/Clock.h"
#include "platform/Host.h"
#include "platform/ServiceManager.h"
#include "platform/Text.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"
#include "tests/support/PrivateBus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kss::test::PrivateBus;
using kss::test::readFile;

const char* const SYSTEMD = "org.freedesktop.systemd1";
const char* const SYSTEMD_PATH = "/org/freedesktop/systemd1";
const char* const MOCK = "org.freedesktop.DBus.Mock";
const char* const UNIT = "KSSController.service";
const std::string TEMPLATE = std::string(KSS_SOURCE_ROOT) + "/tests/support/systemd_units.py";

// Waits scaled down ten times: a start's 3 s wait hint is 300 ms, the stop
// limit 3 s. Far above what the mock takes between its steps.
constexpr double TIME_SCALE = 10;

const char* const INSTALLED = "Service installed successfully\n";
const char* const ALREADY_INSTALLED = "Service is already installed; use /uninstall if you wish to re-install\n";
const char* const DELETED = "Service deleted successfully\n";
const char* const STARTED = "Service start pending...\nService started successfully.\n";
const char* const STOPPED = "Stopping service...\nService stopped successfully\n";

struct Result {
    std::string out;
    int code;
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unitDir = env.path("units");
        rulesDir = env.path("rules");
        fs::create_directories(unitDir);
        fs::create_directories(rulesDir);
        ::setenv("KSS_SYSTEMD_UNIT_DIR", unitDir.c_str(), 1);
        ::setenv("KSS_POLKIT_RULES_DIR", rulesDir.c_str(), 1);
        ::setenv("KSS_EVENT_LOG", env.path("events.log").c_str(), 1);
        ::unsetenv("KSS_SYSTEMD_BUS");
        platform::setTimeScale(TIME_SCALE);
    }
    void TearDown() override
    {
        platform::testing::setCallerUnprivileged(false);
        platform::setTimeScale(1);
    }

    // A fresh bus with the mocked systemd on it; `packageUnit` makes the
    // unit one that came with a package.
    PrivateBus& startSystemd(bool packageUnit = false)
    {
        bus.reset();
        busDir = env.path("bus" + std::to_string(++buses));
        fs::create_directories(busDir);
        bus = std::make_unique<PrivateBus>(busDir);
        EXPECT_TRUE(bus->ok()) << bus->error();
        std::string parameters = "{\"unit_dir\": \"" + unitDir + "\"";
        if (packageUnit)
            parameters += ", \"package_units\": {\"KSSController.service\": \"/usr/lib/systemd/system/KSSController.service\"}";
        parameters += "}";
        EXPECT_TRUE(bus->startMock(TEMPLATE, SYSTEMD, parameters));
        return *bus;
    }

    void mock(const std::string& method, const std::string& signature, const std::vector<std::string>& args)
    {
        std::vector<std::string> call{SYSTEMD, SYSTEMD_PATH, MOCK, method, signature};
        call.insert(call.end(), args.begin(), args.end());
        ASSERT_TRUE(bus->call(call)) << method;
    }
    void script(const char* verb, const std::string& steps) { mock("SetScript", "sss", {UNIT, verb, steps}); }
    // The unit runs, without a start job to wait for.
    void markRunning() { mock("SetUnitProperty", "sss", {UNIT, "ActiveState", "\"active\""}); }

    Result run(const std::string& commandLine)
    {
        ::testing::internal::CaptureStdout();
        int code = kss::runCommandLine(commandLine, kss::controlActions());
        return {::testing::internal::GetCapturedStdout(), code};
    }

    std::string unitFile() const { return unitDir + "/" + UNIT; }
    std::string rulesFile() const { return rulesDir + "/60-kssc-KSSController.service.rules"; }
    std::string events() const { return readFile(env.path("events.log")); }

    kss::test::TempEnv env;
    std::string unitDir, rulesDir, busDir;
    int buses = 0;
    std::unique_ptr<PrivateBus> bus;
};

TEST_F(ServiceControlTest, LifeOfTheService)
{
    startSystemd();
    struct Step {
        const char* commandLine;
        std::string out;
        int code;
    } steps[] = {
        {"/stop", "Service is not installed; run with /install to install service", 0},
        {"/start", "Service is not installed; use /install to install service first.\n", 1060},
        {"/install", INSTALLED, 0},
        {"/install", ALREADY_INSTALLED, 1},
        {"/grantall", "Service DACL updated successfully\n", 0},
        {"/stop", "Service is already stopped.\n", 0},
        {"/start", STARTED, 0},
        {"/start", "Cannot start the service because it is already running\n", 0},
        {"/stop", STOPPED, 0},
        {"/restart", std::string("Service is already stopped.\n") + STARTED, 0},
        {"/restart", std::string(STOPPED) + STARTED, 0},
        // The quiet stop before the delete still tells of a stop it makes.
        {"/uninstall", std::string(STOPPED) + DELETED, 0},
        {"/uninstall", "Service is not installed\n", 1060},
        {"/reinstall", "Service is not installed\n", 1060},
        {"/install /start", std::string(INSTALLED) + STARTED, 0},
    };
    for (const Step& step : steps) {
        Result r = run(step.commandLine);
        EXPECT_EQ(r.out, step.out) << step.commandLine;
        EXPECT_EQ(r.code, step.code) << step.commandLine;
    }

    // The unit is this program, started as systemd starts a notify service,
    // and enabled for the multi-user target.
    const std::string unit = readFile(unitFile());
    EXPECT_NE(unit.find("ExecStart=" + platform::executablePath() + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Nothing but the unit is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(unitDir), fs::directory_iterator()), 1);
}

TEST_F(ServiceControlTest, ReinstallOnAFreshBus)
{
    startSystemd();
    ASSERT_EQ(run("/install").code, 0);
    // The machine restarts: a new bus, systemd finds the unit file.
    startSystemd();
    Result r = run("/reinstall");
    EXPECT_EQ(r.out, std::string(DELETED) + INSTALLED);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(fs::exists(unitFile()));
}

TEST_F(ServiceControlTest, StartAndStopWaits)
{
    struct Case {
        const char* name;
        const char* verb;
        std::string steps;       // the mock's script for the verb
        const char* before;      // a command line run first, or null
        const char* commandLine;
        std::string out;
        int code;
    } cases[] = {
        // Queued, never run: no progress past the 3 s wait hint.
        {"start stalls", "start", "[]", nullptr, "/start",
         "Service start pending...\nService not started. \n  Current State: 2\n  Exit Code: 0\n"
         "  Check Point: 1\n  Wait Hint: 3000\n",
         258},
        // The service ends at once (another controller holds the instance
        // lock): the four lines show its exit code; a stopped service's check
        // point does not grow, so the wait ends as a time-out.
        {"start fails", "start",
         R"([[0, {"ActiveState": "activating", "SubState": "start"}],
             [30, {"ActiveState": "failed", "SubState": "failed", "MainPID": 0, "ExecMainCode": 1,
                   "ExecMainStatus": 183, "Result": "exit-code"}]])",
         nullptr, "/start",
         "Service start pending...\nService not started. \n  Current State: 1\n  Exit Code: 183\n"
         "  Check Point: 0\n  Wait Hint: 0\n",
         258},
        // Eight steps 150 ms apart take far longer than the (scaled) wait
        // hint of 300 ms, but each is progress.
        {"start keeps moving", "start",
         R"([[0, {"ActiveState": "activating", "SubState": "start"}],
             [150, {"StatusText": "1"}], [150, {"StatusText": "2"}], [150, {"StatusText": "3"}],
             [150, {"StatusText": "4"}], [150, {"StatusText": "5"}], [150, {"StatusText": "6"}],
             [150, {"ActiveState": "active", "SubState": "running"}]])",
         nullptr, "/start", STARTED, 0},
        // The stop limit is 30 s (3 s scaled).
        {"stop never ends", "stop", R"([[0, {"ActiveState": "deactivating", "SubState": "stop-sigterm"}]])",
         "/start", "/stop", "Stopping service...\nWait timed out\n", 258},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(unitFile());
        startSystemd();
        ASSERT_EQ(run("/install").code, 0);
        script(c.verb, c.steps);
        if (c.before) {
            ASSERT_EQ(run(c.before).code, 0);
        }
        Result r = run(c.commandLine);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
    }
}

TEST_F(ServiceControlTest, StopAlreadyPendingIsWaitedForWithoutASecondStop)
{
    startSystemd();
    ASSERT_EQ(run("/install /start").code, 0);
    script("stop", R"([[0, {"ActiveState": "deactivating", "SubState": "stop-sigterm"}],
                       [1500, {"ActiveState": "inactive", "SubState": "dead"}]])");
    // Someone else asked for the stop.
    ASSERT_TRUE(bus->call({SYSTEMD, SYSTEMD_PATH, "org.freedesktop.systemd1.Manager", "StopUnit", "ss", UNIT, "replace"}));
    Result r = run("/stop");
    EXPECT_EQ(r.out.rfind("Service stop pending...\n", 0), 0u) << r.out;
    const std::string tail = "Service stop pending...\nService stopped successfully.\n";
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(r.out.find("Stopping service"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0);
}

TEST_F(ServiceControlTest, ServiceManagerNotThere)
{
    // No bus at all: one line, the number, and no wait.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.path("no-bus")).c_str(), 1);
    const uint64_t before = platform::tickCountMs();
    struct Case {
        const char* commandLine;
        std::string out;
        int code;
    } noBus[] = {
        {"/stop", "OpenSCManager failed (1722)\n", 1722},
        {"/start", "OpenSCManager failed (1722)\n", 1722},
        {"/install", "Unable to open service manager. Please run as administrator. (OpenSCManager WinErr(1722))\n", 1722},
        {"/grantall", "OpenSCManager failed (1722)\n", 1722},
    };
    for (const Case& c : noBus) {
        Result r = run(c.commandLine);
        EXPECT_EQ(r.out, c.out) << c.commandLine;
        EXPECT_EQ(r.code, c.code) << c.commandLine;
    }
    EXPECT_LT(platform::tickCountMs() - before, 5000u);
    EXPECT_NE(events().find(env.path("no-bus")), std::string::npos) << events();
    EXPECT_EQ(kss::probeService().installed, false);

    // A bus without systemd on it.
    PrivateBus empty(env.dir());
    ASSERT_TRUE(empty.ok()) << empty.error();
    Result r = run("/stop");
    EXPECT_EQ(r.out, "OpenService failed (1722)\n");
    EXPECT_EQ(r.code, 1722);
    EXPECT_NE(events().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << events();
}

TEST_F(ServiceControlTest, RefusalsAndOddRepliesFromSystemd)
{
    struct Case {
        const char* name;
        const char* setup;       // mock call: Deny <method>, or a property to give the wrong type
        const char* before;      // run before the setup
        const char* commandLine;
        std::string out;
        int code;
        const char* logged;      // the cause in the event log
        bool unitFileLeft = true;
    } cases[] = {
        {"start refused", "Deny StartUnit", "/install", "/start", "StartService failed (5)\n", 5,
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"stop refused", "Deny StopUnit", "/install /start", "/stop", "ControlService failed (5)\n", 5,
         "org.freedesktop.DBus.Error.AccessDenied"},
        {"unit not loadable", "Deny LoadUnit", "/install", "/start",
         "You do not have permission to start this service; run with /grantstart as administrator", 5, "LoadUnit"},
        {"state of the wrong type", "Wrong ActiveState", "/install /start", "/stop", "QueryServiceStatusEx failed (13)\n", 13,
         "unexpected reply"},
        {"exit code of the wrong type", "Wrong ExecMainStatus", "/install /start", "/start", "QueryServiceStatusEx failed (13)\n", 13,
         "unexpected reply"},
        // A unit that cannot be enabled is taken back out.
        {"enable refused on install", "Deny EnableUnitFiles", "/install /start", "/uninstall /install",
         std::string(STOPPED) + DELETED + "CreateService failed WinErr(5)\n", 1, "EnableUnitFiles", false},
        {"disable refused on uninstall", "Deny DisableUnitFiles", "/install /start", "/uninstall",
         std::string(STOPPED) + "Unable to delete service; check access rights. (DeleteService WinErr(5))\n", 5,
         "DisableUnitFiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(unitFile());
        startSystemd();
        ASSERT_EQ(run(c.before).code, 0);
        std::string setup = c.setup;
        if (setup.rfind("Deny ", 0) == 0)
            mock("Deny", "s", {setup.substr(5)});
        else
            mock("SetUnitProperty", "sss", {UNIT, setup.substr(6), "5"});
        Result r = run(c.commandLine);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(events().find(c.logged), std::string::npos) << events();
        EXPECT_EQ(fs::exists(unitFile()), c.unitFileLeft);
    }
}

TEST_F(ServiceControlTest, UnitFilesThatAreNotOurs)
{
    // A unit directory that is a symbolic link is not written through.
    {
        startSystemd();
        const std::string real = env.path("elsewhere");
        fs::create_directories(real);
        fs::remove(unitDir);
        fs::create_directory_symlink(real, unitDir);
        Result r = run("/install");
        EXPECT_EQ(r.out, "CreateService failed WinErr(1921)\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(fs::is_empty(real));
        fs::remove(unitDir);
        fs::create_directories(unitDir);
    }
    // A file of the unit's name that someone else put there (systemd not
    // yet told): neither overwritten nor, once loaded, deleted.
    {
        startSystemd();
        const std::string foreign = "[Service]\nExecStart=/bin/true\n";
        std::ofstream(unitFile()) << foreign;
        Result r = run("/install");
        EXPECT_EQ(r.out, ALREADY_INSTALLED);
        EXPECT_EQ(r.code, 1);
        startSystemd();   // now systemd knows it
        markRunning();
        r = run("/uninstall");
        EXPECT_EQ(r.out, "Unable to delete service; check access rights. (DeleteService WinErr(5))\n");
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(readFile(unitFile()), foreign);
        EXPECT_EQ(run("/start").out, "Cannot start the service because it is already running\n");
        fs::remove(unitFile());
    }
    // A unit the package installed counts as installed and stays; a running
    // one is not stopped first either.
    {
        startSystemd(true);
        Result r = run("/install");
        EXPECT_EQ(r.out, ALREADY_INSTALLED);
        EXPECT_EQ(r.code, 1);
        markRunning();
        for (const char* commandLine : {"/uninstall", "/reinstall"}) {
            r = run(commandLine);
            EXPECT_EQ(r.out, "Service was installed by a package (/usr/lib/systemd/system/KSSController.service); "
                             "remove the package to uninstall it\n")
                << commandLine;
            EXPECT_EQ(r.code, 5);
            EXPECT_EQ(run("/start").out, "Cannot start the service because it is already running\n") << commandLine;
        }
    }
}

TEST_F(ServiceControlTest, UnitDirectoryNotWritable)
{
    startSystemd();
    struct Case {
        const char* name;
        int err;
        int code;
    } cases[] = {{"no right", EACCES, 5}, {"read-only file system", EROFS, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FailNth<&platform::Syscalls::access> fail(1, c.err, 0);
        Result r = run("/install");
        EXPECT_EQ(r.out, "Unable to open service manager. Please run as administrator. (OpenSCManager WinErr(" +
                             std::to_string(c.code) + "))\n");
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(fs::is_empty(unitDir));
    }
    // A write that fails half-way leaves neither the unit nor a temporary file.
    {
        platform::FailNth<&platform::Syscalls::fsync> fail(1, EIO, 0);
        Result r = run("/install");
        EXPECT_EQ(r.out, "CreateService failed WinErr(31)\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(fs::is_empty(unitDir));
    }
    fs::remove(unitDir);
    Result r = run("/install");
    EXPECT_EQ(r.out, "Unable to open service manager. Please run as administrator. (OpenSCManager WinErr(3))\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(ServiceControlTest, GrantsAreMerged)
{
    startSystemd();
    EXPECT_EQ(run("/grantstart").out, "OpenService failed (1060)\n");
    ASSERT_EQ(run("/install").code, 0);

    const char* const UPDATED = "Service DACL updated successfully\n";
    Result r = run("/grantstart");
    EXPECT_EQ(r.out, UPDATED);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(readFile(rulesFile()), platform::everyoneRulesText(UNIT, platform::SERVICE_START));
    r = run("/grantstop");
    EXPECT_EQ(r.out, UPDATED);
    EXPECT_EQ(readFile(rulesFile()),
              platform::everyoneRulesText(UNIT, platform::SERVICE_START | platform::SERVICE_STOP));
    const std::string rules = readFile(rulesFile());
    for (const char* verb : {"\"start\"", "\"stop\"", "\"restart\"", "\"KSSController.service\"",
                             "\"org.freedesktop.systemd1.manage-units\""})
        EXPECT_NE(rules.find(verb), std::string::npos) << verb;

    // A write that fails leaves the earlier grant whole.
    {
        platform::FailNth<&platform::Syscalls::rename> fail(1, EACCES, 0);
        r = run("/grantall");
        EXPECT_EQ(r.out, "SetServiceObjectSecurity failed(5)\n");
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(readFile(rulesFile()), rules);
        EXPECT_EQ(std::distance(fs::directory_iterator(rulesDir), fs::directory_iterator()), 1);
    }
    // A rules file of that name that is not ours is not replaced.
    std::ofstream(rulesFile(), std::ios::trunc) << "polkit.addRule(function() { return polkit.Result.YES; });\n";
    r = run("/grantall");
    EXPECT_EQ(r.out, "GetSecurityDescriptorDacl failed(13)\n");
    EXPECT_EQ(r.code, 13);

    // No rules directory: polkit is not there to read a grant.
    fs::remove_all(rulesDir);
    r = run("/grantall");
    EXPECT_EQ(r.out, "OpenService failed (3)\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(events().find(rulesDir), std::string::npos) << events();
}

TEST_F(ServiceControlTest, DeletingTheServiceDeletesItsGrant)
{
    startSystemd();
    ASSERT_EQ(run("/install /grantall").code, 0);
    ASSERT_TRUE(fs::exists(rulesFile()));
    Result r = run("/uninstall");
    EXPECT_EQ(r.out, DELETED);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(fs::exists(rulesFile()));
    EXPECT_EQ(std::distance(fs::directory_iterator(rulesDir), fs::directory_iterator()), 0);

    // The next service of that name starts with no grant: an ordinary user
    // may not start or stop it.
    ASSERT_EQ(run("/install").code, 0);
    platform::testing::setCallerUnprivileged(true);
    ASSERT_TRUE(bus->startMock("polkitd", "org.freedesktop.PolicyKit1"));
    kss::ServiceProbe p = kss::probeService();
    EXPECT_TRUE(p.installed);
    EXPECT_FALSE(p.mayStart);
    EXPECT_FALSE(p.mayStop);
    platform::testing::setCallerUnprivileged(false);

    // A grant that cannot be taken away keeps the service as it was.
    ASSERT_EQ(run("/grantstart").code, 0);
    {
        platform::FailNth<&platform::Syscalls::unlink> fail(1, EACCES);
        r = run("/uninstall");
        EXPECT_EQ(r.out, "Unable to delete service; check access rights. (DeleteService WinErr(5))\n");
        EXPECT_EQ(r.code, 5);
    }
    EXPECT_TRUE(fs::exists(unitFile()));
    EXPECT_TRUE(fs::exists(rulesFile()));

    // A rules file of that name that this program did not write is someone
    // else's: it stays, and the service goes.
    const std::string foreign = "polkit.addRule(function() { return polkit.Result.NO; });\n";
    std::ofstream(rulesFile(), std::ios::trunc) << foreign;
    r = run("/uninstall");
    EXPECT_EQ(r.out, DELETED);
    EXPECT_EQ(readFile(rulesFile()), foreign);
    EXPECT_FALSE(fs::exists(unitFile()));
    // No rules folder at all: nothing to take away.
    fs::remove_all(rulesDir);
    ASSERT_EQ(run("/install").code, 0);
    EXPECT_EQ(run("/uninstall").out, DELETED);
}

// stat as the system answers it, but for one folder that every user can
// write; and a made-up file tree for the table of program paths.
std::string gWritableFolder;
int statWithWritableFolder(const char* path, struct stat* st)
{
    const int r = ::stat(path, st);
    if (r == 0 && path == gWritableFolder)
        st->st_mode |= S_IWOTH;
    return r;
}

struct FakeEntry {
    uid_t uid;
    gid_t gid;
    mode_t mode;
};
std::map<std::string, FakeEntry> gTree;
int statFromTree(const char* path, struct stat* st)
{
    auto it = gTree.find(path);
    if (it == gTree.end()) {
        errno = ENOENT;
        return -1;
    }
    *st = {};
    st->st_uid = it->second.uid;
    st->st_gid = it->second.gid;
    st->st_mode = it->second.mode;
    return 0;
}

// The install checks, which the test environment turns off so that a build
// in any checkout can be installed, on for one scope.
struct ProgramChecked {
    ProgramChecked() { ::unsetenv("KSS_SERVICE_PROGRAM_ANYWHERE"); }
    ~ProgramChecked() { ::setenv("KSS_SERVICE_PROGRAM_ANYWHERE", "1", 1); }
};

TEST(ServiceProgram, OnlyWhereTheServiceCanRunItAndOnlyRootCanReplaceIt)
{
    ProgramChecked checked;
    const uid_t other = ::geteuid() == 1000 ? 1001 : 1000;
    gTree = {
        {"/", {0, 0, S_IFDIR | 0755}},
        {"/usr", {0, 0, S_IFDIR | 0755}},
        {"/usr/local", {0, 0, S_IFDIR | 0755}},
        {"/usr/local/sbin", {0, 0, S_IFDIR | 0755}},
        {"/usr/local/sbin/KSSService", {0, 0, S_IFREG | 0755}},
        {"/usr/local/sbin/open", {0, 0, S_IFREG | 0757}},
        {"/opt", {0, 0, S_IFDIR | 0755}},
        {"/opt/my kss", {0, 0, S_IFDIR | 0755}},
        {"/opt/my kss/KSSService", {0, 0, S_IFREG | 0755}},
        {"/opt/theirs", {other, 0, S_IFDIR | 0755}},
        {"/opt/theirs/KSSService", {0, 0, S_IFREG | 0755}},
        {"/opt/staff", {0, 50, S_IFDIR | 02775}},
        {"/opt/staff/KSSService", {0, 0, S_IFREG | 0755}},
        {"/opt/wheel", {0, 0, S_IFDIR | 0775}},
        {"/opt/wheel/KSSService", {0, 0, S_IFREG | 0755}},
        {"/rootfs", {0, 0, S_IFDIR | 0755}},
        {"/rootfs/KSSService", {0, 0, S_IFREG | 0755}},
    };
    platform::ScopedSyscall<&platform::Syscalls::stat> fake(&statFromTree);
    const std::string hidden = "which its unit hides from it";
    const std::string replace = ", who could then replace the program the service runs as root";
    const std::string special = "a quote, a backslash or a control character";
    struct Case {
        const char* path;
        std::string problem;   // a part of the answer; empty: none
    } cases[] = {
        {"/usr/local/sbin/KSSService", ""},
        {"/opt/my kss/KSSService", ""},
        {"/opt/wheel/KSSService", ""},
        {"/rootfs/KSSService", ""},
        {"/home/ann/kss/build/release/service/KSSService", "under /home, " + hidden},
        {"/root/KSSService", "under /root, " + hidden},
        {"/run/user/1000/KSSService", "under /run/user, " + hidden},
        {"/tmp/KSSService", "under /tmp, " + hidden},
        {"/var/tmp/k/KSSService", "under /var/tmp, " + hidden},
        {"/opt/theirs/KSSService", "/opt/theirs belongs to user " + std::to_string(other) + replace},
        {"/opt/staff/KSSService", "/opt/staff can be written by group 50" + replace},
        {"/usr/local/sbin/open", "/usr/local/sbin/open can be written by every user" + replace},
        {"/opt/q\"uote/KSSService", special},
        {"/opt/o'brien/KSSService", special},
        {"/opt/back\\slash/KSSService", special},
        {"/opt/bell\a/KSSService", special},
        {"/opt/gone/KSSService", "/opt/gone/KSSService: No such file or directory"},
        {"KSSService", "is not an absolute path"},
    };
    for (const Case& c : cases) {
        const std::string problem = platform::serviceProgramProblem(c.path);
        if (c.problem.empty())
            EXPECT_EQ(problem, "") << c.path;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.path << ": " << problem;
    }
}

TEST_F(ServiceControlTest, InstallRefusesAProgramTheServiceCannotSafelyRun)
{
    startSystemd();
    const std::string self = platform::executablePath();
    gWritableFolder = fs::path(self).parent_path().string();
    // What is wrong with this build's place: its folder made writable by
    // everyone, or, for a checkout under a folder the unit hides, that first.
    auto refusal = [&] {
        const std::string problem = platform::serviceProgramProblem(self);
        EXPECT_FALSE(problem.empty());
        return "Unable to install " + self + " as the service: " + problem +
               ". Put KSSService where only root can write it, outside /home, /root, /run/user, /tmp and /var/tmp "
               "(for example /usr/local/sbin), and install it from there. (WinErr(161))\n";
    };
    {
        ProgramChecked checked;
        platform::ScopedSyscall<&platform::Syscalls::stat> fake(&statWithWritableFolder);
        const std::string refused = refusal();
        Result r = run("/install");
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.code, 161);
        EXPECT_FALSE(fs::exists(unitFile()));
        EXPECT_NE(events().find(platform::serviceProgramProblem(self)), std::string::npos) << events();
    }
    // A reinstall from there keeps the service that is installed, running.
    ASSERT_EQ(run("/install").code, 0);
    markRunning();
    {
        ProgramChecked checked;
        platform::ScopedSyscall<&platform::Syscalls::stat> fake(&statWithWritableFolder);
        const std::string refused = refusal();
        Result r = run("/reinstall");
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.code, 161);
    }
    EXPECT_TRUE(fs::exists(unitFile()));
    EXPECT_EQ(run("/start").out, "Cannot start the service because it is already running\n");
}

TEST_F(ServiceControlTest, QueryFailureNumberSurvivesALogThatCannotBeWritten)
{
    startSystemd();
    ASSERT_EQ(run("/install").code, 0);
    mock("SetUnitProperty", "sss", {UNIT, "ActiveState", "5"});
    // A folder where the log file should be: every line fails to be written.
    ASSERT_TRUE(kss::Log::setPath(platform::fromUtf8(env.dir())));
    for (const char* commandLine : {"/stop", "/start"}) {
        Result r = run(commandLine);
        EXPECT_EQ(r.out, "QueryServiceStatusEx failed (13)\n") << commandLine;
        EXPECT_EQ(r.code, 13) << commandLine;
    }
    kss::Log::setPath(u"");
}

TEST_F(ServiceControlTest, OrdinaryUsersAskTheAuthority)
{
    startSystemd();
    ASSERT_EQ(run("/install").code, 0);
    platform::testing::setCallerUnprivileged(true);

    // No authority: nothing may be done, and the probe says so.
    kss::ServiceProbe p = kss::probeService();
    EXPECT_TRUE(p.installed);
    EXPECT_FALSE(p.mayStart);
    EXPECT_FALSE(p.mayStop);
    Result r = run("/start");
    EXPECT_EQ(r.out, "You do not have permission to start this service; run with /grantstart as administrator");
    EXPECT_EQ(r.code, 5);
    r = run("/stop");
    EXPECT_EQ(r.out, "You do not have permission to stop this service; run with /grantstop as administrator");
    EXPECT_EQ(r.code, 5);

    ASSERT_TRUE(bus->startMock("polkitd", "org.freedesktop.PolicyKit1"));
    p = kss::probeService();
    EXPECT_TRUE(p.installed);
    EXPECT_FALSE(p.mayStart);
    ASSERT_TRUE(bus->call({"org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority", MOCK, "SetAllowed",
                           "as", "1", "org.freedesktop.systemd1.manage-units"}));
    p = kss::probeService();
    EXPECT_TRUE(p.installed);
    EXPECT_TRUE(p.mayStart);
    EXPECT_TRUE(p.mayStop);
    r = run("/start");
    EXPECT_EQ(r.out, STARTED);
}

TEST_F(ServiceControlTest, ProbeAsRoot)
{
    startSystemd();
    kss::ServiceProbe p = kss::probeService();
    EXPECT_FALSE(p.installed);
    EXPECT_FALSE(p.mayStart);
    ASSERT_EQ(run("/install").code, 0);
    p = kss::probeService();
    EXPECT_TRUE(p.installed);
    EXPECT_TRUE(p.mayStart);
    EXPECT_TRUE(p.mayStop);

    // KSS_SYSTEMD_BUS names the service manager's bus when the system bus
    // is elsewhere.
    const std::string address = bus->address();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.path("no-bus")).c_str(), 1);
    EXPECT_FALSE(kss::probeService().installed);
    ::setenv("KSS_SYSTEMD_BUS", address.c_str(), 1);
    EXPECT_TRUE(kss::probeService().installed);
    ::unsetenv("KSS_SYSTEMD_BUS");
}

// systemd-analyze with `arguments` on a unit file; its output and whether
// it answered 0.
std::pair<std::string, bool> analyze(const std::string& arguments)
{
    const std::string command = "/usr/bin/systemd-analyze " + arguments + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return {"popen failed", false};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    int status = ::pclose(p);
    return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// The unit /install writes, and the one the package ships.
std::vector<std::pair<const char*, std::string>> unitTexts()
{
    const platform::ServiceConfig config{"KSSController", "KSSController", "Required to manage Kavex Sync Stations.",
                                         KSS_SERVICE_BINARY};
    return {{"installed", platform::serviceUnitText(config)}, {"packaged", platform::serviceUnitText(config, true)}};
}

// The unit as /install writes it passes systemd's own check, hardening
// included.
TEST(ServiceUnit, PassesSystemdAnalyzeVerify)
{
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    kss::test::TempEnv env;
    const std::string file = env.path("KSSController.service");
    for (const auto& [name, text] : unitTexts()) {
        SCOPED_TRACE(name);
        std::ofstream(file, std::ios::trunc) << text;
        const auto [out, ok] = analyze("verify --man=no '" + file + "'");
        EXPECT_TRUE(ok) << out;
        // systemd-analyze answers 0 for settings it ignores; it names them.
        EXPECT_EQ(out.find(file), std::string::npos) << out;
    }
}

// What the unit says about the service's life and its runtime folder.
TEST(ServiceUnit, RestartsOnFailureAndKeepsItsRuntimeFolderToRoot)
{
    for (const auto& [name, text] : unitTexts()) {
        SCOPED_TRACE(name);
        for (const char* setting :
             {"Type=notify", "Restart=on-failure", "RestartSec=2", "RuntimeDirectory=kssc", "RuntimeDirectoryMode=0755",
              "RuntimeDirectoryPreserve=yes", "StateDirectory=kssc", "StateDirectoryMode=0700", "UMask=0077",
              "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "DeviceAllow=char-hidraw rw",
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK", "CapabilityBoundingSet=",
              "SystemCallFilter=@system-service", "ProtectProc=invisible"})
            EXPECT_NE(text.find("\n" + std::string(setting) + "\n"), std::string::npos) << setting;
        EXPECT_EQ(text.find("1777"), std::string::npos);
    }
}

// The exposure systemd rates the unit at: 2.5 or less (it was 5.8 before
// the capabilities, system calls, umask and process table were closed).
TEST(ServiceUnit, SystemdRatesItsExposureAtMostTwoAndAHalf)
{
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    kss::test::TempEnv env;
    const std::string file = env.path("KSSController.service");
    for (const auto& [name, text] : unitTexts()) {
        SCOPED_TRACE(name);
        std::ofstream(file, std::ios::trunc) << text;
        const auto [out, ok] = analyze("security --offline=true --threshold=25 '" + file + "'");
        EXPECT_TRUE(ok) << out;
        const std::string marker = "Overall exposure level for KSSController.service: ";
        const size_t at = out.find(marker);
        ASSERT_NE(at, std::string::npos) << out;
        const double exposure = std::stod(out.substr(at + marker.size()));
        std::printf("%s unit: exposure %.1f\n", name, exposure);
        EXPECT_LE(exposure, 2.5) << out;
    }
}

} // namespace
