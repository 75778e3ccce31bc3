// The tray: icons per station, the main window's events and commands, the
// station rows.
#include "desktop/TrayClient.h"

#include "config/Err.h"
#include "desktop/Dialogs.h"
#include "desktop/InstanceChannel.h"
#include "desktop/TrayIcons.h"
#include "platform/InstanceLock.h"
#include "platform/MessageTarget.h"
#include "platform/WinError.h"

#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kss {

// The one registered tray: set at the end of a successful constructor and cleared only by that
// tray's destructor.
TrayClient* TrayClient::instance_ = nullptr;

namespace {

// Tip length for the general icon; station tips use the smaller kStationTipUnits.
constexpr size_t kTipUnits = 127;       // a tip's room without its terminator
constexpr size_t kStationTipUnits = 126;
constexpr size_t kLocationUnits = 31;
constexpr uint32_t kLogPathUnits = 260;
// The same lock the service and a desktop controller take.
constexpr const char* kInstanceMutexName = "Global\\KSSControllerMutex";

// Stops at max units or the first zero, whichever comes first, so a buffer without a terminator is
// still read within bounds: "AB\0..." with max 120 gives "AB".
QString fromUnits(const char16_t* text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return QString::fromUtf16(text, static_cast<qsizetype>(n));
}

// Copies at most capacity - 1 units and terminates.
void copyUnits(char16_t* out, size_t capacity, const char16_t* text, size_t max)
{
    // Stops at max source units, capacity - 1, or a zero unit. With capacity 10 and a 20-unit
    // text, 9 units are copied plus the terminator. Capacity must be at least 1.
    size_t n = 0;
    while (n < max && n + 1 < capacity && text[n]) {
        out[n] = text[n];
        ++n;
    }
    out[n] = 0;
}

// Widens each byte through unsigned char, so bytes above 127 become units 0x80 to 0xFF rather than
// negative values; text must be zero-terminated.
void copyAscii(char16_t* out, size_t capacity, const char* text)
{
    size_t n = 0;
    for (; text[n] && n + 1 < capacity; ++n)
        out[n] = static_cast<unsigned char>(text[n]);
    out[n] = 0;
}

} // namespace

