// The dialogs of the desktop program.
#include "desktop/Dialogs.h"

#include "config/HostFacts.h"
#include "config/Reg.h"
#include "desktop/TrayClient.h"
#include "desktop/TrayIcons.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kss {

namespace {

// One row of the switch table: the switch as the user types it and its description; the help
// dialog and helpText both read kHelpLines, so the two always list the same switches in the same
// order.
struct HelpLine {
    const char* sw;
    const char* text;
};

// The /fork text holds a newline, so its description spans two lines in the dialog's label and in
// helpText's output.
const HelpLine kHelpLines[] = {
    {"/help", "Display command-line help."},
    {"/about", "Display the application's About dialog."},
    {"/stop", "Stop all instances of application including this one."},
    {"/fork", "Fork a new copy of this process and then immediately exit.\nAll arguments following /fork are passed."},
    {"/diag <n>", "Set debug level; 1 = activity, 2 = messages, 3 = both."},
    {"/log <file>", "Set name of log/debug file; default is a temporary file in temporary folder."},
    {"/client", "Force to run only as a client."},
    {"/controller", "Force to run as a controller."},
    {"/nogui", "Do not enable the client when running as a controller. This implies /controller."},
    {"/noclients", "Prevent clients from connecting to the controller. This implies /controller."},
    {"/persist", "Persist log options to the registry."},
    {"/exit", "Exit application after processing switches."},
};

// Maps a dialog id to its window title and body text; makeDialog scans kMessages for the id, so an
// id absent here (other than help and about) yields no dialog.
struct MessageDef {
    int id;
    const char* title;
    const char* text;
};

// Shared by the IDD_NEED_ADMIN entry and by SettingsDialog::apply, which adds it to its problems
// when a connected manager refused a change.
const char kNeedAdminText[] =
    "Changing the server address and the periods needs administrator rights: they were not changed. Ask an "
    "administrator to change them.";

const MessageDef kMessages[] = {
    {IDD_ALREADY_RUNNING, kProductTitle,
     "A copy of the Kavex Vivi Zadezuv Controller is already running. Check the task tray for the controller "
     "status. "},
    {IDD_SERVICE_RUNNING, kProductTitle,
     "The Kavex Vivi Zadezuv Controller is already running as a system service. Make sure KSSController is not "
     "being started with the '/controller' command-line switch.\n\nIf you are having trouble and do not have "
     "rights to re-start the KSSService servoce, try re-booting your machine."},
    {IDD_NO_LOG, "No log file available",
     "Sorry, there does not appear to be an error log or the error log is inaccessible. Please contact support "
     "for advice."},
    {IDD_SERVICE_CONTROL, "Unable to manage service",
     "There is a problem starting or stopping the service. Check that the service is installed with the 'User "
     "can start and stop service' option. "},
    {IDD_NEED_ADMIN, "Server and GUI settings", kNeedAdminText},
};

// Adds a button box with OK, which ends the dialog with 1, and optionally Cancel, which ends it
// with 2; the buttons get fixed object names so they can be looked up with findChild.
QPushButton* addOk(QDialog& d, QLayout& layout, bool withCancel = false)
{
    auto* box = new QDialogButtonBox(&d);
    QPushButton* ok = box->addButton(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("control1"));
    ok->setDefault(true);
    // `d` is captured by reference, and the connection has `d` as its context object, so Qt
    // removes it when the dialog is destroyed and the lambda never runs on a dead dialog.
    QObject::connect(ok, &QPushButton::clicked, &d, [&d] { d.done(1); });
    if (withCancel) {
        QPushButton* cancel = box->addButton(QDialogButtonBox::Cancel);
        cancel->setObjectName(QStringLiteral("control2"));
        QObject::connect(cancel, &QPushButton::clicked, &d, [&d] { d.done(2); });
    }
    layout.addWidget(box);
    return ok;
}

// Escape ends a dialog with Cancel's id, as a dialog's Escape does.
class SimpleDialog final : public QDialog {
public:
    explicit SimpleDialog(QWidget* parent) : QDialog(parent) {}
    // QDialog::reject would end with 0; Escape and the window's close box both call reject, so
    // here they give the same result as Cancel.
    void reject() override { done(2); }
};

// A two-column grid of switch and description; the switch is top-aligned so it stays beside the
// first line of a description that wraps or holds a newline.
std::unique_ptr<QDialog> makeHelp(QWidget* parent)
{
    auto d = std::make_unique<SimpleDialog>(parent);
    d->setWindowTitle(QStringLiteral("KSSController Help"));
    auto* layout = new QVBoxLayout(d.get());
    auto* grid = new QGridLayout;
    int row = 0;
    for (const HelpLine& l : kHelpLines) {
        grid->addWidget(new QLabel(QString::fromUtf8(l.sw), d.get()), row, 0, Qt::AlignTop);
        grid->addWidget(new QLabel(QString::fromUtf8(l.text), d.get()), row, 1);
        ++row;
    }
    layout->addLayout(grid);
    addOk(*d, *layout);
    return d;
}

// The icon spans the four text rows to its left. The version label starts with a fixed text that
// productVersion's answer replaces when it succeeds; fromUtf16 without a length reads up to the
// first zero unit of the zero-filled buffer.
std::unique_ptr<QDialog> makeAbout(QWidget* parent)
{
    auto d = std::make_unique<SimpleDialog>(parent);
    d->setWindowTitle(QStringLiteral("About KSSController"));
    auto* layout = new QVBoxLayout(d.get());
    auto* top = new QGridLayout;
    auto* icon = new QLabel(d.get());
    icon->setPixmap(iconPixmap(IDI_PROGRAM, 32));
    top->addWidget(icon, 0, 0, 4, 1, Qt::AlignTop);
    top->addWidget(new QLabel(QString::fromUtf8(kProductTitle), d.get()), 0, 1);
    auto* version = new QLabel(QStringLiteral("Version 2.16.0.0"), d.get());
    version->setObjectName(QStringLiteral("control1000"));
    char16_t text[20] = {};
    if (productVersion(text))
        version->setText(QString::fromUtf16(text));
    top->addWidget(version, 1, 1);
    top->addWidget(new QLabel(QStringLiteral("Kavex AB, maker of the Vivi Zadezuv sync stations"), d.get()), 2, 1);
    top->addWidget(new QLabel(QStringLiteral("https://www.kavex.example"), d.get()), 3, 1);
    layout->addLayout(top);
    addOk(*d, *layout);
    return d;
}

} // namespace

