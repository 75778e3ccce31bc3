// KSSController's command line and start-up: the switches as a table, the
// one-shot actions with their dialogs and exit codes, the mode choice, and
// /stop reaching other running instances.
#include "desktop/DesktopCommandLine.h"
#include "desktop/DesktopMain.h"
#include "desktop/InstanceChannel.h"

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/InstanceLock.h"
#include "platform/Text.h"
#include "tests/desktop/DesktopDoubles.h"
#include "tests/ipc/ChildProcess.h"
#include "tests/platform/AsOtherUser.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kss;

namespace {

TEST(DesktopCommandLine, Switches)
{
    struct Case {
        const char* line;
        const char* expect;   // flags as "h a f s p e L<level> P<path> M<ctl><tray><nocli> R<rest>"
    } cases[] = {
        {"", "M110"},
        {"/help", "h M110"},
        {"help about", "h a M110"},
        {"/HeLp", "h M110"},
        {"/bogus", "h M110"},
        {"/stop /help", "h s M110"},
        {"/diag", "L3 M110"},
        {"diag", "L3 M110"},
        {"/diag 2 /log", "L2 P[] M110"},
        {"/diag 12abc", "L12 M110"},
        {"/diag x", "L0 M110"},
        {"/diag/client", "L3 M010"},
        {"/debug 1", "L1 M110"},
        {"/log \"C:/My Logs/k s.log\" /persist", "p P[C:/My Logs/k s.log] M110"},
        {"/log /tmp/x.log /client", "P[/tmp/x.log] M010"},
        {"/log /client", "P[] M010"},
        {"/log name.log/exit", "e P[name.log] M110"},
        {"--log=/tmp/y.log -diag 1", "L1 P[/tmp/y.log] M110"},
        {"/nogui /client", "M010"},
        {"/client /nogui", "M100"},
        {"/noclients", "M111"},
        {"/client /noclients", "M011"},
        {"/client /nohalt", "M110"},
        {"/client /controller", "M110"},
        {"/persist /diag 1 /fork /exit", "f p L1 M110 R[/exit]"},
        {"/fork/client", "f M110 R[client]"},
        {"/fork", "f M110"},
        {"/exit", "e M110"},
    };
    for (const Case& c : cases) {
        DesktopSettings s;
        parseDesktopCommandLine(c.line, s);
        std::string got;
        auto flag = [&](bool on, const char* t) {
            if (on)
                got += std::string(t) + " ";
        };
        flag(s.help, "h");
        flag(s.about, "a");
        flag(s.fork, "f");
        flag(s.stop, "s");
        flag(s.persist, "p");
        flag(s.exit, "e");
        if (s.levelGiven)
            got += "L" + std::to_string(s.level) + " ";
        if (s.logGiven)
            got += "P[" + std::string(s.logPath.begin(), s.logPath.end()) + "] ";
        got += "M" + std::to_string(s.options.desktop1) + std::to_string(s.options.desktop3) +
               std::to_string(s.options.noClients);
        if (s.forkHasRest)
            got += " R[" + s.forkRest + "]";
        EXPECT_EQ(got, c.expect) << "line: " << c.line;
    }
}

TEST(DesktopCommandLine, RelaunchArgumentAndLongPaths)
{
    DesktopSettings s;
    parseDesktopCommandLine("/fork /client /diag 2", s);
    EXPECT_EQ(relaunchArgument(s), "//client /diag 2");
    DesktopSettings t;
    parseDesktopCommandLine("/fork/client", t);
    EXPECT_EQ(relaunchArgument(t), "/client");

    DesktopSettings l;
    parseDesktopCommandLine("/log /" + std::string(259, 'a'), l);
    EXPECT_TRUE(l.logTooLong);
    EXPECT_FALSE(l.logGiven);
    DesktopSettings k;
    parseDesktopCommandLine("/log /" + std::string(258, 'a'), k);
    EXPECT_TRUE(k.logGiven);
    EXPECT_EQ(k.logPath.size(), 259u);
}

TEST(DesktopCommandLine, StartLine)
{
    DesktopSettings s;
    EXPECT_EQ(startLine(s), "KSSController started as controller. Timestamps in UTC.");
    s.options.desktop1 = 0;
    s.level = 3;
    EXPECT_EQ(startLine(s), "KSSController started as client with log level 3. Timestamps in UTC.");
    s.options.desktop3 = 0;
    EXPECT_EQ(startLine(s), "KSSController started with log level 3. Timestamps in UTC.");
}

// Runs the start-up with fakes: dialogs recorded, no real manager, the
// loop ended at once.
class Start : public ::testing::Test {
protected:
    Start()
    {
        hooks.probe = [this] { return probe; };
        hooks.makeManager = [this](bool controller, const ManagerOptions* options) {
            madeController = controller;
            madeOptions = *options;
            auto m = std::make_unique<test::FakeManager>();
            return std::unique_ptr<IKMSSMain>(std::move(m));
        };
        hooks.runDialog = [this](QDialog& d) { shown.push_back(d.objectName().toStdString() + ":" + d.windowTitle().toStdString()); };
        hooks.launch = [this](const QString& program, const QStringList& args) {
            launched.push_back(program.toStdString() + " " + args.join("|").toStdString());
            return true;
        };
        hooks.runLoop = [this] {
            loops++;
            return 0;
        };
        hooks.tray.now = [] { return std::time_t{0}; };
    }
    ~Start() override
    {
        test::deleteTopLevelWidgets();
    }
    std::string logText() { return test::readFile(env.path("tmp/KSSController.log")); }