// The tray calls service control, the clock and file opening only through these hooks; defaults()
// wires each to the real call.
TrayHooks TrayHooks::defaults()
{
    TrayHooks h;
    h.probe = [] { return probeService(); };
    h.startService = [] { return kss::startService(); };
    h.stopService = [] { return kss::stopService(false); };
    // The service's lock is only looked up: it is root's alone to open.
    h.serviceRunning = [] { return platform::InstanceLock::heldByAnother(kInstanceMutexName); };
    h.now = [] { return std::time(nullptr); };
    h.openFile = [](const QString& path) {
        // A log that is not there cannot be opened, whatever a launcher
        // would answer for it.
        const QFileInfo info(path);
        return info.isFile() && info.isReadable() && QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    return h;
}

// The order matters: the message target and its notifier, then the instance channel and menu, then
// instance_ is registered, ListOnly is read, the general icon is shown, and only then is the
// manager told to send events. An early return leaves target_ null, so windowId() is 0 and icon
// and teardown calls do nothing.
TrayClient::TrayClient(IKMSSMain* manager, const ManagerOptions& options, TrayHooks hooks)
    : options_(options), manager_(manager), hooks_(std::move(hooks))
{
    if (instance_) {
        // A process has one main window; a second tray has none and does
        // not register.
        Err() << "TrayClient::TrayClient [1] a tray already exists";
        return;
    }
    target_ = std::make_unique<platform::MessageTarget>();
    // Fires when the target's descriptor becomes readable; drainMessages then reads every queued
    // message.
    notifier_ = std::make_unique<QSocketNotifier>(target_->waitDescriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TrayClient::drainMessages);
    channel_ = std::make_unique<InstanceChannel>([this] { destroyWindow(); }, [this] { return stateText(); });
    // A failed listen is logged inside listen(); construction goes on without the channel.
    channel_->listen();
    buildMainMenu();
    instance_ = this;
    // Read before the first icon, so that its tip already says list only.
    listOnly_ = readListOnly();
    showTrayIcon(0, 0, std::nullopt);
    // Registered last, so the first event already finds the general icon and the list-only flag.
    manager_->addListener(target_->id(), false);
}

TrayClient::~TrayClient()
{
    if (instance_ == this)
        instance_ = nullptr;
    // Deleting a null pointer does nothing, so dialogs that are already gone are skipped.
    delete list_.data();
    delete settings_.data();
    trays_.clear();
    delete mainMenu_.data();
}

TrayClient* TrayClient::instance() { return instance_; }

uint32_t TrayClient::windowId() const { return target_ ? target_->id() : 0; }

void TrayClient::drainMessages()
{
    platform::Message m;
    // Every pending message is read, but only WM_MANAGER_EVENT is acted on; target_ is checked on
    // each pass.
    while (target_ && target_->peek(m)) {
        if (m.message == WM_MANAGER_EVENT)
            onManagerEvent(static_cast<uint32_t>(m.wParam), static_cast<uint32_t>(m.lParam));
    }
}

// ---- icons -------------------------------------------------------------

void TrayClient::addIcon(int32_t station, int icon, const QString& tip)
{
    // operator[] creates an empty slot; the icon object is made once per station and reused
    // afterwards, so the activation handler is connected only once.
    auto& tray = trays_[station];
    if (!tray) {
        tray = std::make_unique<QSystemTrayIcon>();
        connect(tray.get(), &QSystemTrayIcon::activated, this, [this, station](QSystemTrayIcon::ActivationReason r) {
            // Queued: the icon's own mouse handler must have returned before
            // a menu command (Exit) can take the icon away.
            if (r == QSystemTrayIcon::Context)
                QMetaObject::invokeMethod(this, [this, station] { showContextMenu(station); }, Qt::QueuedConnection);
            else if (r == QSystemTrayIcon::DoubleClick)
                QMetaObject::invokeMethod(this, [this] { showStationsList(); }, Qt::QueuedConnection);
        });
    }
    tray->setIcon(iconFor(icon));
    tray->setToolTip(tip);
    // Records the icon's resource id; trayResource() and stateText() read it back.
    tray->setProperty("kssIcon", icon);
    tray->show();
}

void TrayClient::deleteIcon(int32_t station)
{
    auto it = trays_.find(station);
    if (it == trays_.end())
        return;
    it->second->hide();
    // Deleted later: this may run inside the icon's own signal.
    it->second.release()->deleteLater();
    trays_.erase(it);
}

void TrayClient::showTrayIcon(int32_t station, int icon, const std::optional<QString>& tip)
{
    if (!target_)
        return;
    // A station that already has an icon first gets IDI_INITIALIZING recorded and shown, with its
    // tip cleared by setTrayIcon.
    if (station != 0 && icons_.count(station))
        setTrayIcon(station, IDI_INITIALIZING, std::nullopt);
    const bool connected = manager_->isConnected();
    // When icon is 0, the default is IDI_INITIALIZING for a station, and IDI_OTHER or
    // IDI_DISCONNECTED for the general icon, depending on the connection.
    if (icon == 0)
        icon = station != 0 ? IDI_INITIALIZING : (connected ? IDI_OTHER : IDI_DISCONNECTED);
    if (station != 0) {
        // The first station icon replaces the general icon (station 0).
        if (icons_.empty())
            deleteIcon(0);
        icons_.emplace(station, icon);
    }
    QString text;
    // A given tip is cut to 126 units. Without one, the general tip is chosen in order: start
    // service when disconnected, list only, then plug in; it is cut to 127 units.
    if (tip)
        text = tip->left(static_cast<qsizetype>(kStationTipUnits));
    else
        text = generalTip(!connected ? IDS_TIP_START_SERVICE : listOnly_ ? IDS_TIP_LIST_ONLY : IDS_TIP_PLUG_IN)
                   .left(static_cast<qsizetype>(kTipUnits));
    addIcon(station, icon, text);
}

void TrayClient::setTrayIcon(int32_t station, int icon, const std::optional<QString>& tip)
{
    auto it = icons_.find(station);
    // A station without a recorded icon is shown from scratch instead.
    if (it == icons_.end()) {
        showTrayIcon(station, icon, tip);
        return;
    }
    // An unchanged picture is not sent again, so its tip stays as it was.
    if (it->second == icon)
        return;
    it->second = icon;
    auto tray = trays_.find(station);
    if (tray != trays_.end()) {
        tray->second->setIcon(iconFor(icon));
        tray->second->setProperty("kssIcon", icon);
        // A call without a tip clears the tooltip.
        tray->second->setToolTip(tip ? tip->left(static_cast<qsizetype>(kStationTipUnits)) : QString());
    }
}

void TrayClient::removeTrayIcon(int32_t station)
{
    // erase returns 0 for an unknown station, making this a no-op.
    if (!icons_.erase(station))
        return;
    deleteIcon(station);
    // When the last station icon goes, the general icon returns.
    if (icons_.empty())
        showTrayIcon(0, 0, std::nullopt);
}

void TrayClient::removeAllTrayIcons(bool showGeneral)
{
    for (auto& [station, icon] : icons_)
        deleteIcon(station);
    // With no station icons, the visible one is the general icon.
    if (icons_.empty())
        deleteIcon(0);
    icons_.clear();
    // destroyWindow passes false so no icon remains.
    if (showGeneral)
        showTrayIcon(0, 0, std::nullopt);
}

QSystemTrayIcon* TrayClient::trayIcon(int32_t station) const
{
    auto it = trays_.find(station);
    return it == trays_.end() ? nullptr : it->second.get();
}

int TrayClient::trayResource(int32_t station) const
{
    QSystemTrayIcon* t = trayIcon(station);
    return t ? t->property("kssIcon").toInt() : 0;
}

// ---- events ------------------------------------------------------------

void TrayClient::onManagerEvent(uint32_t type, uint32_t seq)
{
    // After destroyWindow every event is ignored; types 9 and 10 are always dropped.
    if (destroyed_ || type == 9 || type == 10)
        return;
    // Link loss resets to the general icon, which then gets the disconnected picture and tip, and
    // station 0 drops every row.
    if (type == EVENT_LINK_ENDED || !manager_->isConnected()) {
        manager_->markDisconnected();
        removeAllTrayIcons(true);
        removeStationRow(0);
        return;
    }
    if (type == EVENT_LINK_RESTORED) {
        // The manager repeats event 15 for every station, which rebuilds
        // the icons and rows.
        removeAllTrayIcons(true);
        removeStationRow(0);
        return;
    }
    ManagerEvent event{};
    // An event that can no longer be fetched by its sequence number is dropped.
    if (!manager_->getEvent(seq, event))
        return;
    StationStatus status{};
    // A station that can no longer be read is treated as gone.
    if (!manager_->getStation(event.stationId, status, false)) {
        removeTrayIcon(event.stationId);
        removeStationRow(event.stationId);
        return;
    }
    // The copy is capped by the event's byte count, the event's text buffer, and the status buffer
    // less two bytes (one unit).
    if (event.textBytes > 0 && (type == EVENT_KEY_SYNCING || type == EVENT_SYNC_DONE)) {
        // The event's text goes over the start of the status text; the
        // record's own terminator (or the next unit) ends it.
        const size_t bytes = std::min<size_t>({event.textBytes, sizeof event.text, sizeof status.statusText - 2});
        std::memcpy(status.statusText, event.text, bytes);
    }
    // These forced terminators keep fromUnits and copyUnits inside the buffers.
    status.statusText[119] = 0;
    status.location[31] = 0;
    updateStationRow(status);
    // The row is always updated, but icons stay untouched for a location change and in list-only
    // mode.
    if (type == EVENT_LOCATION_CHANGED || listOnly_)
        return;
    const QString text = fromUnits(status.statusText, 120);
    if (status.state == STATE_INITIALIZING)
        showTrayIcon(status.stationId, 0, text);
    else if (status.state == STATE_DISCONNECTED)
        removeTrayIcon(status.stationId);
    else
        setTrayIcon(status.stationId, iconForStatus(status), text);
}

// ---- rows --------------------------------------------------------------

void TrayClient::buildRow(const StationStatus& s, std::time_t when, StationRow& row)
{
    // Zeroing the whole row, padding included, matters because updateStationRow compares rows with
    // memcmp.
    std::memset(&row, 0, sizeof row);
    const int icon = iconForStatus(s);
    // Stays -1 when the icon is not among the 7 kListImages entries; the last match wins.
    row.image = -1;
    for (int i = 0; i < 7; ++i)
        if (kListImages[i] == icon)
            row.image = i;
    char text[64];
    std::snprintf(text, sizeof text, "%d", s.stationId);
    copyAscii(row.id, 10, text);
    copyUnits(row.station, 32, s.location, 31);
    // The copy goes into a zeroed local buffer so that copyAscii, which reads up to a zero byte,
    // finds one; at most 59 characters are kept.
    char host[61] = {};
    std::memcpy(host, s.hostName, sizeof s.hostName);
    copyAscii(row.host, 60, host);
    // Formats the version as model:major.minor, for example "3:1.12".
    std::snprintf(text, sizeof text, "%i:%i.%i", static_cast<int>(s.stationModel), static_cast<int>(s.stationVersionMajor),
                  static_cast<int>(s.stationVersionMinor));
    copyAscii(row.version, 10, text);
    std::tm local{};
    localtime_r(&when, &local);
    // Formats YYYY-MM-DD HH:MM:SS in local time; a failed format leaves the field empty.
    if (std::strftime(text, sizeof text, "%F %T", &local) == 0)
        text[0] = 0;
    copyAscii(row.active, 40, text);
    copyUnits(row.status, 120, s.statusText, 119);
}

void TrayClient::updateStationRow(const StationStatus& status)
{
    StationRow row;
    buildRow(status, hooks_.now ? hooks_.now() : std::time(nullptr), row);
    int op;
    auto it = rows_.find(status.stationId);
    if (it == rows_.end()) {
        rows_.emplace(status.stationId, row);
        op = LIST_INSERT;
    } else {
        // Unchanged rows send nothing to the list. Because the row includes the time, a repeat
        // within the same second is equal, but one in a later second counts as a change.
        if (std::memcmp(&it->second, &row, sizeof row) == 0)
            return;
        it->second = row;
        op = LIST_UPDATE;
    }
    if (list_)
        list_->post(op, status.stationId);
}

void TrayClient::removeStationRow(int32_t station)
{
    // The row leaves the table at once, and an open list is told to drop
    // its item. Were the row kept until the list handles the delete, a
    // station that comes back meanwhile (event 14, then 15) would find its
    // old row, change nothing, and then lose it to the late delete.
    if (station != 0) {
        // Only that station's row is removed and reported.
        rows_.erase(station);
        if (list_)
            list_->post(LIST_DELETE, station);
        return;
    }
    // Station 0 means every row: an open list is told about each one before the table is cleared.
    if (list_)
        for (auto& [id, row] : rows_)
            list_->post(LIST_DELETE, id);
    rows_.clear();
}

// ---- menus and commands --------------------------------------------------

void TrayClient::buildMainMenu()
{
    mainMenu_ = new QMenuBar();
    mainMenu_->setObjectName(QStringLiteral("menu109"));
    auto add = [this](QMenu* menu, int id, const QString& text) {
        QAction* a = menu->addAction(text);
        a->setObjectName(QStringLiteral("item%1").arg(id));
        a->setData(id);
        // Every action, here and in the context menu, is routed to onCommand with its id.
        connect(a, &QAction::triggered, this, [this, id] { onCommand(id); });
    };
    add(mainMenu_->addMenu(QStringLiteral("&File")), IDM_FILE_EXIT, QStringLiteral("E&xit"));
    add(mainMenu_->addMenu(QStringLiteral("&Help")), IDM_HELP_ABOUT, QStringLiteral("&About ..."));
}

std::unique_ptr<QMenu> TrayClient::buildContextMenu(int32_t station)
{
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName(QStringLiteral("menu131"));
    auto add = [&](int id, const QString& text) {
        QAction* a = menu->addAction(text);
        a->setObjectName(QStringLiteral("item%1").arg(id));
        a->setData(id);
        connect(a, &QAction::triggered, this, [this, id] { onCommand(id); });
        return a;
    };
    // The location item is never clickable; it shows the placeholder unless the station reports a
    // non-empty location.
    QAction* location = add(IDM_LOCATION, QStringLiteral(">(unregistered)"));
    location->setEnabled(false);
    StationStatus status{};
    if (station != 0 && manager_->getStation(station, status, false) && status.location[0] != 0)
        location->setText(QStringLiteral(">") + fromUnits(status.location, kLocationUnits));
    menu->addSeparator();
    add(IDM_ABOUT, QStringLiteral("About KSSController"));
    add(IDM_CHECK_REGISTRATION, QStringLiteral("Check registration"));
    add(IDM_RESET_STATIONS, QStringLiteral("Reset all stations"));
    add(IDM_OPEN_LOG, QStringLiteral("Open log..."));
    QAction* start = add(IDM_START_SERVICE, QStringLiteral("Start Service"));
    QAction* stop = add(IDM_STOP_SERVICE, QStringLiteral("Stop Service"));
    start->setEnabled(false);
    stop->setEnabled(false);
    add(IDM_STATIONS_LIST, QStringLiteral("Stations List"));
    // Enabled only if the manager was connected when the menu was built.
    add(IDM_SETTINGS, QStringLiteral("Settings"))->setEnabled(manager_->isConnected());
    add(IDM_EXIT, QStringLiteral("Exit"));

    bool keep = false;
    // The service items are considered only in this option combination and when a probe hook
    // exists. If the service is running, only stop can be enabled; otherwise only start.
    if (options_.desktop1 == 0 && options_.desktop3 != 0 && hooks_.probe) {
        const ServiceProbe probe = hooks_.probe();
        if (probe.installed && (probe.mayStart || probe.mayStop)) {
            const bool running = hooks_.serviceRunning && hooks_.serviceRunning();
            start->setEnabled(!running && probe.mayStart);
            stop->setEnabled(running && probe.mayStop);
            keep = start->isEnabled() || stop->isEnabled();
        }
    }
    // Items that cannot be enabled are taken out of the menu and deleted, so the menu shows
    // neither.
    if (!keep) {
        menu->removeAction(start);
        menu->removeAction(stop);
        delete start;
        delete stop;
    }
    return menu;
}

void TrayClient::showContextMenu(int32_t station)
{
    // The cursor position is read before the menu is built.
    const QPoint at = QCursor::pos();
    std::unique_ptr<QMenu> menu = buildContextMenu(station);
    // The menu runs its own loop, as a tracked popup does; events keep
    // arriving meanwhile.
    menuOpen_ = true;
    // While exec runs, stateText reports "menu 1".
    menu->exec(at);
    menuOpen_ = false;
}

void TrayClient::showMessageDialog(int id)
{
    // An unknown id yields null and nothing is shown.
    std::unique_ptr<QDialog> d = makeDialog(id);
    if (!d)
        return;
    // The dialog deletes itself when closed, so ownership leaves the unique_ptr and it is shown
    // without being modal.
    d->setAttribute(Qt::WA_DeleteOnClose);
    QDialog* shown = d.release();
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void TrayClient::onCommand(int id)
{
    if (destroyed_)
        return;
    switch (id) {
    case IDM_ABOUT:
    case IDM_HELP_ABOUT:
        showMessageDialog(IDD_ABOUT);
        break;
    case IDM_CHECK_REGISTRATION:
        manager_->retryRegistration();
        break;
    case IDM_RESET_STATIONS:
        manager_->resetStations();
        break;
    case IDM_OPEN_LOG: {
        char16_t path[kLogPathUnits] = {};
        bool opened = false;
        if (manager_->getLogFilePath(path, kLogPathUnits)) {
            // The last unit is forced to zero even when the manager filled the whole buffer.
            path[kLogPathUnits - 1] = 0;
            // Counts as opened only when the hook exists and reports success; otherwise the no-log
            // dialog is shown.
            opened = hooks_.openFile && hooks_.openFile(fromUnits(path, kLogPathUnits));
        }
        if (!opened)
            showMessageDialog(IDD_NO_LOG);
        break;
    }
    case IDM_START_SERVICE:
        // A missing hook or a nonzero result shows the service-control message.
        if (!hooks_.startService || hooks_.startService() != 0)
            showMessageDialog(IDD_SERVICE_CONTROL);
        break;
    case IDM_STOP_SERVICE:
        if (!hooks_.stopService || hooks_.stopService() != 0)
            showMessageDialog(IDD_SERVICE_CONTROL);
        break;
    case IDM_STATIONS_LIST:
        showStationsList();
        break;
    case IDM_SETTINGS:
        showSettings();
        break;
    case IDM_EXIT:
    case IDM_FILE_EXIT:
        destroyWindow();
        break;
    default:
        break;
    }
}

void TrayClient::showStationsList()
{
    if (destroyed_)
        return;
    // Only one stations list exists; a second request brings the open one to the front.
    if (list_) {
        list_->raise();
        list_->activateWindow();
        return;
    }
    auto* dialog = new StationsListDialog(*this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    list_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void TrayClient::showSettings()
{
    if (destroyed_)
        return;
    if (settings_) {
        settings_->raise();
        settings_->activateWindow();
        return;
    }
    auto* dialog = new SettingsDialog(*this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    settings_ = dialog;
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void TrayClient::applyListOnly(bool listOnly)
{
    // Repeating the current mode does nothing.
    if (listOnly == listOnly_)
        return;
    listOnly_ = listOnly;
    if (listOnly_) {
        // listOnly_ is already set, so the general icon gets the list-only tip.
        removeAllTrayIcons(true);
        return;
    }
    // Each row's station is read again; stations that cannot be read are skipped, and ones without
    // an icon get a new one through setTrayIcon.
    for (auto& [id, row] : rows_) {
        StationStatus status{};
        if (manager_->getStation(id, status, false)) {
            status.statusText[119] = 0;
            setTrayIcon(id, iconForStatus(status), fromUnits(status.statusText, 120));
        }
    }
}

void TrayClient::destroyWindow()
{
    // Runs only once, and not at all for a tray that never registered.
    if (destroyed_ || !target_)
        return;
    destroyed_ = true;
    // The manager is stopped and the listener removed before the icons go, so no later event can
    // rebuild them.
    manager_->stop();
    manager_->removeListener(target_->id());
    removeAllTrayIcons(false);
    if (list_)
        list_->close();
    if (settings_)
        settings_->close();
    // Destroying the channel closes its server and removes the socket file, so /stop and
    // instances() no longer see this process.
    channel_.reset();
    emit quitRequested(0);
}

QString TrayClient::stateText() const
{
    QString out;
    // One "key value" line per item; newlines in tips and status texts become '|' so that each
    // entry stays on one line.
    out += QStringLiteral("mode %1\n").arg(controllerMode() ? QStringLiteral("controller") : QStringLiteral("client"));
    out += QStringLiteral("connected %1\n").arg(manager_->isConnected() ? 1 : 0);
    out += QStringLiteral("tray %1\n").arg(QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0);
    for (const auto& [station, tray] : trays_) {
        const QRect r = tray->geometry();
        // Each icon line gives the tray id, the resource, the geometry as x,y,width,height, and
        // the tooltip.
        out += QStringLiteral("icon %1 %2 %3,%4,%5,%6 %7\n")
                   .arg(TRAY_ID_GENERAL + station)
                   .arg(tray->property("kssIcon").toInt())
                   .arg(r.x())
                   .arg(r.y())
                   .arg(r.width())
                   .arg(r.height())
                   .arg(tray->toolTip().replace(QLatin1Char('\n'), QLatin1Char('|')));
    }
    for (const auto& [id, row] : rows_)
        out += QStringLiteral("row %1 %2\n").arg(id).arg(fromUnits(row.status, 120).replace(QLatin1Char('\n'), QLatin1Char('|')));
    out += QStringLiteral("menu %1\n").arg(menuOpen_ ? 1 : 0);
    out += QStringLiteral("list %1\n").arg(list_ ? 1 : 0);
    out += QStringLiteral("settings %1\n").arg(settings_ ? 1 : 0);
    return out;
}

} // namespace kss
