// Start-up of KSSController, in the fixed order its behaviour depends on.
#include "desktop/DesktopMain.h"

#include "config/Err.h"
#include "config/Reg.h"
#include "desktop/Dialogs.h"
#include "ipc/KMSSMainCli.h"
#include "desktop/InstanceChannel.h"
#include "manager/KMSSMain.h"
#include "platform/InstanceLock.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace kss {

namespace {

constexpr const char* kInstanceMutexName = "Global\\KSSControllerMutex";

// Whether another station manager runs: the service, or a desktop
// controller of this user.
//
// The service's lock lives in its root-only folder and only root may open
// it, so it is looked up (its file's identity in /proc/locks), never opened:
// a lock file any user could open is one any user could hold, keeping the
// service from starting. A desktop controller takes its own lock in the
// folder it serves from (an ordinary user's private runtime folder), so it
// excludes the service and its user's other controllers, and no one else.
// Controllers of two different users are not kept apart by a shared lock,
// since a shared lock is again one that any user could hold; the stations'
// hidraw devices are given (uaccess) to the active user of the seat only.
bool anotherInstance()
{
    if (platform::InstanceLock::heldByAnother(kInstanceMutexName))
        return true;
    platform::InstanceLock lock;
    if (lock.acquire(kInstanceMutexName))
        return false;
    return platform::getLastError() == platform::ERROR_ALREADY_EXISTS;
}

void showDialog(const DesktopHooks& hooks, int id)
{
    std::unique_ptr<QDialog> d = makeDialog(id);
    if (d && hooks.runDialog)
        hooks.runDialog(*d);
}

} // namespace

DesktopHooks DesktopHooks::defaults()
{
    DesktopHooks h;
    h.probe = [] { return probeService(); };
    h.makeManager = [](bool controller, const ManagerOptions* options) -> std::unique_ptr<IKMSSMain> {
        if (controller)
            return std::make_unique<KMSSMain>(options);
        return std::make_unique<KMSSMainCli>();
    };
    h.runDialog = [](QDialog& d) { d.exec(); };
    h.launch = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    h.runLoop = [] { return QApplication::exec(); };
    h.tray = TrayHooks::defaults();
    return h;
}

int runDesktop(const std::string& commandLine, const DesktopHooks& hooks)
{
    DesktopSettings s;
    const ServiceProbe probe = hooks.probe ? hooks.probe() : ServiceProbe{};
    const bool another = anotherInstance();
    if (probe.installed || another) {
        s.options.desktop1 = 0;
        s.options.desktop3 = 1;
    }
    char16_t path[MAX_PATH_UNITS] = {};
    Reg::defaultLogPath(path);
    s.logPath.assign(path, platform::u16len(path, MAX_PATH_UNITS - 1));
    uint32_t level = 0;
    if (Reg::getValue(RV_LOG_LEVEL, nullptr, &level, sizeof level))
        s.level = level;

    parseDesktopCommandLine(commandLine, s);
    if (s.logTooLong) {
        // Refused rather than cut: a cut name would be some other file.
        std::fputs("KSSController: Log file name too long; at most 259 characters.\n", stderr);
        s.help = true;
    }
    if (s.help) {
        showDialog(hooks, IDD_HELP);
        return 1;
    }
    if (s.about) {
        showDialog(hooks, IDD_ABOUT);
        return 1;
    }
    if (s.fork) {
        const std::string arg = relaunchArgument(s);
        const QString program = QCoreApplication::applicationFilePath();
        // The line the copy would get: the quoted program and the rest.
        const size_t length = static_cast<size_t>(program.size()) + 2 + (arg.empty() ? 0 : arg.size() + 1);
        if (length > MAX_RELAUNCH_CHARS)
            Err() << "KSSController: relaunch line of " << static_cast<uint32_t>(length) << " characters refused";
        else if (hooks.launch)
            // The copy gets the line's arguments as a shell would split it
            // (quotes taken off), so that it joins them back to this line.
            hooks.launch(program, QProcess::splitCommand(QString::fromStdString(arg)));
        return 0;
    }
    if (s.stop) {
        InstanceChannel::stopAll();
        return 0;
    }
    if (s.persist) {
        if (s.logGiven) {
            if (!Reg::setValue(RV_LOG_FILE, nullptr, s.logPath.c_str(), 0))
                std::fputs("KSSController: Unable to write LogFile to the configuration.\n", stderr);
            if (s.logPath.empty()) {
                char16_t p[MAX_PATH_UNITS] = {};
                Reg::defaultLogPath(p);
                s.logPath.assign(p, platform::u16len(p, MAX_PATH_UNITS - 1));
            }
        }
        if (s.levelGiven && !Reg::setValue(RV_LOG_LEVEL, nullptr, &s.level, sizeof s.level))
            std::fputs("KSSController: Unable to write LogLevel to the configuration.\n", stderr);
    }
    if (s.exit)
        return 0;

    Log::setPath(s.logPath);
    Log::setLevel(s.level);
    Log::write(0, startLine(s));

    ManagerOptions options = s.options;
    platform::InstanceLock lock;
    const bool controller = options.desktop1 != 0;
    // The service's lock is looked at as in anotherInstance; this
    // controller's own is taken and kept for its whole run.
    if (controller && platform::InstanceLock::heldByAnother(kInstanceMutexName)) {
        Log::write(0, "KSSController: the service runs", platform::ERROR_ALREADY_EXISTS);
        showDialog(hooks, probe.installed ? IDD_SERVICE_RUNNING : IDD_ALREADY_RUNNING);
        return 1;
    }
    if (controller && !lock.acquire(kInstanceMutexName)) {
        Log::write(0, "KSSController: another controller or the service runs", platform::getLastError());
        showDialog(hooks, probe.installed ? IDD_SERVICE_RUNNING : IDD_ALREADY_RUNNING);
        return 1;
    }
    std::unique_ptr<IKMSSMain> manager = hooks.makeManager(controller, &options);
    manager->start();

    std::unique_ptr<TrayClient> tray;
    if (options.desktop3) {
        tray = std::make_unique<TrayClient>(manager.get(), options, hooks.tray);
        QObject::connect(tray.get(), &TrayClient::quitRequested, qApp, [](int code) { QCoreApplication::exit(code); });
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            // Without a tray the icons cannot be seen: the stations list
            // stands in for them, and closing it does not end the program.
            Log::write(0, "KSSController: no system tray; showing the stations list");
            tray->showStationsList();
        }
    }
    const int code = hooks.runLoop ? hooks.runLoop() : 0;
    tray.reset();
    manager->stop();
    manager.reset();
    return code;
}

} // namespace kss
