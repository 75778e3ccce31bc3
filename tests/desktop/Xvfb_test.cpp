// KSSController as a person sees it: a virtual X display with a window
// manager and an XEmbed tray, the local sync server, a virtual station,
// and the program in client mode (beside KSSService in the console) and in
// controller mode. The program's own state (asked over its instance
// socket) and screenshots of the screen show the station's icon and tip
// through attaching, registering and a key's sync, the context menu, the
// stations list and the settings dialog, the station leaving and the
// service stopping and starting again.
//
// Screenshots go to $KSS_TEST_ARTEFACTS when set, else into the test's own
// folder.
#include "desktop/InstanceChannel.h"

#include "config/Reg.h"
#include "ipc/KMSSMainCli.h"
#include "tests/desktop/DesktopDoubles.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tests/ipc/ChildProcess.h"
#include "tools/station-sim/StationSim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

using namespace kss;
using test::ChildProcess;

namespace {

constexpr int kLimitMs = 90000;

// Xvfb on a display number it picks itself (-displayfd), ended with the test.
struct XServer {
    XServer()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args{KSS_XVFB, "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawn(&pid, KSS_XVFB, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid = -1;
            close(fds[0]);
            return;
        }
        std::string text;
        QElapsedTimer t;
        t.start();
        while (text.find('\n') == std::string::npos && t.elapsed() < 30000) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[64];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (text.find('\n') != std::string::npos)
            display = ":" + text.substr(0, text.find('\n'));
    }
    ~XServer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid = -1;
    std::string display;
};
const std::string kLocation = "Lab 4";

struct Icon {
    int resource = 0;
    int x = 0, y = 0, w = 0, h = 0;
    std::string tip;
};

// The program's state as its instance socket tells it.
struct State {
    bool valid = false;
    std::map<int, Icon> icons;            // by tray id
    std::map<int, std::string> rows;      // by station id
    bool menu = false, list = false, settings = false, tray = false;

    static State parse(const QString& text)
    {
        State s;
        for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
            const QStringList f = line.split(' ');
            if (f[0] == "end")
                s.valid = true;
            else if (f[0] == "icon" && f.size() >= 4) {
                Icon i;
                i.resource = f[2].toInt();
                const QStringList g = f[3].split(',');
                if (g.size() == 4) {
                    i.x = g[0].toInt(), i.y = g[1].toInt(), i.w = g[2].toInt(), i.h = g[3].toInt();
                }
                i.tip = f.mid(4).join(' ').toStdString();
                s.icons[f[1].toInt()] = i;
            } else if (f[0] == "row" && f.size() >= 2) {
                s.rows[f[1].toInt()] = f.mid(2).join(' ').toStdString();
            } else if (f.size() == 2) {
                const bool on = f[1] == "1";
                if (f[0] == "menu") s.menu = on;
                if (f[0] == "list") s.list = on;
                if (f[0] == "settings") s.settings = on;
                if (f[0] == "tray") s.tray = on;
            }
        }
        return s;
    }
    std::string describe() const
    {
        std::ostringstream o;
        for (auto& [id, i] : icons)
            o << "icon " << id << " " << i.resource << " '" << i.tip << "'; ";
        for (auto& [id, r] : rows)
            o << "row " << id << " '" << r << "'; ";
        o << "menu " << menu << " list " << list << " settings " << settings;
        return o.str();
    }
};

