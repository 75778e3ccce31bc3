// The station rows, the stations list dialog and the settings dialog.
#include "desktop/Dialogs.h"
#include "desktop/TrayClient.h"

#include "config/Reg.h"
#include "tests/desktop/DesktopDoubles.h"

#include <QApplication>
#include <QScreen>
#include <QLayout>
#include <QHeaderView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTreeWidget>

#include <gtest/gtest.h>

using namespace kss;
using kss::test::FakeManager;

namespace {

// Manager options for controller mode. kClient differs only in the second field, and the settings
// tests show that this decides how long a server address may be: 255 units here, 34 in client
// mode.
constexpr ManagerOptions kController{0, 1, 0, 1, 1, 1};
constexpr ManagerOptions kClient{0, 0, 0, 1, 1, 1};

// A TrayClient over a FakeManager, with a clock the test controls. Members are built in the order
// they are declared, so env exists before the manager and the tray, and it is destroyed after
// them.
class Rows : public ::testing::Test {
protected:
    // The now hook captures this, so the tray reads the fixture's now on each call. Advancing now
    // moves the tray's clock without rebuilding the tray.
    void SetUp() override
    {
        TrayHooks h;
        h.now = [this] { return now; };
        tray = std::make_unique<TrayClient>(&manager, options, h);
    }
    // The tray is destroyed first. Then every top-level widget still around (lists, settings,
    // messages) is deleted, so no later test finds a visible window left from this one.
    void TearDown() override
    {
        tray.reset();
        test::deleteTopLevelWidgets();
    }
    // The status goes into the fake manager before the event. The tray looks the station up in the
    // manager when it handles the event: RemovingRowsWithTheListClosedAndOpen erases a station and
    // its row goes.
    void raise(uint32_t type, const StationStatus& s)
    {
        manager.stations[s.stationId] = s;
        tray->onManagerEvent(type, manager.event(type, s.stationId));
    }
    // Opens the list the way a user command would and returns the tray's single instance. The view
    // is empty until settle() has run.
    StationsListDialog* openList()
    {
        tray->showStationsList();
        return tray->stationsList();
    }
    // Handles the list messages waiting (an insert posts its update).
    static void settle() { QCoreApplication::sendPostedEvents(); QCoreApplication::sendPostedEvents(); }
    // Reads column c of every top-level item in view order, so a sort can be checked as one
    // vector.
    std::vector<QString> column(StationsListDialog* list, int c)
    {
        std::vector<QString> out;
        for (int i = 0; i < list->view()->topLevelItemCount(); ++i)
            out.push_back(list->view()->topLevelItem(i)->text(c));
        return out;
    }
    // Returns the first visible top-level widget with that object name, or null. The settings
    // tests pass "dialog160" to see whether a message was shown.
    QWidget* shown(const QString& name)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == name && w->isVisible())
                return w;
        return nullptr;
    }

    test::DesktopEnv env;
    FakeManager manager;
    // Copied from kController. Tests that need client mode rebuild the tray with kClient instead
    // of changing this.
    ManagerOptions options = kController;
    // A fixed clock value for the now hook. Only incrementing it makes an unchanged status count
    // as new to the list.
    std::time_t now = 1700000000;
    std::unique_ptr<TrayClient> tray;
};