    test::DesktopEnv env;
    ServiceProbe probe;
    DesktopHooks hooks;
    std::vector<std::string> shown, launched;
    bool madeController = false;
    ManagerOptions madeOptions{};
    int loops = 0;
};

TEST_F(Start, OneShotActions)
{
    struct Case {
        const char* line;
        int code;
        const char* dialog;   // "" none
        bool launches;
    } cases[] = {
        {"/help", 1, "dialog144:KSSController Help", false},
        {"/help /about", 1, "dialog144:KSSController Help", false},
        {"/about", 1, "dialog103:About KSSController", false},
        {"/stop /help", 1, "dialog144:KSSController Help", false},
        {"/whatever", 1, "dialog144:KSSController Help", false},
        {"/exit", 0, "", false},
        {"/stop", 0, "", false},
        {"/fork /client", 0, "", true},
    };
    const std::string longLog = "/log /" + std::string(300, 'a');
    for (const Case& c : cases) {
        shown.clear();
        launched.clear();
        EXPECT_EQ(runDesktop(c.line, hooks), c.code) << c.line;
        EXPECT_EQ(shown.size(), *c.dialog ? 1u : 0u) << c.line;
        if (*c.dialog && !shown.empty()) {
            EXPECT_EQ(shown[0], c.dialog) << c.line;
        }
        EXPECT_EQ(launched.size(), c.launches ? 1u : 0u) << c.line;
    }
    // A log path too long for its buffer is refused, with the help.
    shown.clear();
    EXPECT_EQ(runDesktop(longLog, hooks), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "dialog144:KSSController Help");
    EXPECT_EQ(loops, 0);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], QCoreApplication::applicationFilePath().toStdString() + " //client");
}

TEST_F(Start, PersistWritesTheLogOptionsUnlessForkComesFirst)
{
    EXPECT_EQ(runDesktop("/persist /diag 1 /fork /exit", hooks), 0);
    EXPECT_EQ(launched.size(), 1u);
    uint32_t level = 0;
    EXPECT_FALSE(Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level) && level == 1);

    const std::string path = env.path("my logs/k s.log");
    EXPECT_EQ(runDesktop("/log \"" + path + "\" /diag 2 /persist /exit", hooks), 0);
    char16_t stored[MAX_PATH_UNITS] = {};
    ASSERT_TRUE(Reg::getValue(RV_LOG_FILE, nullptr, stored, sizeof stored));
    EXPECT_EQ(std::u16string(stored), std::u16string(path.begin(), path.end()));
    ASSERT_TRUE(Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level));
    EXPECT_EQ(level, 2u);
}

// The copy started by fork gets the rest of the line as a shell would hand
// it over, so that it joins the arguments back to the same line.
TEST_F(Start, ForkHandsTheRestOnAsArguments)
{
    EXPECT_EQ(runDesktop("/fork /log \"/tmp/my logs/k.log\" /client /diag 2", hooks), 0);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], QCoreApplication::applicationFilePath().toStdString() + " //log|/tmp/my logs/k.log|/client|/diag|2");
    const char* argv[] = {"KSSController", "//log", "/tmp/my logs/k.log", "/client", "/diag", "2"};
    EXPECT_EQ(platform::commandLineText(6, argv), "//log \"/tmp/my logs/k.log\" /client /diag 2");
}

// The shell takes the quotes away; the program still gets the whole path
// from its real argument vector, and ends without showing its help.
TEST_F(Start, LogPathWithBlanksFromARealCommandLine)
{
    const std::vector<std::string> childEnv = test::environmentWith({"QT_QPA_PLATFORM=offscreen"});
    const std::string path = env.path("my logs/k s.log");
    test::ChildProcess run(KSS_CONTROLLER_BINARY, {"/log", path, "/persist", "/exit"}, childEnv);
    const std::optional<int> code = run.waitForExit();
    EXPECT_EQ(code, std::optional<int>(0)) << (code ? run.output() : std::string());
    char16_t stored[MAX_PATH_UNITS] = {};
    ASSERT_TRUE(Reg::getValue(RV_LOG_FILE, nullptr, stored, sizeof stored));
    EXPECT_EQ(std::u16string(stored), std::u16string(path.begin(), path.end()));
}

