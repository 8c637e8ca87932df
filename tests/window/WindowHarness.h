// A real window in a temporary program folder: comm.set and ports/ there,
// the real control of the program (a serial port, or a network line where
// ports/COMn holds an address), and message boxes that are recorded instead
// of shown. Simulators, bare ptys or servers stand behind ports/COMn.
#pragma once

#include "serial/PortMap.h"
#include "serial/PortControl.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimProcess.h"
#include "tests/support/Wait.h"
#include "window/MessageBoxes.h"
#include "window/frmMain.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qz::test {

struct ShownBox {
    QString title;
    QString text;
    BoxIcon icon;
};

class RecordingBoxes : public MessageBoxes {
public:
    void Show(const QString& title, const QString& text, BoxIcon icon) override
    {
        shown.push_back({title, text, icon});
        ++open;
        maxOpen = std::max(maxOpen, open);
        if (whileOpen)
            whileOpen();
        --open;
    }
    QStringList Texts() const
    {
        QStringList texts;
        for (const auto& box : shown)
            texts << box.text;
        return texts;
    }

    std::vector<ShownBox> shown;
    int open = 0;
    int maxOpen = 0;
    // Runs while a box is "open", as a modal box's own event loop would.
    std::function<void()> whileOpen;
};

// Which of the window's three lamps is in front.
inline QString FrontLampOf(const Controls& c)
{
    const QObjectList& order = c.imgConnected->parentWidget()->children();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const QString name = (*it)->objectName();
        if (name == "imgConnected" || name == "ImgYellow" || name == "imgNotConnected")
            return name;
    }
    return {};
}

class WindowHarness {
public:
    WindowHarness() { dir.setAutoRemove(true); }
    ~WindowHarness()
    {
        window.reset();
        comm.reset();
        sims.clear();
    }

    QString Folder() const { return dir.path(); }
    QString CommSetPath() const { return dir.filePath("comm.set"); }

    void WriteCommSet(const QByteArray& bytes)
    {
        QFile file(CommSetPath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
    QByteArray ReadCommSet() const
    {
        QFile file(CommSetPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    }

    // A simulator behind ports/COM<port>.
    SimProcess& StartSim(int port, std::vector<std::string> args = {})
    {
        const std::string link = dir.filePath(QString("ports/COM%1").arg(port)).toStdString();
        QDir().mkpath(dir.filePath("ports"));
        sims[port] = std::make_unique<SimProcess>(std::move(args), link);
        return *sims[port];
    }
    void StopSim(int port) { sims.erase(port); }

    // A bare pty behind ports/COM<port>; the test plays the module.
    PtyPair& LinkPty(int port)
    {
        ptys[port] = std::make_unique<PtyPair>();
        LinkPort(Folder(), port, ptys[port]->slavePath());
        return *ptys[port];
    }

    // ports/COM<port> as a text file holding a network address (or anything).
    void WriteNetworkEntry(int port, const QByteArray& text)
    {
        QDir().mkpath(dir.filePath("ports"));
        QFile file(dir.filePath(QString("ports/COM%1").arg(port)));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
    }

    // Creates the control and the window: the start-up runs here.
    frmMain& Open()
    {
        portMap = std::make_unique<PortMap>(Folder(), [] { return QStringList{}; });
        comm = std::make_unique<PortControl>(*portMap);
        window = std::make_unique<frmMain>(*comm, boxes, Folder(),
                                           [this](int n) { return comm->WithLineNote(n, portMap->Describe(n)); });
        return *window;
    }

    // The usual start: a simulator (given simArgs) behind COM1, comm.set
    // "1,9600", the window opened on it. False, with Error(), when the
    // simulator did not start or the port did not open.
    bool OpenOnModule(std::vector<std::string> simArgs = {})
    {
        const SimProcess& sim = StartSim(1, std::move(simArgs));
        if (!sim.Running()) {
            error = "the simulator did not start: " + sim.Error();
            return false;
        }
        return OpenOnCom1();
    }

    // The same with a bare pty behind COM1, where the test plays the module;
    // none when it could not be made or opened.
    PtyPair* OpenOnPty()
    {
        PtyPair& pty = LinkPty(1);
        if (!pty.ok()) {
            error = "no pseudo-terminal";
            return nullptr;
        }
        return OpenOnCom1() ? &pty : nullptr;
    }

    // comm.set "1,9600" and the window opened on whatever COM1 is.
    frmMain& OpenOnCom1Entry()
    {
        WriteCommSet("1,9600\r\n");
        return Open();
    }

    const std::string& Error() const { return error; }

    const Controls& c() const { return window->controls(); }

    void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // The operator choosing an item of a list (its Click).
    static void Choose(QComboBox* list, int index)
    {
        list->setCurrentIndex(index);
        emit list->activated(index);
    }
    // The operator typing into a list's box.
    static void TypeInto(QComboBox* list, const QString& text)
    {
        list->lineEdit()->clear();
        QTest::keyClicks(list->lineEdit(), text);
    }

    // Which of the three lamps is in front.
    QString FrontLamp() const { return FrontLampOf(c()); }

    QTemporaryDir dir;
    std::string error;
    RecordingBoxes boxes;
    std::map<int, std::unique_ptr<SimProcess>> sims;
    std::map<int, std::unique_ptr<PtyPair>> ptys;
    std::unique_ptr<PortMap> portMap;
    std::unique_ptr<PortControl> comm;
    std::unique_ptr<frmMain> window;

private:
    bool OpenOnCom1()
    {
        WriteCommSet("1,9600\r\n");
        Open();
        if (!comm->PortOpen())
            error = "COM1 did not open";
        return comm->PortOpen();
    }
};

}  // namespace qz::test
