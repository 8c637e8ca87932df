#include "app/DesktopPlatform.h"

#include <QtGlobal>

namespace qz {

QByteArray ChosenPlatform(const QByteArray& qpaPlatform, const QByteArray& display,
                          const QByteArray& waylandDisplay)
{
    if (!qpaPlatform.isEmpty() || display.isEmpty())
        return {};
    // A stale DISPLAY beside a live Wayland session still gets a window.
    return waylandDisplay.isEmpty() ? QByteArrayLiteral("xcb") : QByteArrayLiteral("xcb;wayland");
}

void ChooseDesktopPlatform()
{
    const QByteArray chosen = ChosenPlatform(qgetenv("QT_QPA_PLATFORM"), qgetenv("DISPLAY"),
                                             qgetenv("WAYLAND_DISPLAY"));
    if (!chosen.isEmpty())
        qputenv("QT_QPA_PLATFORM", chosen);
}

}  // namespace qz
