// The tray against a fake manager: icons per station from the manager's
// events, the general icon and its tips, the context menu, the commands.
#include "desktop/TrayClient.h"

#include "config/Reg.h"
#include "desktop/Dialogs.h"
#include "desktop/TrayIcons.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"
#include "tests/desktop/DesktopDoubles.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

using namespace kss;
using kss::test::FakeManager;

namespace {

// The same two option sets as the settings tests: controller mode, and client mode, which differs
// in the second field.
constexpr ManagerOptions kController{0, 1, 0, 1, 1, 1};
constexpr ManagerOptions kClient{0, 0, 0, 1, 1, 1};

// The tray is built by make() inside each test, so a test can change hooks or the manager first.
class Tray : public ::testing::Test {
protected:
    void TearDown() override
    {
        tray.reset();
        test::deleteTopLevelWidgets();
    }
    // Hooks are set before make() is called; ServiceItemsInClientMode replaces them before each
    // build.
    void make(const ManagerOptions& options = kController)
    {
        tray = std::make_unique<TrayClient>(&manager, options, hooks);
    }
    // Raises event `type` for station `id` with its status set to `s`, and
    // hands it to the tray as the main window would get it.
    void raise(uint32_t type, const StationStatus& s, const std::u16string& text = u"")
    {
        // The record must be in the manager first, because the tray looks the station up when it
        // handles the event.
        manager.stations[s.stationId] = s;
        tray->onManagerEvent(type, manager.event(type, s.stationId, text));
    }
    QString tip(int32_t station) { return tray->trayIcon(station) ? tray->trayIcon(station)->toolTip() : QString("<none>"); }
    // Collects visible top-level dialogs with that object name. Counting them shows whether a
    // command opened a second copy.
    std::vector<QDialog*> dialogs(const QString& name)
    {
        std::vector<QDialog*> out;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible())
                out.push_back(qobject_cast<QDialog*>(w));
        return out;
    }

    test::DesktopEnv env;
    FakeManager manager;
    // Only the clock is set. Every other hook keeps its default unless a test assigns it.
    TrayHooks hooks = [] {
        TrayHooks h;
        h.now = [] { return std::time_t{1700000000}; };
        return h;
    }();
    std::unique_ptr<TrayClient> tray;
};

TEST(IconForStatus, EachStateHasItsPicture)
{
    // Plug worked values. With plugCount 1 only the first plug (2) is read, giving 133. With 2 the
    // second plug (5) is read as well, giving 136. With 99 the plug 4 that was set still gives
    // 136. With FAILED_REG, regState 5 gives 132 and 0 gives 135. An unknown state such as 42
    // gives 137.
    struct Case {
        uint32_t state, regState, plugCount;
        uint32_t plugs[3];
        int icon;
    } cases[] = {
        {STATE_NONE, 0, 0, {}, 137},          {STATE_INITIALIZING, 0, 0, {}, 130},
        {STATE_FAILED_DEV, 0, 0, {}, 132},    {STATE_ATTACHED, 0, 0, {}, 135},
        {STATE_FAILED_REG, 0, 0, {}, 135},    {STATE_FAILED_REG, 5, 0, {}, 132},
        {STATE_READY, 0, 1, {2, 5, 0}, 133},  {STATE_READY, 0, 2, {2, 5, 0}, 136},
        {STATE_READY, 0, 3, {3, 3, 3}, 133},  {STATE_READY, 0, 99, {0, 0, 4}, 136},
        {STATE_EXITING, 0, 0, {}, 137},       {STATE_RESETTING, 0, 0, {}, 137},
        {STATE_DISCONNECTED, 0, 0, {}, 138},  {42, 0, 0, {}, 137},
    };
    for (const Case& c : cases) {
        StationStatus s{};
        s.state = c.state;
        s.regState = c.regState;
        s.plugCount = c.plugCount;
        // std::copy writes the three listed plugs. Any plug entries beyond them stay zero from
        // s{}.
        std::copy(std::begin(c.plugs), std::end(c.plugs), s.plugStates);
        EXPECT_EQ(iconForStatus(s), c.icon) << "state " << c.state << " plugs " << c.plugCount;
    }
}