TEST_F(Rows, RowIsBuiltFromTheStatus)
{
    // The location is longer than 31 units, so the station column keeps the first 31: "A location
    // that is longer than " ends with the space that is unit 31.
    StationStatus s = FakeManager::station(12, STATE_READY, u"Lab\nReady.", u"A location that is longer than 31 units");
    s.plugCount = 1;
    s.plugStates[0] = 5;
    StationRow row;
    TrayClient::buildRow(s, 0, row);
    EXPECT_EQ(row.image, 4);   // 136 is the fifth image
    EXPECT_EQ(QString::fromUtf16(row.id), "12");
    EXPECT_EQ(QString::fromUtf16(row.station), "A location that is longer than ");
    EXPECT_EQ(QString::fromUtf16(row.host), "lab-pc");
    EXPECT_EQ(QString::fromUtf16(row.version), "2:4.3");
    // The active column is built from the clock and is 19 units long here.
    EXPECT_EQ(QString::fromUtf16(row.active).size(), 19);
    EXPECT_EQ(QString::fromUtf16(row.status), "Lab\nReady.");
    // A record off the wire without terminators stays inside the row.
    StationStatus bad{};
    std::fill(std::begin(bad.statusText), std::end(bad.statusText), u'x');
    std::fill(std::begin(bad.location), std::end(bad.location), u'y');
    std::fill(std::begin(bad.hostName), std::end(bad.hostName), 'z');
    // Extreme model and major version values must still fit the version column, which takes at
    // most 9 units.
    bad.stationModel = 0xFFFFFFFF;
    bad.stationVersionMajor = 0x7FFFFFFF;
    TrayClient::buildRow(bad, 0, row);
    EXPECT_EQ(QString::fromUtf16(row.status).size(), 119);
    EXPECT_EQ(QString::fromUtf16(row.station).size(), 31);
    EXPECT_EQ(QString::fromUtf16(row.host).size(), 59);
    EXPECT_LE(QString::fromUtf16(row.version).size(), 9);
}

// A row's update reaches the list only when something in it changes. The active column (4) depends
// on the clock, so the same status within the same second sends nothing.
TEST_F(Rows, TheListHearsOfAChangeOnce)
{
    StationsListDialog* list = openList();
    const StationStatus s = FakeManager::station(1, STATE_READY, u"Ready.");
    raise(EVENT_STATION_READY, s);
    settle();
    ASSERT_NE(list->itemFor(1), nullptr);
    const QString active = list->itemFor(1)->text(4);
    // The same status within the same second: nothing to tell.
    list->itemFor(1)->setText(4, "untouched");
    // Had an update been delivered, column 4 would have been rewritten and the "untouched" marker
    // lost.
    raise(EVENT_PLUG_CHANGED, s);
    settle();
    EXPECT_EQ(list->itemFor(1)->text(4), "untouched");
    // One second later the same status yields a different active text, so the list rewrites column
    // 4.
    ++now;
    raise(EVENT_PLUG_CHANGED, s);
    settle();
    EXPECT_NE(list->itemFor(1)->text(4), active);
}

TEST_F(Rows, OpeningTheListShowsEveryRowAndSortsAsText)
{
    // Worked values: station 2 gets status S2 and location Lc ('a'+2). Station 9 gets S9 and Lj.
    // Station 10 gets S0 (10 % 10) and Lk ('a'+10).
    for (int id : {2, 9, 10})
        raise(EVENT_STATION_READY, FakeManager::station(id, STATE_READY, u"S" + std::u16string(1, char16_t(u'0' + id % 10)),
                                                        u"L" + std::u16string(1, char16_t(u'a' + id))));
    StationsListDialog* list = openList();
    EXPECT_EQ(list->view()->topLevelItemCount(), 0) << "items come through posted messages";
    settle();
    ASSERT_EQ(list->view()->topLevelItemCount(), 3);
    EXPECT_EQ(list->itemFor(9)->text(5), "S9");
    EXPECT_EQ(list->itemFor(9)->text(2), "lab-pc");
    EXPECT_FALSE(list->itemFor(9)->icon(0).isNull());
    EXPECT_EQ(list->view()->headerItem()->text(0), "Id");
    EXPECT_EQ(list->view()->headerItem()->text(5), "Status");
    EXPECT_EQ(list->windowTitle(), "Station Status");

    // Ids compare as text, so "10" sorts before "2" and "9".
    list->sortByColumn(0);
    EXPECT_EQ(column(list, 0), (std::vector<QString>{"10", "2", "9"}));
    list->sortByColumn(5);
    EXPECT_EQ(column(list, 0), (std::vector<QString>{"10", "2", "9"}));   // S0, S2, S9
    // Lc, Lj and Lk also sort in id order, so this column's order checks the location text.
    list->sortByColumn(1);
    EXPECT_EQ(column(list, 1), (std::vector<QString>{"Lc", "Lj", "Lk"}));
}

