// Which of Qt's platforms the window runs on. Qt 6.4 on native Wayland draws
// its own title bar with a maximize button that a fixed-size window cannot
// honour (weston ends the program over it) and cannot centre a window; under
// XWayland the window is as on X. So an X display is preferred where the
// session offers one, and a platform the user chose always wins.
#pragma once

#include <QByteArray>

namespace qz {

// What QT_QPA_PLATFORM should say, given the environment's QT_QPA_PLATFORM,
// DISPLAY and WAYLAND_DISPLAY (empty counts as unset, as for Qt); an empty
// result leaves the choice to Qt.
QByteArray ChosenPlatform(const QByteArray& qpaPlatform, const QByteArray& display,
                          const QByteArray& waylandDisplay);

// Before the QApplication is made: applies ChosenPlatform to this process.
void ChooseDesktopPlatform();

}  // namespace qz