// Each resource must draw at both tray sizes with its own width. An unknown id such as 999 gives a
// null pixmap.
TEST(TrayImages, EveryResourceDrawsAtTraySizes)
{
    for (int id : {107, 108, 130, 131, 132, 133, 134, 135, 136, 137, 138})
        for (int size : {16, 22}) {
            QImage image = iconPixmap(id, size).toImage();
            ASSERT_EQ(image.width(), size) << id;
            // Something opaque in the middle: a picture, not an empty square.
            EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << id << " at " << size;
        }
    EXPECT_TRUE(iconPixmap(999, 16).isNull());
    // States read apart by colour: ready and failed differ at 16 pixels.
    EXPECT_NE(iconPixmap(133, 16).toImage().pixel(3, 8), iconPixmap(132, 16).toImage().pixel(3, 8));
}

// In controller mode the tray starts with general icon 137 and its tip. It registers its own
// window as the manager's only listener.
TEST_F(Tray, GeneralIconAtStartDependsOnMode)
{
    make(kController);
    EXPECT_EQ(tray->trayResource(0), 137);
    EXPECT_EQ(tip(0), "Please plug in Vivi Zadezuv");
    ASSERT_EQ(manager.listeners.size(), 1u);
    EXPECT_EQ(manager.listeners[0], tray->windowId());
    tray.reset();

    // In client mode with the manager unreachable, the general icon is 138 with the tip asking for
    // the service.
    manager.connected = false;
    make(kClient);
    EXPECT_EQ(tray->trayResource(0), 138);
    EXPECT_EQ(tip(0), "Please start the sync station controller service");
}

// Setting a language in Reg does not change the general tips. They stay English, both on the icon
// and from generalTip().
TEST_F(Tray, GeneralTipsAreEnglishInEveryLanguage)
{
    const char16_t* sv = u"Swedish";
    ASSERT_TRUE(Reg::setValue(RV_LANGUAGE, nullptr, sv, 0));
    make();
    EXPECT_EQ(tip(0), "Please plug in Vivi Zadezuv");
    EXPECT_EQ(generalTip(IDS_TIP_START_SERVICE), "Please start the sync station controller service");
    EXPECT_EQ(generalTip(IDS_TIP_LIST_ONLY), "Double-click to open list of stations");
}

TEST_F(Tray, StationIconsFollowEvents)
{
    make();
    raise(EVENT_STATION_ADDED, FakeManager::station(1, STATE_INITIALIZING, u"Initializing..."));
    EXPECT_EQ(tray->trayIcon(0), nullptr) << "the first station icon replaces the general one";
    EXPECT_EQ(tray->trayResource(1), 130);
    EXPECT_EQ(tip(1), "Initializing...");

    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Lab\nReady.", u"Lab"));
    EXPECT_EQ(tray->trayResource(1), 133);
    EXPECT_EQ(tip(1), "Lab\nReady.");

    // Same picture: the tip is not refreshed even though the text changed.
    raise(EVENT_PLUG_CHANGED, FakeManager::station(1, STATE_READY, u"Lab\nStill ready.", u"Lab"));
    EXPECT_EQ(tip(1), "Lab\nReady.");

    raise(EVENT_STATION_ADDED, FakeManager::station(2, STATE_ATTACHED, u"Attaching"));
    EXPECT_EQ(tray->trayResource(2), 135);
    // Each station with a picture has one entry, so two stations give two icons.
    EXPECT_EQ(tray->iconTable().size(), 2u);

    // Disconnected: the icon goes; the last one leaving brings the general icon back.
    raise(EVENT_STATION_REMOVED, FakeManager::station(1, STATE_DISCONNECTED, u"Disconnected"));
    EXPECT_EQ(tray->trayIcon(1), nullptr);
    // Station 2 still has an icon, so the general icon stays hidden.
    EXPECT_EQ(tray->trayIcon(0), nullptr);
    raise(EVENT_STATION_REMOVED, FakeManager::station(2, STATE_DISCONNECTED, u"Disconnected"));
    EXPECT_EQ(tray->trayResource(0), 137);
    EXPECT_TRUE(tray->iconTable().empty());
    // The rows stay: disconnected stations are still listed.
    EXPECT_EQ(tray->rows().size(), 2u);
}