// One line per table row, switch and description joined by a tab; the /fork description's own
// newline continues its text on a line without a switch or tab.
QString helpText()
{
    QString out;
    for (const HelpLine& l : kHelpLines)
        out += QString::fromUtf8(l.sw) + QLatin1Char('\t') + QString::fromUtf8(l.text) + QLatin1Char('\n');
    return out;
}

// Help and about are built by their own functions, every other id from kMessages; the loop does
// not stop at a match, so of two entries with one id the later would win. Answers null for an
// unknown id.
std::unique_ptr<QDialog> makeDialog(int id, QWidget* parent)
{
    std::unique_ptr<QDialog> d;
    if (id == IDD_HELP) {
        d = makeHelp(parent);
    } else if (id == IDD_ABOUT) {
        d = makeAbout(parent);
    } else {
        for (const MessageDef& m : kMessages) {
            if (m.id != id)
                continue;
            d = std::make_unique<SimpleDialog>(parent);
            d->setWindowTitle(QString::fromUtf8(m.title));
            auto* layout = new QVBoxLayout(d.get());
            auto* label = new QLabel(QString::fromUtf8(m.text), d.get());
            label->setObjectName(QStringLiteral("text"));
            label->setWordWrap(true);
            // Word wrap alone lets a label shrink to a narrow column; the minimum width keeps the
            // longer messages readable.
            label->setMinimumWidth(360);
            layout->addWidget(label);
            addOk(*d, *layout);
        }
    }
    // The object name "dialog" plus the id, e.g. "dialog5" for id 5, is set on whatever dialog was
    // made.
    if (d)
        d->setObjectName(QStringLiteral("dialog%1").arg(id));
    return d;
}

// ---- stations list -------------------------------------------------------

