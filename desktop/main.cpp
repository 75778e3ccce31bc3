// KSSController: the desktop tray program.
#include "desktop/DesktopMain.h"
#include "platform/Host.h"
#include "platform/Text.h"

#include <QApplication>

int main(int argc, char** argv)
{
    // A desktop controller hosts the station manager: every station holds descriptors of its own.
    platform::raiseOpenFileLimit();
    QApplication app(argc, argv);
    // The tray and its dialogs stay when the last dialog closes.
    QApplication::setQuitOnLastWindowClosed(false);
    // Each argument stays one token: a /log path with blanks arrives whole.
    return kss::runDesktop(platform::commandLineText(argc, argv), kss::DesktopHooks::defaults());
}