// The event arrives through the platform message queue, with the type and sequence number as
// parameters. processUntil pumps events until the handler has run and the icon is 133.
TEST_F(Tray, EventsReachTheTrayThroughItsMessageQueue)
{
    make();
    manager.stations[5] = FakeManager::station(5, STATE_READY, u"Ready.");
    const uint32_t seq = manager.event(EVENT_STATION_READY, 5);
    ASSERT_TRUE(platform::postMessage(tray->windowId(), WM_MANAGER_EVENT, EVENT_STATION_READY, seq));
    EXPECT_TRUE(test::processUntil([&] { return tray->trayResource(5) == 133; }));
}

TEST_F(Tray, VanishedStationsAndLostLinkClearTheirIcons)
{
    make(kClient);
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Ready."));
    raise(EVENT_STATION_READY, FakeManager::station(2, STATE_READY, u"Ready."));
    // An event for a station the manager no longer knows.
    manager.stations.erase(1);
    tray->onManagerEvent(EVENT_PLUG_CHANGED, manager.event(EVENT_PLUG_CHANGED, 1));
    EXPECT_EQ(tray->trayIcon(1), nullptr);
    EXPECT_EQ(tray->rows().count(1), 0u);
    // An event whose record is gone from the ring changes nothing.
    tray->onManagerEvent(EVENT_PLUG_CHANGED, 9999);
    EXPECT_EQ(tray->trayResource(2), 133);

    // Link restored: everything goes; the repeated events 15 rebuild it.
    tray->onManagerEvent(EVENT_LINK_RESTORED, 0);
    EXPECT_TRUE(tray->iconTable().empty());
    EXPECT_TRUE(tray->rows().empty());
    // A PRESENT event after the restore rebuilds the icon with the same picture as READY.
    raise(EVENT_STATION_PRESENT, FakeManager::station(2, STATE_READY, u"Ready."));
    EXPECT_EQ(tray->trayResource(2), 133);

    // Link ended: the general icon asks for the service.
    manager.connected = false;
    tray->onManagerEvent(EVENT_LINK_ENDED, 0);
    EXPECT_TRUE(tray->iconTable().empty());
    EXPECT_TRUE(tray->rows().empty());
    // Losing the link clears the icons and rows and shows 138, as for a client tray that starts
    // without the service.
    EXPECT_EQ(tray->trayResource(0), 138);
    EXPECT_EQ(tip(0), "Please start the sync station controller service");
    EXPECT_EQ(manager.marks, 1);
    // Any event while not connected does the same.
    raise(EVENT_STATION_READY, FakeManager::station(2, STATE_READY, u"Ready."));
    EXPECT_TRUE(tray->iconTable().empty());
    // Reserved types are ignored.
    tray->onManagerEvent(9, 0);
    EXPECT_EQ(manager.marks, 2);
}

TEST_F(Tray, SyncTextsShowInTheRow)
{
    make();
    // For KEY_SYNCING and SYNC_DONE, the event's own text replaces the station's status in the
    // row.
    raise(EVENT_KEY_SYNCING, FakeManager::station(1, STATE_READY, u"Lab\nReady."), u"Syncing key...");
    EXPECT_EQ(QString::fromUtf16(tray->rows().at(1).status), "Syncing key...");
    raise(EVENT_SYNC_DONE, FakeManager::station(1, STATE_READY, u"Lab\nReady."), u"Sync done.");
    EXPECT_EQ(QString::fromUtf16(tray->rows().at(1).status), "Sync done.");
    // Other types keep the station's own text.
    raise(EVENT_PLUG_CHANGED, FakeManager::station(1, STATE_READY, u"Lab\nReady."), u"ignored");
    EXPECT_EQ(QString::fromUtf16(tray->rows().at(1).status), "Lab\nReady.");
    // A full 64-byte text with no terminator stays inside the field.
    raise(EVENT_KEY_SYNCING, FakeManager::station(1, STATE_READY, u""), std::u16string(40, u'x'));
    // 64 bytes hold 32 UTF-16 units, so the 40 units passed are cut to 32.
    EXPECT_EQ(QString::fromUtf16(tray->rows().at(1).status), QString(32, 'x'));
}

