// Writes the program's icon images as PNG files: the hicolor theme icons
// the desktop entries name, and one picture per tray state for the docs.
//   kss-desktop-icons <folder>
#include "desktop/TrayIcons.h"

#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // No display is needed to draw.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: kss-desktop-icons <folder>\n", stderr);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = out + QStringLiteral("/hicolor/%1x%1/apps").arg(size);
        if (!QDir().mkpath(dir) || !kss::iconPixmap(kss::IDI_PROGRAM, size).save(dir + "/kssc-controller.png")) {
            std::fprintf(stderr, "kss-desktop-icons: cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    const QString states = out + QStringLiteral("/states");
    QDir().mkpath(states);
    for (int id : {107, 130, 132, 133, 135, 136, 137, 138})
        for (int size : {16, 22})
            if (!kss::iconPixmap(id, size).save(states + QStringLiteral("/%1-%2.png").arg(id).arg(size)))
                return 1;
    return 0;
}