TEST_F(Start, ModeChoiceAndStartLine)
{
    // No service, nobody holding the mutex: controller with the tray.
    EXPECT_EQ(runDesktop("", hooks), 0);
    EXPECT_TRUE(madeController);
    EXPECT_EQ(madeOptions.desktop3, 1);
    EXPECT_EQ(loops, 1);
    EXPECT_NE(logText().find("KSSController started as controller. Timestamps in UTC."), std::string::npos);

    // Installed service, whether or not it runs: client with the tray.
    probe.installed = true;
    EXPECT_EQ(runDesktop("/diag 1", hooks), 0);
    EXPECT_FALSE(madeController);
    EXPECT_EQ(madeOptions.desktop3, 1);
    EXPECT_NE(logText().find("KSSController started as client with log level 1. Timestamps in UTC."), std::string::npos);

    // nogui: controller without a tray; the loop still runs.
    probe.installed = false;
    EXPECT_EQ(runDesktop("/nogui", hooks), 0);
    EXPECT_TRUE(madeController);
    EXPECT_EQ(madeOptions.desktop3, 0);
}

TEST_F(Start, ControllerRefusedWhileAnotherHoldsTheMutex)
{
    platform::InstanceLock held;
    ASSERT_TRUE(held.acquire("Global\\KSSControllerMutex"));
    // Another instance runs: without switches the program is a client.
    EXPECT_EQ(runDesktop("", hooks), 0);
    EXPECT_FALSE(madeController);

    probe.installed = true;
    madeController = false;
    loops = 0;
    EXPECT_EQ(runDesktop("/controller", hooks), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "dialog145:Kavex Vivi Zadezuv Controller");
    probe.installed = false;
    EXPECT_EQ(runDesktop("/controller", hooks), 1);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], "dialog102:Kavex Vivi Zadezuv Controller");
    EXPECT_EQ(loops, 0) << "nothing runs after a refusal";
}

// An ordinary user's controller: refused while the service runs (its lock,
// which only root may open, is looked up), else it takes a lock of its own
// in the user's private folder, where it keeps nobody else from starting.
TEST_F(Start, AnOrdinaryUsersControllerDefersToTheServiceAndStopsNoOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(chmod(env.dir().c_str(), 0755), 0);
    const std::string users = env.path("users");
    ASSERT_EQ(mkdir(users.c_str(), 0700), 0);
    ASSERT_EQ(chown(users.c_str(), test::kOtherUid, test::kOtherUid), 0);
    const std::string userDir = users + "/kssc";
    setenv("KSS_USER_RUNTIME_DIR", userDir.c_str(), 1);
    auto runAsUser = [&] {
        return test::asOtherUser([&] {
            const int code = runDesktop("/controller /nogui", hooks);
            return std::to_string(code) + (madeController ? " controller" : "") +
                   (shown.empty() ? "" : " " + shown[0]);
        });
    };

    probe.installed = true;
    {
        platform::InstanceLock service;
        ASSERT_TRUE(service.acquire("Global\\KSSControllerMutex"));
        EXPECT_EQ(runAsUser(), std::optional<std::string>("1 dialog145:Kavex Vivi Zadezuv Controller"));
    }
    EXPECT_EQ(runAsUser(), std::optional<std::string>("0 controller"));
    struct stat st{};
    ASSERT_EQ(lstat((userDir + "/KSSControllerMutex").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::kOtherUid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing of the user's in the service's folder.
    for (const auto& entry : std::filesystem::directory_iterator(env.path("run"))) {
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
    }
}

// Two running instances of the program (client mode, offscreen) and a third
// with /stop: both close and end with code 0.
TEST_F(Start, StopClosesEveryRunningInstance)
{
    const std::vector<std::string> childEnv = test::environmentWith({"QT_QPA_PLATFORM=offscreen"});
    test::ChildProcess a(KSS_CONTROLLER_BINARY, {"/client"}, childEnv);
    test::ChildProcess b(KSS_CONTROLLER_BINARY, {"/client"}, childEnv);
    ASSERT_TRUE(test::processUntil([] { return InstanceChannel::instances().size() == 2; }, 60000))
        << "the two instances did not start";
    test::ChildProcess stop(KSS_CONTROLLER_BINARY, {"/stop"}, childEnv);
    EXPECT_EQ(stop.waitForExit(), std::optional<int>(0));
    // Their output only once they ended: reading it before waits for its end.
    for (test::ChildProcess* p : {&a, &b}) {
        const std::optional<int> code = p->waitForExit();
        EXPECT_EQ(code, std::optional<int>(0)) << (code ? p->output() : std::string());
    }
    EXPECT_TRUE(InstanceChannel::instances().empty());
    // Nothing left to stop: still code 0.
    test::ChildProcess again(KSS_CONTROLLER_BINARY, {"stop"}, childEnv);
    EXPECT_EQ(again.waitForExit(), std::optional<int>(0));
}

} // namespace