TEST_F(Tray, ListOnlyKeepsStationsOutOfTheTray)
{
    uint32_t on = 1;
    // Stored before make(), because the tray reads list only when it is built.
    ASSERT_TRUE(Reg::setValue(RV_LIST_ONLY, nullptr, &on, sizeof on));
    make();
    EXPECT_TRUE(tray->listOnly());
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Ready."));
    raise(EVENT_STATION_READY, FakeManager::station(2, STATE_FAILED_DEV, u"Fault."));
    EXPECT_TRUE(tray->iconTable().empty());
    EXPECT_EQ(tray->rows().size(), 2u);
    EXPECT_EQ(tip(0), "Double-click to open list of stations");

    // Off: an icon for every row whose station the manager still knows.
    manager.stations.erase(2);
    // Turning list only off adds icons only for rows whose station the manager still has, so
    // station 2, erased above, gets none.
    tray->applyListOnly(false);
    EXPECT_EQ(tray->trayResource(1), 133);
    EXPECT_EQ(tray->trayIcon(2), nullptr);
    // On again: only the general icon.
    tray->applyListOnly(true);
    EXPECT_TRUE(tray->iconTable().empty());
    EXPECT_EQ(tip(0), "Double-click to open list of stations");
}

// Maps each non-separator action by the id in its data. A repeated id keeps the last action.
std::map<int, QAction*> actionsOf(QMenu& menu)
{
    std::map<int, QAction*> out;
    for (QAction* a : menu.actions())
        if (!a->isSeparator())
            out[a->data().toInt()] = a;
    return out;
}

TEST_F(Tray, ContextMenuItems)
{
    make();
    auto menu = tray->buildContextMenu(0);
    auto items = actionsOf(*menu);
    // Station 0 is not in the manager, so the location item reads "(unregistered)" and is
    // disabled.
    EXPECT_EQ(items[IDM_LOCATION]->text(), ">(unregistered)");
    EXPECT_FALSE(items[IDM_LOCATION]->isEnabled());
    EXPECT_TRUE(items[IDM_SETTINGS]->isEnabled());
    // Controller mode: never the service items.
    EXPECT_EQ(items.count(IDM_START_SERVICE), 0u);
    EXPECT_EQ(items.count(IDM_STOP_SERVICE), 0u);
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << (a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(texts.join("|"), ">(unregistered)|-|About KSSController|Check registration|Reset all stations|"
                               "Open log...|Stations List|Settings|Exit");

    manager.stations[3] = FakeManager::station(3, STATE_READY, u"", u"A location longer than thirty-one units");
    menu = tray->buildContextMenu(3);
    // The location is cut to 31 units: "A location longer than thirty-o" ends at unit 31.
    EXPECT_EQ(actionsOf(*menu)[IDM_LOCATION]->text(), ">A location longer than thirty-o");
    manager.connected = false;
    menu = tray->buildContextMenu(3);
    // With the manager unreachable, Settings is disabled.
    EXPECT_FALSE(actionsOf(*menu)[IDM_SETTINGS]->isEnabled());
}

// Menu 109 of the main window: File > Exit and Help > About, each doing
// what the command of its id does.
TEST_F(Tray, MainWindowMenu)
{
    make();
    QMenuBar* bar = tray->mainMenu();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->objectName(), "menu109");
    QStringList texts;
    for (QAction* top : bar->actions()) {
        QStringList items;
        for (QAction* a : top->menu()->actions())
            items << a->text();
        texts << top->text() + ">" + items.join(",");
    }
    EXPECT_EQ(texts.join("|"), "&File>E&xit|&Help>&About ...");

    // item104 is About and opens dialog103. item105 is Exit: it emits quitRequested(0), destroys
    // the window and stops the manager once.
    bar->findChild<QAction*>("item104")->trigger();
    ASSERT_EQ(dialogs("dialog103").size(), 1u);
    int quit = -1;
    QObject::connect(tray.get(), &TrayClient::quitRequested, [&](int code) { quit = code; });
    bar->findChild<QAction*>("item105")->trigger();
    EXPECT_EQ(quit, 0);
    EXPECT_TRUE(tray->destroyed());
    EXPECT_EQ(manager.stops, 1);
}

