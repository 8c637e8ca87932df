// The QZ7731R commissioning and test tool: one window on one serial port.
#include "app/DesktopPlatform.h"
#include "app/EndOnSignals.h"
#include "serial/PortMap.h"
#include "serial/PortControl.h"
#include "serial/SettingsFolder.h"
#include "extras/Extras.h"
#include "window/MessageBoxes.h"
#include "window/QtChinese.h"
#include "window/frmMain.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // On X (XWayland too) where the session offers it, unless the user chose.
    qz::ChooseDesktopPlatform();
    QApplication app(argc, argv);
    qz::InstallQtChinese(app);
    // comm.set and ports/: beside a copy in a folder of its own, in the
    // user's configuration for the installed program.
    const QString settingsFolder =
        qz::SettingsFolderOfProgram(QCoreApplication::applicationDirPath());
    const qz::PortMap portMap(settingsFolder);
    // A serial port, or a network line where ports/COMn holds an address.
    qz::PortControl comm(portMap);
    qz::QtMessageBoxes boxes;
    // The port list's tool tips: each entry, and what its line last told.
    qz::frmMain window(comm, boxes, settingsFolder,
                       [&](int number) { return comm.WithLineNote(number, portMap.Describe(number)); });
    boxes.setParent(&window);
    // Context menus, traffic log and trend: recording starts here.
    const auto extras = qz::AttachExtras(window);
    // Asked to end (logout, shutdown, Ctrl+C): as if the window were closed.
    qz::EndOnSignals(app);
    window.show();
    return app.exec();
}