QEvent::Type ListEvent::eventType()
{
    // Registered once per process through the function-local static; every ListEvent carries this
    // type, which is how event() tells them from Qt's own events.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

namespace {

// A column's header title, its header alignment and its starting width in pixels before scaling; a
// width of 0 leaves the width unset, which only Status has, as the stretching last section.
struct Column {
    const char* title;
    Qt::Alignment align;
    int width;
};

const Column kColumns[6] = {
    {"Id", Qt::AlignRight, 50},       {"Station", Qt::AlignLeft, 120}, {"Host", Qt::AlignLeft, 80},
    {"Ver", Qt::AlignLeft, 40},       {"Active", Qt::AlignLeft, 120},  {"Status", Qt::AlignLeft, 0},
};

// Reads one fixed-size char16_t field of the row: counting stops at the first zero or at the
// field's limit, so a field filled to its limit without a terminator is still read only that far.
// Any column other than 0 to 4 reads the status. An id field holding "42" then zeros gives a view
// of 2 units.
std::u16string_view field(const StationRow& row, int column)
{
    const char16_t* f = nullptr;
    size_t max = 0;
    switch (column) {
    case 0: f = row.id; max = 10; break;
    case 1: f = row.station; max = 32; break;
    case 2: f = row.host; max = 60; break;
    case 3: f = row.version; max = 10; break;
    case 4: f = row.active; max = 40; break;
    default: f = row.status; max = 120; break;
    }
    size_t n = 0;
    while (n < max && f[n])
        ++n;
    return {f, n};
}

// Passes the counted length to fromUtf16, so the conversion never reads beyond what field bounded.
QString text(const StationRow& row, int column)
{
    const std::u16string_view v = field(row, column);
    return QString::fromUtf16(v.data(), static_cast<qsizetype>(v.size()));
}

// The station id is stored in column 0 under this role, so items are found and compared by station
// rather than by their visible text.
constexpr int kStationRole = Qt::UserRole;

// Items order by their stations' row texts, unit by unit as unsigned
// 16-bit values; a station without a row goes last.
class StationItem final : public QTreeWidgetItem {
public:
    // Keeps a reference to the tray, which must outlive the item: each comparison looks up the
    // tray's current rows.
    StationItem(TrayClient& tray) : tray_(tray) {}
    // Used by QTreeWidget::sortItems. When either station has no row, the result is true only when
    // this one has a row and the other has none, so rowless items sink to the end. Otherwise
    // u16string_view compares units as unsigned values, so ids sort as text: "10" comes before
    // "9".
    bool operator<(const QTreeWidgetItem& other) const override
    {
        // An item not yet in a view has no tree widget; column 0 is used then.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const auto& rows = tray_.rows();
        auto a = rows.find(data(0, kStationRole).toInt());
        auto b = rows.find(other.data(0, kStationRole).toInt());
        if (a == rows.end() || b == rows.end())
            return a != rows.end() && b == rows.end();
        return field(a->second, column) < field(b->second, column);
    }

private:
    TrayClient& tray_;
};

} // namespace

// asked_ records each size this code requests, so resizeEvent can tell its own resizes from the
// user's. The existing rows are posted as inserts rather than added here, so they are added by the
// event loop through the same path as later changes.
StationsListDialog::StationsListDialog(TrayClient& tray) : tray_(tray)
{
    setObjectName(QStringLiteral("dialog147"));
    setWindowTitle(QStringLiteral("Station Status"));
    // An application window with its own taskbar button and a minimize box.
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    asked_ = QSize(820, 380);
    resize(asked_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new QTreeWidget(this);
    view_->setObjectName(QStringLiteral("control1003"));
    view_->setRootIsDecorated(false);
    view_->setUniformRowHeights(true);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setColumnCount(6);
    QStringList titles;
    for (const Column& c : kColumns)
        titles << QString::fromUtf8(c.title);
    view_->setHeaderLabels(titles);
    // The widths fit the small dialog font they were chosen for; a larger
    // desktop font widens them alike, so "Active" still shows its time.
    const int active = view_->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-31 23:59:59")) + 12;
    const double scale = std::max(1.0, active / 120.0);
    for (int i = 0; i < 6; ++i) {
        view_->headerItem()->setTextAlignment(i, kColumns[i].align | Qt::AlignVCenter);
        if (kColumns[i].width > 0)
            view_->setColumnWidth(i, static_cast<int>(kColumns[i].width * scale));
    }
    view_->header()->setStretchLastSection(true);
    view_->header()->setSectionsClickable(true);
    // A header click always sorts ascending by that column; there is no descending order.
    connect(view_->header(), &QHeaderView::sectionClicked, this, &StationsListDialog::sortByColumn);
    view_->setIconSize(QSize(16, 16));
    layout->addWidget(view_);
    for (const auto& [id, row] : tray_.rows())
        post(LIST_INSERT, id);
}

// Tells the tray the list is gone.
StationsListDialog::~StationsListDialog() { tray_.listClosed(); }

// Queued, not handled now; Qt owns the posted event and deletes it after delivery, and drops any
// still pending when the dialog is destroyed.
void StationsListDialog::post(int op, int32_t station) { QCoreApplication::postEvent(this, new ListEvent(op, station)); }

bool StationsListDialog::event(QEvent* e)
{
    if (e->type() == ListEvent::eventType()) {
        auto* le = static_cast<ListEvent*>(e);
        handle(le->op, le->station);
        return true;
    }
    return QDialog::event(e);
}

// A linear scan by the station role; null when the station has no item.
QTreeWidgetItem* StationsListDialog::itemFor(int32_t station) const
{
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = view_->topLevelItem(i);
        if (item->data(0, kStationRole).toInt() == station)
            return item;
    }
    return nullptr;
}

// The row is looked up when the event is handled, not when it was posted, so a burst of posts for
// one station shows only its latest state. A delete removes the item whether or not a row is
// present; an insert or update for a station without a row does nothing.
void StationsListDialog::handle(int op, int32_t station)
{
    const auto& rows = tray_.rows();
    auto row = rows.find(station);
    if (op == LIST_DELETE) {
        // The row left the table when the delete was posted; one there now
        // is the station's new row, and its insert follows.
        delete itemFor(station);
        return;
    }
    if (row == rows.end())
        return;
    if (op == LIST_INSERT) {
        auto* item = new StationItem(tray_);
        item->setData(0, kStationRole, station);
        item->setText(0, text(row->second, 0));
        item->setTextAlignment(0, Qt::AlignRight | Qt::AlignVCenter);
        // Where an ascending list by item text would put it.
        int at = 0;
        const QString id = item->text(0);
        while (at < view_->topLevelItemCount() && view_->topLevelItem(at)->text(0) < id)
            ++at;
        view_->insertTopLevelItem(at, item);
        post(LIST_UPDATE, station);
        return;
    }
    QTreeWidgetItem* item = itemFor(station);
    if (!item)
        return;
    const int image = row->second.image;
    // Only image indexes 0 to 6 pick an icon from kListImages; any other value clears it.
    item->setIcon(0, image >= 0 && image < 7 ? iconFor(kListImages[image]) : QIcon());
    for (int c = 1; c < 6; ++c) {
        item->setText(c, text(row->second, c));
        // A narrow window cuts the text (a pass code sits at the end of the
        // status): hovering shows it whole.
        item->setToolTip(c, item->text(c));
    }
    // Each update may widen the window so the longest status shows in full.
    fitStatusColumn();
}

// Only a spontaneous resize to a size other than asked_ counts as the user's; from then on
// fitStatusColumn never grows the window.
void StationsListDialog::resizeEvent(QResizeEvent* e)
{
    // A size the window system gives of itself (the user dragging an edge)
    // is the user's choice from then on.
    if (e->spontaneous() && e->size() != asked_)
        userSized_ = true;
    QDialog::resizeEvent(e);
}

// The wanted width is the status column's start, plus its widest text (header included), plus cell
// margins, the frame and a scroll bar's width, capped at the screen's available width. With the
// column at 500, a widest text of 300 and 40 pixels of margins and frame, it asks for 840; the
// window only grows, never shrinks.
void StationsListDialog::fitStatusColumn()
{
    if (userSized_)
        return;
    const QFontMetrics metrics = view_->fontMetrics();
    int widest = metrics.horizontalAdvance(view_->headerItem()->text(5));
    for (int i = 0; i < view_->topLevelItemCount(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(view_->topLevelItem(i)->text(5)));
    // The other columns, the cell's own margins, the frame and a vertical
    // scroll bar that may come.
    const int margins = 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 12;
    const int frame = 2 * view_->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view_);
    int width = view_->header()->sectionPosition(5) + widest + margins + frame;
    if (const QScreen* s = screen())
        width = std::min(width, s->availableGeometry().width());
    if (width <= this->width())
        return;
    asked_ = QSize(width, height());
    resize(asked_);
}

void StationsListDialog::sortByColumn(int column)
{
    // Columns outside 0 to 5 are ignored.
    if (column < 0 || column > 5)
        return;
    view_->sortItems(column, Qt::AscendingOrder);
}

// ---- settings ----------------------------------------------------------------

bool parsePeriod(const QString& text, uint32_t& value)
{
    // Accepts 1 to 10 ASCII digits only; ten digits reach at most 9999999999, which fits uint64_t,
    // so "4294967296" is refused by the range check rather than wrapping. `value` is left
    // untouched on failure.
    if (text.isEmpty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        v = v * 10 + static_cast<uint64_t>(c.unicode() - u'0');
    }
    if (v > UINT32_MAX)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool readListOnly()
{
    uint32_t v = 0;
    // False when the value is missing, unreadable or zero.
    return Reg::getValue(RV_LIST_ONLY, nullptr, &v, sizeof v) && v != 0;
}

bool writeListOnly(bool on)
{
    const uint32_t v = on ? 1 : 0;
    return Reg::setValue(RV_LIST_ONLY, nullptr, &v, sizeof v);
}

namespace {

// The getServerURL buffer size in units, and the edit's length limit, which apply also cuts to.
constexpr uint32_t kServerUnits = 129;
constexpr int kServerFieldMax = 257;
// The longest address the configuration keeps usable (512 bytes with its
// terminator), and the longest one request to the service carries.
constexpr qsizetype kServerUsableUnits = 255;
// Checked only when the tray is not in controller mode, i.e. when changes go to the service as a
// request.
constexpr qsizetype kServerRequestUnits = 34;
// Label i goes with setting RV_REG_RETRY_PERIOD + i, so the three setting ids must be consecutive.
const char* const kPeriodLabels[3] = {"Registration retry period", "Registration check period", "USB check period"};

} // namespace

SettingsDialog::SettingsDialog(TrayClient& tray) : tray_(tray)
{
    setObjectName(QStringLiteral("dialog148"));
    setWindowTitle(QStringLiteral("Server and GUI settings"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    server_ = new QLineEdit(this);
    server_->setObjectName(QStringLiteral("control1007"));
    server_->setMaxLength(kServerFieldMax);
    server_->setMinimumWidth(320);
    form->addRow(QStringLiteral("Server:"), server_);
    layout->addLayout(form);

    auto* group = new QGroupBox(QStringLiteral("Periods (seconds)"), this);
    auto* periods = new QFormLayout(group);
    for (int i = 0; i < 3; ++i) {
        periods_[i] = new QLineEdit(group);
        periods_[i]->setObjectName(QStringLiteral("control%1").arg(1008 + i));
        periods_[i]->setMaxLength(32);
        periods->addRow(QString::fromUtf8(kPeriodLabels[i]), periods_[i]);
    }
    layout->addWidget(group);
    listOnly_ = new QCheckBox(QStringLiteral("Display list only"), this);
    listOnly_->setObjectName(QStringLiteral("control1011"));
    layout->addWidget(listOnly_);

    auto* box = new QDialogButtonBox(this);
    QPushButton* ok = box->addButton(QDialogButtonBox::Ok);
    ok->setObjectName(QStringLiteral("control1"));
    ok->setDefault(true);
    QPushButton* cancel = box->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("control2"));
    connect(ok, &QPushButton::clicked, this, [this] {
        apply();
        done(1);
    });
    connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
    layout->addWidget(box);

    IKMSSMain* m = tray_.manager();
    char16_t url[kServerUnits] = {};
    if (m->getServerURL(url, kServerUnits)) {
        // Forces a terminator so fromUtf16 stops inside the buffer even if all 129 units were
        // filled.
        url[kServerUnits - 1] = 0;
        server_->setText(QString::fromUtf16(url));
    }
    // The loaded texts are kept after filling, so apply sends only fields the user changed.
    loadedServer_ = server_->text();
    for (int i = 0; i < 3; ++i) {
        uint32_t v = 0;
        // A failed read shows 0.
        if (!m->getSetting(RV_REG_RETRY_PERIOD + i, v))
            v = 0;
        periods_[i]->setText(QString::number(v));
        loadedPeriods_[i] = periods_[i]->text();
    }
    listOnly_->setChecked(readListOnly());
}

SettingsDialog::~SettingsDialog() { tray_.settingsClosed(); }

// Maps control ids 1007 to 1010 to their edits; any other id gives null.
QLineEdit* SettingsDialog::field(int control)
    const
{
    if (control == 1007)
        return server_;
    if (control >= 1008 && control <= 1010)
        return periods_[control - 1008];
    return nullptr;
}

// The server address is sent only when it is non-empty and changed, after checks in order: scheme,
// 255 units, then 34 units outside controller mode. A 40-character https address is refused by the
// third check in client mode but sent to the manager in controller mode. An emptied period field
// is skipped without a message.
void SettingsDialog::apply()
{
    IKMSSMain* m = tray_.manager();
    bool refused = false;
    QStringList problems;
    const QString url = server_->text().left(kServerFieldMax);
    if (!url.isEmpty() && url != loadedServer_) {
        // Only an address the stations can use is stored: one they would
        // refuse to post to leaves them without a server.
        if (!url.startsWith(QStringLiteral("https://")) && !url.startsWith(QStringLiteral("http://")))
            problems << QStringLiteral("The server address must begin with https:// or http://; it was left unchanged.");
        else if (url.size() > kServerUsableUnits)
            problems << QStringLiteral("The server address is longer than %1 characters; it was left unchanged.")
                            .arg(kServerUsableUnits);
        else if (!tray_.controllerMode() && url.size() > kServerRequestUnits)
            problems << QStringLiteral("The service takes server addresses of at most %1 characters; it was left "
                                       "unchanged.")
                            .arg(kServerRequestUnits);
        else if (!m->setServerURL(reinterpret_cast<const char16_t*>(url.utf16())))
            refused = true;
    }
    for (int i = 0; i < 3; ++i) {
        const QString t = periods_[i]->text();
        if (t == loadedPeriods_[i])
            continue;
        uint32_t v = 0;
        if (parsePeriod(t, v)) {
            if (!m->setSetting(RV_REG_RETRY_PERIOD + i, v))
                refused = true;
        } else if (!t.isEmpty()) {
            problems << QStringLiteral("%1 is not a whole number from 0 to 4294967295; it was left unchanged.")
                            .arg(QString::fromUtf8(kPeriodLabels[i]));
        }
    }
    // The list-only choice is written and applied on every OK, changed or not.
    writeListOnly(listOnly_->isChecked());
    tray_.applyListOnly(listOnly_->isChecked());

    // Nothing is dropped without a word: a value that cannot be used stays
    // as it was, and a refusal of the manager says what it needs.
    if (refused)
        problems << (m->isConnected() ? QString::fromUtf8(kNeedAdminText)
                                      : QStringLiteral("The service cannot be reached: the server address and the "
                                                       "periods were not changed."));
    if (problems.isEmpty())
        return;
    // Parented to the settings dialog's parent, not to it, so it outlives the done(1) that follows
    // apply; the label found by its "text" name gets every problem, one per line, and Qt deletes
    // the dialog when it is closed.
    auto d = makeDialog(IDD_NEED_ADMIN, parentWidget());
    d->findChild<QLabel*>(QStringLiteral("text"))->setText(problems.join(QLatin1Char('\n')));
    d->setAttribute(Qt::WA_DeleteOnClose);
    d.release()->show();
}

} // namespace kss
