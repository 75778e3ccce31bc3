// The program's dialogs: help, about, the refusal and message dialogs, the
// stations list and the settings dialog. Every dialog and control carries
// its resource id as object name ("dialog144", "control1000"), so that
// tests and the accessibility tree find them by the same ids. Everything
// here lives and runs on the GUI thread.
#pragma once

#include <QDialog>
#include <QEvent>
#include <QString>

#include <cstdint>
#include <memory>

class QCheckBox;
class QResizeEvent;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace kss {

class TrayClient;

enum DialogId : int {
    IDD_ALREADY_RUNNING = 102,
    IDD_ABOUT = 103,
    IDD_NO_LOG = 143,
    IDD_HELP = 144,
    IDD_SERVICE_RUNNING = 145,
    IDD_SERVICE_CONTROL = 146,
    IDD_STATIONS = 147,
    IDD_SETTINGS = 148,
    // Not a resource of the original program: a refused settings change.
    IDD_NEED_ADMIN = 160,
};

inline constexpr const char* kProductTitle = "Kavex Vivi Zadezuv Controller";

// The dialog `id` built and ready to show; null for an unknown id. OK ends
// it with 1 (Enter), Cancel and Escape with 2.
std::unique_ptr<QDialog> makeDialog(int id, QWidget* parent = nullptr);
// The help dialog's lines, switch and text separated by a tab.
QString helpText();

// The stations list's own message: a row was inserted, changed or deleted.
class ListEvent final : public QEvent {
public:
    static QEvent::Type eventType();
    ListEvent(int op, int32_t station) : QEvent(eventType()), op(op), station(station) {}
    const int op;            // ListOp; written once
    const int32_t station;   // written once
};

// Dialog 147: one item per row of the tray's row table.
class StationsListDialog final : public QDialog {
    Q_OBJECT
public:
    explicit StationsListDialog(TrayClient& tray);
    ~StationsListDialog() override;

    // Post the list message (op, station) to this dialog.
    void post(int op, int32_t station);
    QTreeWidget* view() const { return view_; }
    // The item of a station, or null.
    QTreeWidgetItem* itemFor(int32_t station) const;
    // Sort by a column as a click on its header does.
    void sortByColumn(int column);

    // Widens the window so the status column, which takes the width the
    // other columns leave, shows its longest text whole; never beyond the
    // screen, and not once the user has sized the window.
    void fitStatusColumn();

protected:
    bool event(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void handle(int op, int32_t station);

    TrayClient& tray_;                // GUI thread; outlives the dialog
    QTreeWidget* view_ = nullptr;     // GUI thread; control 1003, a child
    QSize asked_;                     // GUI thread; the size this dialog last gave itself
    bool userSized_ = false;          // GUI thread; the user resized the window
};

// Dialog 148: server URL, three periods, list only.
class SettingsDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(TrayClient& tray);
    ~SettingsDialog() override;

    QLineEdit* field(int control) const;
    QCheckBox* listOnlyBox() const { return listOnly_; }
    // What OK does; the dialog then closes. Only the fields the user changed
    // are sent to the manager and reported on: a user without the right to
    // change the server and periods may still change list only in peace.
    void apply();

private:
    // GUI thread, all of them; the controls are children of the dialog.
    TrayClient& tray_;                // outlives the dialog
    QLineEdit* server_ = nullptr;     // 1007
    QLineEdit* periods_[3] = {};      // 1008 to 1010
    QCheckBox* listOnly_ = nullptr;   // 1011
    QString loadedServer_;            // what 1007 opened with
    QString loadedPeriods_[3];        // what 1008 to 1010 opened with
};

// The value of a period field: a whole number from 0 to 4294967295 with
// nothing around it; none for anything else.
bool parsePeriod(const QString& text, uint32_t& value);

// The user hive's ListOnly value; false when it cannot be read.
bool readListOnly();
bool writeListOnly(bool on);

} // namespace kss