bool pollFor(const std::function<bool()>& done, int limitMs = kLimitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs)
            return done();
        QThread::msleep(20);
    }
    return true;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* artefacts = std::getenv("KSS_TEST_ARTEFACTS");
        shots = artefacts ? std::string(artefacts) : env.path("shots");
        std::filesystem::create_directories(shots);

        xvfb = std::make_unique<XServer>();
        ASSERT_FALSE(xvfb->display.empty()) << "Xvfb did not start";
        display = xvfb->display;
        childEnv = test::environmentWith({"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"});
        // The tray host starts once the window manager is up (openbox runs
        // its start-up command then): started beside it, trayer now and
        // then missed the manager's arrival and never showed its window.
        const std::string trayer = std::string(KSS_TRAYER) +
                                   " --edge top --align right --widthtype request --height 24 --SetDockType true"
                                   " --transparent false --tint 0xd8d8d8";
        wm = std::make_unique<ChildProcess>(KSS_OPENBOX, std::vector<std::string>{"--startup", trayer}, childEnv);
        // The tray host is up once its window exists.
        const bool up = pollFor([&] { return tool(KSS_XDOTOOL, {"search", "--class", "trayer"}) == 0; });
        if (!up) {
            FAIL() << "no tray host on " << display << " (Xvfb " << (kill(xvfb->pid, 0) == 0 ? "alive" : "gone")
                   << "); windows: "
                   << test::runToEnd(KSS_XDOTOOL, {"search", "--name", "."}, childEnv).second;
        }

        server = std::make_unique<test::SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.dir());
        setenv("KSS_CA_FILE", server->certFile().c_str(), 1);
        childEnv = test::environmentWith({"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "KSS_CA_FILE=" + server->certFile()});
        const std::u16string url(server->url().begin(), server->url().end());
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));
    }
    void TearDown() override
    {
        controller.reset();
        service.reset();
        station.reset();
        other.reset();
        server.reset();
        wm.reset();
        xvfb.reset();
        unsetenv("KSS_CA_FILE");
    }

    int tool(const char* program, const std::vector<std::string>& args)
    {
        return test::runToEnd(program, args, childEnv).first;
    }
    void shot(const std::string& name)
    {
        const std::string file = shots + "/" + name + ".png";
        EXPECT_EQ(tool(KSS_IMPORT, {"-window", "root", file}), 0) << file;
        std::printf("screenshot %s\n", file.c_str());
    }
    // The window titled `title` alone, with its frame.
    void shotWindow(const std::string& name, const std::string& title)
    {
        const auto [rc, ids] = test::runToEnd(KSS_XDOTOOL, {"search", "--name", title}, childEnv);
        ASSERT_EQ(rc, 0) << "no window " << title;
        const std::string id = ids.substr(0, ids.find('\n'));
        const std::string file = shots + "/" + name + ".png";
        EXPECT_EQ(tool(KSS_IMPORT, {"-frame", "-window", id, file}), 0) << file;
        std::printf("screenshot %s\n", file.c_str());
    }
    void startStation()
    {
        sim::Options o;
        o.plugCount = 2;
        o.dir = env.path("stations");
        station = std::make_unique<sim::StationSim>(o);
        ASSERT_EQ(station->start(), 0u);
    }
    // A second station, never registered, with one plug.
    void startOtherStation()
    {
        sim::Options o;
        o.serial = "0002";
        o.plugCount = 1;
        o.dir = env.path("stations");
        other = std::make_unique<sim::StationSim>(o);
        ASSERT_EQ(other->start(), 0u);
    }
    void startService()
    {
        service = std::make_unique<ChildProcess>(
            KSS_SERVICE_BINARY, std::vector<std::string>{"/console", "/diag", "1", "/log", env.path("service.log")}, childEnv);
        // Up once its request pipe is there.
        ASSERT_TRUE(pollFor([&] { return std::filesystem::exists(env.path("run/KSSService_Server")); }, 60000));
    }
    void stopService()
    {
        service->write("\n");
        EXPECT_EQ(service->waitForExit(), std::optional<int>(0));
        service.reset();
    }
    void startController(const std::string& mode)
    {
        controller = std::make_unique<ChildProcess>(KSS_CONTROLLER_BINARY, std::vector<std::string>{mode}, childEnv);
        ASSERT_TRUE(pollFor([&] { return !InstanceChannel::instances().isEmpty(); }, 60000)) << "no instance socket";
        socket = InstanceChannel::instances().first().toStdString();
    }
    State state() { return State::parse(InstanceChannel::request(QString::fromStdString(socket), "state")); }
    // Polls the state until `ok` holds; the last state seen for messages.
    bool waitState(const std::function<bool(const State&)>& ok, int limitMs = kLimitMs)
    {
        return pollFor([&] {
            last = state();
            return last.valid && ok(last);
        }, limitMs);
    }
    std::string displayText()
    {
        std::string t = station->display();
        while (!t.empty() && t.back() == 0)
            t.pop_back();
        return t;
    }
    // Registers the station on the server with the pass code it shows; the
    // "Check registration" of a manager stands for the retry period.
    void registerStation()
    {
        KMSSMainCli cli;
        ASSERT_TRUE(pollFor([&] { return displayText().rfind("Pass Key:\n", 0) == 0; })) << displayText();
        const std::string code = displayText().substr(10);
        ASSERT_TRUE(pollFor([&] {
            cli.retryRegistration();
            return pollFor([&] { return server->state().find("\"" + code + "\"") != std::string::npos; }, 3000);
        })) << server->state();
        std::string reply;
        ASSERT_EQ(server->control("/control/register", R"({"code":")" + code + R"(","location":")" + kLocation + "\"}", reply),
                  200)
            << reply;
        cli.retryRegistration();
    }
    void click(const Icon& icon, const std::string& button, int repeat = 1)
    {
        ASSERT_EQ(tool(KSS_XDOTOOL, {"mousemove", std::to_string(icon.x + icon.w / 2), std::to_string(icon.y + icon.h / 2)}), 0);
        ASSERT_EQ(tool(KSS_XDOTOOL, {"click", "--repeat", std::to_string(repeat), "--delay", "60", button}), 0);
    }
    void key(const std::string& name) { ASSERT_EQ(tool(KSS_XDOTOOL, {"key", name}), 0); }

    // The menu, the stations list and the settings dialog, opened and
    // closed as a person would, each photographed.
    void openEverything(int trayId, const std::string& prefix)
    {
        ASSERT_TRUE(waitState([&](const State& s) { return s.icons.count(trayId) && s.icons.at(trayId).w > 0; }))
            << last.describe();
        const Icon icon = last.icons.at(trayId);
        click(icon, "3");
        ASSERT_TRUE(waitState([](const State& s) { return s.menu; })) << last.describe();
        shot(prefix + "-context-menu");
        key("Escape");
        ASSERT_TRUE(waitState([](const State& s) { return !s.menu; })) << last.describe();

        click(icon, "1", 2);
        ASSERT_TRUE(waitState([](const State& s) { return s.list; })) << last.describe();
        QThread::msleep(300);   // the items arrive through posted list messages; let them paint
        shot(prefix + "-stations-list");
        shotWindow(prefix + "-stations-list-window", "Station Status");
        key("Escape");
        ASSERT_TRUE(waitState([](const State& s) { return !s.list; })) << last.describe();

        // Settings is the second item from the bottom of the menu.
        click(icon, "3");
        ASSERT_TRUE(waitState([](const State& s) { return s.menu; })) << last.describe();
        key("Up");
        key("Up");
        key("Return");
        ASSERT_TRUE(waitState([](const State& s) { return s.settings; })) << last.describe();
        QThread::msleep(300);
        shot(prefix + "-settings");
        shotWindow(prefix + "-settings-window", "Server and GUI settings");
        key("Escape");
        ASSERT_TRUE(waitState([](const State& s) { return !s.settings; })) << last.describe();
    }

    test::DesktopEnv env;
    std::string shots, display, socket;
    std::vector<std::string> childEnv;
    std::unique_ptr<XServer> xvfb;
    std::unique_ptr<ChildProcess> wm, service, controller;
    std::unique_ptr<test::SyncServerProcess> server;
    std::unique_ptr<sim::StationSim> station, other;
    State last;
};