// The status column takes the width the others leave, and the window
// widens so that the longest status shows whole, as far as the screen goes.
TEST_F(Rows, TheStatusColumnShowsItsLongestTextWhole)
{
    StationsListDialog* list = openList();
    list->resize(500, list->height());   // narrower than it opens, to see it grow on this small screen
    const std::u16string text = u"Please register at the web site: ABC123";
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_FAILED_REG, text));
    settle();
    // Forces the pending geometry so the widths read below already include the widening caused by
    // the new row.
    list->layout()->activate();
    ASSERT_NE(list->itemFor(1), nullptr);
    const QHeaderView* header = list->view()->header();
    // The screen's available width bounds how far the window may grow. The test needs more than
    // 760 to see both the growth and the clamp.
    const int available = list->screen()->availableGeometry().width();
    ASSERT_GT(available, 760) << "a screen too narrow for this test";
    EXPECT_GT(list->width(), 500);
    EXPECT_GE(header->sectionSize(5), list->view()->fontMetrics().horizontalAdvance(QString::fromStdU16String(text)));
    // The status column's right edge equals the viewport width, so it fills exactly the space the
    // other columns leave.
    EXPECT_EQ(header->sectionPosition(5) + header->sectionSize(5), list->view()->viewport()->width())
        << "the status column ends where the list does";

    // A status longer than the screen is wide: the window stops at its edge.
    raise(EVENT_STATION_READY, FakeManager::station(2, STATE_FAILED_REG, std::u16string(119, u'W')));
    settle();
    // 119 'W's are wider than the screen. The window stops at exactly the available width rather
    // than beyond it.
    EXPECT_EQ(list->width(), available);
}

TEST_F(Rows, RemovingRowsWithTheListClosedAndOpen)
{
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Ready."));
    raise(EVENT_STATION_READY, FakeManager::station(2, STATE_READY, u"Ready."));
    // With no list open, a station the manager no longer knows loses its row at once.
    manager.stations.erase(1);
    tray->onManagerEvent(EVENT_PLUG_CHANGED, manager.event(EVENT_PLUG_CHANGED, 1));
    EXPECT_EQ(tray->rows().count(1), 0u);

    StationsListDialog* list = openList();
    settle();
    ASSERT_NE(list->itemFor(2), nullptr);
    // The link restarts and the station is reported again before the list
    // handled the delete: its row and item survive.
    manager.connected = true;
    tray->onManagerEvent(EVENT_LINK_RESTORED, 0);
    // Restoring the link drops every row, including station 2's, while the list still shows its
    // item.
    EXPECT_TRUE(tray->rows().empty());
    // Station 2 is reported again before settle(). When the list handles its queued messages it
    // finds the row back and keeps a single item.
    raise(EVENT_STATION_PRESENT, manager.stations[2]);
    settle();
    EXPECT_EQ(tray->rows().count(2), 1u);
    ASSERT_NE(list->itemFor(2), nullptr);
    EXPECT_EQ(list->view()->topLevelItemCount(), 1);

    // A list message for a station that left meanwhile is ignored.
    list->post(LIST_UPDATE, 77);
    list->post(LIST_INSERT, 77);
    list->post(LIST_DELETE, 77);
    settle();
    EXPECT_EQ(list->view()->topLevelItemCount(), 1);
    list->close();
    // The tray notices the closed list through the event loop. processUntil pumps events until
    // stationsList() returns null.
    EXPECT_TRUE(test::processUntil([&] { return tray->stationsList() == nullptr; }));
}

// Reuses the Rows fixture. Tests where the mode matters build their own tray.
class Settings : public Rows {};

TEST_F(Settings, OpensWithTheManagersValues)
{
    uint32_t on = 1;
    // List only is read from Reg, not from the manager, so it is stored before the dialog opens.
    ASSERT_TRUE(Reg::setValue(RV_LIST_ONLY, nullptr, &on, sizeof on));
    // With setting 6 missing, field 1010 (which writes setting 6, as the test ending at 393 shows)
    // opens showing "0".
    manager.settings.erase(6);
    tray->showSettings();
    SettingsDialog* d = tray->settingsDialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), "Server and GUI settings");
    EXPECT_EQ(d->field(1007)->text(), "https://sync.example");
    EXPECT_EQ(d->field(1008)->text(), "120");
    EXPECT_EQ(d->field(1009)->text(), "3600");
    EXPECT_EQ(d->field(1010)->text(), "0");
    EXPECT_TRUE(d->listOnlyBox()->isChecked());
}

