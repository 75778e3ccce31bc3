// KSSController: the desktop tray program.
#include "desktop/DesktopMain.h"
#include "platform/Host.h"

#include <QApplication>

#include <string>

int main(int argc, char** argv)
{
    // A desktop controller hosts the station manager: every station holds descriptors of its own.
    platform::raiseOpenFileLimit();
    QApplication app(argc, argv);
    // The tray and its dialogs stay when the last dialog closes.
    QApplication::setQuitOnLastWindowClosed(false);
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line.push_back(' ');
        line += argv[i];
    }
    return kss::runDesktop(line, kss::DesktopHooks::defaults());
}