constexpr int kGeneral = 26418;
constexpr int kStation1 = 26419;

TEST_F(Desktop, ClientModeFollowsTheServiceAndItsStation)
{
    // The station is there before the service starts, as at boot.
    startStation();
    startService();
    startController("/client");
    // Attached, waiting for its registration: the station's own icon.
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.count(kStation1) && !s.icons.count(kGeneral); }))
        << last.describe() << "\nservice log:\n" << test::readFile(env.path("service.log"));
    EXPECT_TRUE(last.tray);
    registerStation();
    ASSERT_TRUE(waitState([](const State& s) {
        return s.icons.count(kStation1) && s.icons.at(kStation1).resource == 133;
    })) << last.describe();
    shot("client-ready");

    // A second station that nobody registers shows a picture of its own.
    startOtherStation();
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.size() == 2 && s.rows.size() == 2; })) << last.describe();
    ASSERT_TRUE(station->insert(1));
    ASSERT_TRUE(waitState([](const State& s) { return s.rows.count(1) && s.rows.at(1) == "Sync done."; })) << last.describe();
    // The tip of the station's icon under the pointer.
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.count(kStation1) && s.icons.at(kStation1).w > 0; }));
    {
        const Icon icon = last.icons.at(kStation1);
        ASSERT_EQ(tool(KSS_XDOTOOL, {"mousemove", std::to_string(icon.x + icon.w / 2), std::to_string(icon.y + icon.h / 2)}), 0);
        QThread::msleep(1500);
        shot("client-tip");
    }
    openEverything(kStation1, "client");
    station->pull(1);
    other.reset();

    // The station leaves: its icon goes, the general icon comes back.
    station.reset();
    ASSERT_TRUE(waitState([](const State& s) { return !s.icons.count(kStation1) && s.icons.count(kGeneral); }))
        << last.describe();
    EXPECT_EQ(last.icons.at(kGeneral).resource, 137);
    EXPECT_EQ(last.icons.at(kGeneral).tip, "Please plug in Vivi Zadezuv");
    startStation();
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.size() == 1 && !s.icons.count(kGeneral); })) << last.describe();

    // The service stops: no station icons, the general icon asks for it.
    stopService();
    ASSERT_TRUE(waitState([](const State& s) {
        return s.icons.size() == 1 && s.icons.count(kGeneral) && s.icons.at(kGeneral).resource == 138;
    })) << last.describe();
    EXPECT_EQ(last.icons.at(kGeneral).tip, "Please start the sync station controller service");
    EXPECT_TRUE(last.rows.empty());
    shot("client-service-stopped");

    // And starts again: the picture is rebuilt by the re-registration.
    startService();
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.size() == 1 && !s.icons.count(kGeneral) && !s.rows.empty(); }))
        << last.describe();

    test::ChildProcess stop(KSS_CONTROLLER_BINARY, {"/stop"}, childEnv);
    EXPECT_EQ(stop.waitForExit(), std::optional<int>(0));
    EXPECT_EQ(controller->waitForExit(), std::optional<int>(0));
}