TEST_F(Tray, ServiceItemsInClientMode)
{
    struct Case {
        ServiceProbe probe;
        bool running;
        int start;   // -1 absent, 0 disabled, 1 enabled
        int stop;
    } cases[] = {
        {{false, false, false}, false, -1, -1}, {{true, false, false}, true, -1, -1},
        {{true, true, true}, false, 1, 0},      {{true, true, true}, true, 0, 1},
        {{true, true, false}, true, -1, -1},    {{true, false, true}, false, -1, -1},
        {{true, false, true}, true, 0, 1},
    };
    int probes = 0;
    for (const Case& c : cases) {
        hooks.probe = [&] { ++probes; return c.probe; };
        hooks.serviceRunning = [&] { return c.running; };
        make(kClient);
        auto menu = tray->buildContextMenu(0);
        auto items = actionsOf(*menu);
        auto state = [&](int id) { return items.count(id) ? static_cast<int>(items[id]->isEnabled()) : -1; };
        EXPECT_EQ(state(IDM_START_SERVICE), c.start) << c.probe.installed << c.probe.mayStart << c.probe.mayStop << c.running;
        EXPECT_EQ(state(IDM_STOP_SERVICE), c.stop) << c.probe.installed << c.probe.mayStart << c.probe.mayStop << c.running;
        tray.reset();
    }
    // The probe runs once per tray built, so seven cases make seven calls.
    EXPECT_EQ(probes, 7);
}

TEST_F(Tray, CommandsAndTheirDialogs)
{
    int opened = 0, starts = 0;
    hooks.openFile = [&](const QString& path) { ++opened; return path == "/var/log/kss.log"; };
    // A non-zero result (1060) from starting opens dialog146. Stopping returns 0 and shows
    // nothing.
    hooks.startService = [&] { ++starts; return 1060; };
    hooks.stopService = [] { return 0; };
    make();
    tray->onCommand(IDM_CHECK_REGISTRATION);
    tray->onCommand(IDM_RESET_STATIONS);
    EXPECT_EQ(manager.retries, 1);
    EXPECT_EQ(manager.resets, 1);

    // No log path from the manager: dialog 143, nothing opened.
    tray->onCommand(IDM_OPEN_LOG);
    EXPECT_EQ(opened, 0);
    ASSERT_EQ(dialogs("dialog143").size(), 1u);
    EXPECT_EQ(dialogs("dialog143")[0]->windowTitle(), "No log file available");
    manager.logPath = u"/var/log/kss.log";
    tray->onCommand(IDM_OPEN_LOG);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(dialogs("dialog143").size(), 1u);

    tray->onCommand(IDM_STOP_SERVICE);
    EXPECT_TRUE(dialogs("dialog146").empty());
    tray->onCommand(IDM_START_SERVICE);
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(dialogs("dialog146").size(), 1u);
    EXPECT_EQ(dialogs("dialog146")[0]->windowTitle(), "Unable to manage service");

    tray->onCommand(IDM_ABOUT);
    ASSERT_EQ(dialogs("dialog103").size(), 1u);
    EXPECT_EQ(dialogs("dialog103")[0]->findChild<QLabel*>("control1000")->text(), "2.16.0.0");

    tray->onCommand(IDM_STATIONS_LIST);
    tray->onCommand(IDM_STATIONS_LIST);
    // A repeated command shows the dialog that is already open instead of a new one.
    EXPECT_EQ(dialogs("dialog147").size(), 1u) << "at most one stations list";
    tray->onCommand(IDM_SETTINGS);
    tray->onCommand(IDM_SETTINGS);
    EXPECT_EQ(dialogs("dialog148").size(), 1u);

    int quit = -1;
    QObject::connect(tray.get(), &TrayClient::quitRequested, [&](int code) { quit = code; });
    // Taken before exit, because the manager must record this window id as removed.
    const uint32_t window = tray->windowId();
    tray->onCommand(IDM_EXIT);
    EXPECT_EQ(quit, 0);
    EXPECT_EQ(manager.stops, 1);
    ASSERT_EQ(manager.removed.size(), 1u);
    EXPECT_EQ(manager.removed[0], window);
    EXPECT_EQ(tray->trayIcon(0), nullptr);
    // After exit the list and settings dialogs close through the event loop, so the test pumps
    // events until both are gone.
    EXPECT_TRUE(test::processUntil([&] { return dialogs("dialog147").empty() && dialogs("dialog148").empty(); }));
    // Events after the window is gone change nothing.
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Ready."));
    // Once the window is gone, a new event adds no icon.
    EXPECT_TRUE(tray->iconTable().empty());
}

} // namespace
