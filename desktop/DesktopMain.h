// The desktop program's start-up: the service query and the instance-mutex
// probe, the log settings, the command line and its one-shot actions, the
// manager or the client proxy, the tray, and the message loop.
#pragma once

#include <QStringList>

#include <functional>
#include <memory>
#include <string>

#include "desktop/DesktopCommandLine.h"
#include "desktop/TrayClient.h"
#include "records/IKMSSMain.h"
#include "service/ServiceControl.h"

class QDialog;

namespace kss {

struct DesktopHooks {
    std::function<ServiceProbe()> probe;
    // Makes the manager (controller) or the client proxy.
    std::function<std::unique_ptr<IKMSSMain>(bool controller, const ManagerOptions* options)> makeManager;
    // Shows a dialog of the start-up (help, about, refusals) until it ends.
    std::function<void(QDialog& dialog)> runDialog;
    // Starts a copy of the program with these arguments; false on failure.
    std::function<bool(const QString& program, const QStringList& arguments)> launch;
    // Runs the message loop; answers its exit code.
    std::function<int()> runLoop;
    // The tray's own hooks.
    TrayHooks tray;

    static DesktopHooks defaults();
};

// Everything after QApplication exists. `commandLine` is the arguments
// joined as platform::commandLineText joins them. Answers the process exit
// code.
int runDesktop(const std::string& commandLine, const DesktopHooks& hooks);

} // namespace kss