TEST_F(Desktop, ControllerModeHostsTheManager)
{
    startStation();
    startController("/controller");
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.count(kStation1); })) << last.describe();
    registerStation();
    ASSERT_TRUE(waitState([](const State& s) {
        return s.icons.count(kStation1) && s.icons.at(kStation1).resource == 133;
    })) << last.describe();
    ASSERT_TRUE(station->insert(2));
    ASSERT_TRUE(waitState([](const State& s) { return s.rows.count(1) && s.rows.at(1) == "Sync done."; })) << last.describe();
    shot("controller-sync-done");
    openEverything(kStation1, "controller");

    // A second controller is refused with dialog 102; Enter closes it.
    test::ChildProcess second(KSS_CONTROLLER_BINARY, {"/controller"}, childEnv);
    ASSERT_TRUE(pollFor([&] { return tool(KSS_XDOTOOL, {"search", "--name", "Kavex Vivi Zadezuv Controller"}) == 0; }))
        << "no refusal dialog";
    QThread::msleep(300);
    shot("controller-refused");
    ASSERT_TRUE(pollFor([&] {
        tool(KSS_XDOTOOL, {"search", "--name", "Kavex Vivi Zadezuv Controller", "windowactivate", "--sync"});
        key("Return");
        return second.waitForExit(std::chrono::seconds(2)).has_value();
    }));
    EXPECT_EQ(second.waitForExit(), std::optional<int>(1));

    // Exit from the menu ends the program with 0.
    ASSERT_TRUE(waitState([](const State& s) { return s.icons.count(kStation1); })) << last.describe();
    click(last.icons.at(kStation1), "3");
    ASSERT_TRUE(waitState([](const State& s) { return s.menu; })) << last.describe();
    key("Up");
    key("Return");
    EXPECT_EQ(controller->waitForExit(), std::optional<int>(0));
}

TEST_F(Desktop, HelpDialogEndsWithOne)
{
    test::ChildProcess help(KSS_CONTROLLER_BINARY, {"/help"}, childEnv);
    ASSERT_TRUE(pollFor([&] { return tool(KSS_XDOTOOL, {"search", "--name", "KSSController Help"}) == 0; }))
        << "no help dialog";
    QThread::msleep(300);
    shot("help");
    ASSERT_TRUE(pollFor([&] {
        tool(KSS_XDOTOOL, {"search", "--name", "KSSController Help", "windowactivate", "--sync"});
        key("Return");
        return help.waitForExit(std::chrono::seconds(2)).has_value();
    }));
    EXPECT_EQ(help.waitForExit(), std::optional<int>(1));
}

} // namespace
