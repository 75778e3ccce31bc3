// The desktop program's user interface: the hidden main window (a QObject
// on the GUI thread registered with the manager as a listener), one tray
// icon per station or the general icon, the context menu, the station rows
// of the stations list, and the stations list and settings dialogs. It
// works through IKMSSMain only, so a local manager and the client proxy
// look the same to it.
#pragma once

#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "desktop/Dialogs.h"
#include "records/IKMSSMain.h"
#include "service/ServiceControl.h"

class QDialog;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;

namespace platform {
class MessageTarget;
}

namespace kss {

class InstanceChannel;

// One row of the stations list: texts UTF-16 and NUL-terminated within
// their fields. Rows are compared whole, so every byte is set.
struct StationRow {
    int32_t image;              // index in kListImages, -1 when not there
    char16_t id[10];            // stationId in decimal
    char16_t station[32];       // location
    char16_t host[60];          // host name, each byte widened
    char16_t version[10];       // "model:major.minor"
    char16_t active[40];        // local time the row was built, "%F %T"
    char16_t status[120];       // status text
};
static_assert(sizeof(StationRow) == 548);
static_assert(offsetof(StationRow, id) == 4);
static_assert(offsetof(StationRow, station) == 24);
static_assert(offsetof(StationRow, host) == 88);
static_assert(offsetof(StationRow, version) == 208);
static_assert(offsetof(StationRow, active) == 228);
static_assert(offsetof(StationRow, status) == 308);

// Icons of the stations list's image list, by image index.
inline constexpr int kListImages[7] = {137, 135, 130, 133, 136, 138, 132};

// Menu and command ids.
enum CommandId : int {
    IDM_LOCATION = 32785,
    IDM_ABOUT = 32774,
    IDM_CHECK_REGISTRATION = 32777,
    IDM_RESET_STATIONS = 32778,
    IDM_OPEN_LOG = 32780,
    IDM_START_SERVICE = 32786,
    IDM_STOP_SERVICE = 32787,
    IDM_STATIONS_LIST = 32788,
    IDM_SETTINGS = 32789,
    IDM_EXIT = 32773,
    IDM_FILE_EXIT = 105,
    IDM_HELP_ABOUT = 104,
};

// List message operations.
enum ListOp : int { LIST_INSERT = 0, LIST_UPDATE = 1, LIST_DELETE = 2 };

// What the tray asks of the service and of the clock. The program uses the
// real ones; tests give their own.
struct TrayHooks {
    std::function<ServiceProbe()> probe;
    std::function<int()> startService;
    std::function<int()> stopService;
    // Whether another process holds the instance mutex (the service runs).
    std::function<bool()> serviceRunning;
    // The time a row is built at.
    std::function<std::time_t()> now;
    // Opens a file with the desktop's default program; false on failure.
    std::function<bool(const QString& path)> openFile;

    static TrayHooks defaults();
};

class TrayClient final : public QObject {
    Q_OBJECT

public:
    // `manager` is not owned and must outlive this object.
    TrayClient(IKMSSMain* manager, const ManagerOptions& options, TrayHooks hooks = TrayHooks::defaults());
    ~TrayClient() override;
    TrayClient(const TrayClient&) = delete;
    TrayClient& operator=(const TrayClient&) = delete;

    // The one TrayClient of the process, or null.
    static TrayClient* instance();

    // The main window's listener id; 0 when it could not be made.
    uint32_t windowId() const;
    bool controllerMode() const { return options_.desktop1 != 0; }

    // Icons. Station 0 is the general icon; icon 0 chooses; no tip chooses.
    void showTrayIcon(int32_t station, int icon, const std::optional<QString>& tip);
    void setTrayIcon(int32_t station, int icon, const std::optional<QString>& tip);
    void removeTrayIcon(int32_t station);
    void removeAllTrayIcons(bool showGeneral);

    void onManagerEvent(uint32_t type, uint32_t seq);

    // Rows of the stations list.
    void updateStationRow(const StationStatus& status);
    void removeStationRow(int32_t station);
    static void buildRow(const StationStatus& status, std::time_t when, StationRow& row);

    // The context menu of a station's icon (0: the general icon), built as
    // it would be shown; showContextMenu pops it up at the cursor.
    std::unique_ptr<QMenu> buildContextMenu(int32_t station);
    void showContextMenu(int32_t station);
    void showStationsList();
    void showSettings();
    // A command of the context menu or of the main window's menu.
    void onCommand(int id);
    // What destroying the main window does: stop the manager's events,
    // unregister, take the icons down, and end the message loop.
    void destroyWindow();

    // Settings dialog results.
    void applyListOnly(bool listOnly);

    // State, for the dialogs and for those who check on the program.
    IKMSSMain* manager() const { return manager_; }
    bool listOnly() const { return listOnly_; }
    const std::map<int32_t, int>& iconTable() const { return icons_; }
    const std::map<int32_t, StationRow>& rows() const { return rows_; }
    // The tray icon with id GENERAL + station, or null.
    QSystemTrayIcon* trayIcon(int32_t station) const;
    int trayResource(int32_t station) const;
    // The main window's own menu (109): File > Exit, Help > About. The
    // window is never shown, so the menu only reaches the user where a
    // desktop shows a program's menu of its own; its commands are the
    // window's all the same.
    QMenuBar* mainMenu() const { return mainMenu_.data(); }
    StationsListDialog* stationsList() const { return list_; }
    SettingsDialog* settingsDialog() const { return settings_; }
    void listClosed() { list_ = nullptr; }
    void settingsClosed() { settings_ = nullptr; }
    // A text describing the icons, rows and open dialogs, one per line.
    QString stateText() const;
    bool destroyed() const { return destroyed_; }

signals:
    // The main window is gone: the message loop ends with code 0.
    void quitRequested(int code);

private:
    void drainMessages();
    void addIcon(int32_t station, int icon, const QString& tip);
    void deleteIcon(int32_t station);
    void showMessageDialog(int id);
    void buildMainMenu();

    // Everything below is the GUI thread's.
    static TrayClient* instance_;
    const ManagerOptions options_;                  // a copy; bytes 1 and 3 are read
    IKMSSMain* const manager_;                      // not owned
    TrayHooks hooks_;
    std::unique_ptr<platform::MessageTarget> target_;   // the main window's queue
    std::unique_ptr<QSocketNotifier> notifier_;     // watches target_
    std::unique_ptr<InstanceChannel> channel_;      // where another instance's /stop reaches us
    QPointer<QMenuBar> mainMenu_;                   // menu 109 of the main window; owned, a top-level widget
    bool listOnly_ = false;                         // ListOnly of the user hive
    std::map<int32_t, int> icons_;                  // stationId -> icon resource shown
    std::map<int32_t, StationRow> rows_;            // stationId -> row of the stations list
    std::map<int32_t, std::unique_ptr<QSystemTrayIcon>> trays_;   // station (0 general) -> icon
    QPointer<StationsListDialog> list_;             // open stations list, else null
    QPointer<SettingsDialog> settings_;             // open settings dialog, else null
    bool destroyed_ = false;                        // destroyWindow has run
    bool menuOpen_ = false;                         // a context menu is being tracked
};

} // namespace kss