TEST_F(Settings, OnlyUsableValuesAreWrittenAndTheRestIsSaid)
{
    // Only a plain decimal that fits 32 bits is written. Leading zeros are accepted ("007" becomes
    // 7). Spaces, signs, exponents, 4294967296 and longer overflows are refused.
    struct Case {
        const char* text;
        bool written;
        uint32_t value;
    } cases[] = {
        {"", false, 0},        {"abc", false, 0},        {"-1", false, 0},          {"4294967296", false, 0},
        {" 5", false, 0},      {"5 ", false, 0},         {"1e3", false, 0},         {"4294967295", true, 4294967295u},
        {"0", true, 0},        {"007", true, 7},         {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // Reset to 111 each round, so a refused entry shows up as 111 unchanged.
        manager.settings[4] = 111;
        tray->showSettings();
        SettingsDialog* d = tray->settingsDialog();
        // The server field is left empty. The last check shows an empty field keeps the stored
        // URL.
        d->field(1007)->clear();
        d->field(1008)->setText(c.text);
        d->apply();
        EXPECT_EQ(manager.settings[4], c.written ? c.value : 111u) << "'" << c.text << "'";
        // Anything typed that was not written is said; a blank field is not.
        const bool told = shown("dialog160") != nullptr;
        // A message appears exactly when the text was not empty and was not written. A blank field
        // is neither written nor reported.
        EXPECT_EQ(told, !c.written && *c.text) << "'" << c.text << "'";
        test::deleteTopLevelWidgets();
        // The dialog is deleted by the sweep, and the tray must notice before the next round opens
        // a new one.
        EXPECT_TRUE(test::processUntil([&] { return tray->settingsDialog() == nullptr; }));
    }
    EXPECT_EQ(manager.url, u"https://sync.example") << "an empty server field leaves the URL";
}

TEST_F(Settings, ServerAddressRules)
{
    struct Case {
        std::u16string url;
        bool controller;
        bool written;
    } cases[] = {
        {u"https://a.example", true, true},
        {u"ftp://a.example", true, false},
        {u"https://" + std::u16string(247, u'a'), true, true},    // 255 units
        {u"https://" + std::u16string(292, u'a'), true, false},   // 300 units
        {u"https://" + std::u16string(26, u'a'), false, true},    // 34 units reach the service
        {u"https://" + std::u16string(27, u'a'), false, false},
    };
    for (const Case& c : cases) {
        // The tray is rebuilt each round so that the case's mode applies, with default hooks.
        tray.reset();
        manager.url = u"https://old.example";
        tray = std::make_unique<TrayClient>(&manager, c.controller ? kController : kClient, TrayHooks{});
        tray->showSettings();
        SettingsDialog* d = tray->settingsDialog();
        d->field(1007)->setText(QString::fromStdU16String(c.url));
        d->apply();
        // Every written case is at most 255 units, so substr(0, 257) keeps it whole.
        const std::u16string expect = c.written ? c.url.substr(0, 257) : u"https://old.example";
        EXPECT_EQ(manager.url, expect) << c.url.size();
        EXPECT_EQ(shown("dialog160") != nullptr, !c.written) << c.url.size();
        test::deleteTopLevelWidgets();
    }
}

TEST_F(Settings, ARefusalSaysAdministratorRightsAreNeeded)
{
    manager.refuseChanges = true;
    tray->showSettings();
    SettingsDialog* d = tray->settingsDialog();
    d->field(1007)->setText("https://new.example");
    d->field(1009)->setText("60");
    d->apply();
    // Refused changes leave the stored URL and produce one message naming administrator rights.
    QWidget* message = shown("dialog160");
    ASSERT_NE(message, nullptr);
    EXPECT_NE(message->findChild<QLabel*>("text")->text().indexOf("administrator rights"), -1);
    EXPECT_EQ(manager.url, u"https://sync.example");
    // Deleted so that the next shown() can only find the message from the second apply.
    delete message;

    // The service went away while the dialog was open.
    manager.connected = false;
    // The link ends while the dialog is still open. Applying again now reports that the service
    // cannot be reached, instead of the rights message.
    tray->onManagerEvent(EVENT_LINK_ENDED, 0);
    d->apply();
    message = shown("dialog160");
    ASSERT_NE(message, nullptr);
    EXPECT_NE(message->findChild<QLabel*>("text")->text().indexOf("cannot be reached"), -1);
}

// A user without the right to change the server and periods, who only
// turns list only on, hears nothing of them; nor does anyone whose stored
// address is longer than one request to the service carries.
TEST_F(Settings, OnlyChangedFieldsAreSentAndReportedOn)
{
    struct Case {
        const char* name;
        bool client;
        bool refuse;
        std::u16string url;
    } cases[] = {
        {"without rights", false, true, u"https://sync.example"},
        {"long address in client mode", true, false, u"https://" + std::u16string(40, u'a') + u".example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tray.reset();
        manager.refuseChanges = c.refuse;
        manager.url = c.url;
        // The write counters are reset each round so the checks below count only this case's
        // writes.
        manager.urlWrites = manager.settingWrites = 0;
        tray = std::make_unique<TrayClient>(&manager, c.client ? kClient : kController, TrayHooks{});
        tray->showSettings();
        SettingsDialog* d = tray->settingsDialog();
        // The dialog shows the stored address in full, even one of 56 units in client mode, where
        // 34 is the most it may write.
        ASSERT_EQ(d->field(1007)->text().toStdU16String(), c.url);
        // Only list only is toggled. The server and period fields stay as loaded.
        d->listOnlyBox()->setChecked(!d->listOnlyBox()->isChecked());
        d->apply();
        EXPECT_EQ(shown("dialog160"), nullptr);
        EXPECT_EQ(manager.urlWrites, 0);
        EXPECT_EQ(manager.settingWrites, 0);
        EXPECT_EQ(manager.url, c.url);
        test::deleteTopLevelWidgets();
        EXPECT_TRUE(test::processUntil([&] { return tray->settingsDialog() == nullptr; }));
    }
    // A field changed and changed back is not sent either; one changed is.
    manager.refuseChanges = false;
    tray->showSettings();
    SettingsDialog* d = tray->settingsDialog();
    const QString loaded = d->field(1008)->text();
    // Setting "1" and then the loaded text back leaves the field equal to what it opened with, so
    // it is not sent.
    d->field(1008)->setText("1");
    d->field(1008)->setText(loaded);
    d->field(1010)->setText("77");
    d->apply();
    // Exactly one write: field 1010, stored as setting 6.
    EXPECT_EQ(manager.settingWrites, 1);
    EXPECT_EQ(manager.settings[6], 77u);
}

TEST_F(Settings, ListOnlyFlipsTheIcons)
{
    raise(EVENT_STATION_READY, FakeManager::station(1, STATE_READY, u"Ready."));
    tray->showSettings();
    // Turning list only on empties the icon table, sets the general tip and stores 1 in Reg.
    tray->settingsDialog()->listOnlyBox()->setChecked(true);
    tray->settingsDialog()->apply();
    EXPECT_TRUE(tray->listOnly());
    EXPECT_TRUE(tray->iconTable().empty());
    EXPECT_EQ(tray->trayIcon(0)->toolTip(), "Double-click to open list of stations");
    uint32_t stored = 0;
    ASSERT_TRUE(Reg::getValue(RV_LIST_ONLY, nullptr, &stored, sizeof stored));
    EXPECT_EQ(stored, 1u);
    tray->settingsDialog()->listOnlyBox()->setChecked(false);
    tray->settingsDialog()->apply();
    // Turning it off again brings station 1's icon back with 133, the picture of a ready station.
    EXPECT_EQ(tray->trayResource(1), 133);
}

} // namespace
