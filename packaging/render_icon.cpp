// Draws the window's own icon into the hicolor theme's folder layout:
//   render_icon OUTPUT_ROOT NAME SIZE...
// writes OUTPUT_ROOT/hicolor/SIZExSIZE/apps/NAME.png for each size.
#include "window/Pictures.h"

#include <QDir>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: render_icon OUTPUT_ROOT NAME SIZE...\n");
        return 2;
    }
    // Painting into a QImage needs no application object and no display.
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > 1024) {
            std::fprintf(stderr, "render_icon: not a size: %s\n", argv[i]);
            return 2;
        }
        const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(root).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(folder, name);
        if (!QDir().mkpath(folder) || !qz::WindowIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "render_icon: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
