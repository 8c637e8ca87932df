// Port numbers (COM1, COM2, ...) to serial devices for the window: the
// numbering is line/PortNumbers.h's; this adds the scan and the tool tips.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QSerialPortInfo>
#include <QString>
#include <QStringList>

#include "line/LineAddress.h"
#include "line/DeviceAccess.h"

#include <functional>
#include <optional>
#include <utility>

namespace qz {

class PortMap {
public:
    // Lists the serial devices present, e.g. "/dev/ttyUSB0", in any order.
    using DeviceLister = std::function<QStringList()>;
    // Whether this user may open the device for reading and writing; if
    // not, the fix that fits (DeviceAccess).
    using AccessCheck = std::function<DeviceAccess(const QString& devicePath)>;

    // settingsFolder holds the folder "ports" whose entries COMn override the
    // scan; an empty lister scans the system each time a number is looked up.
    explicit PortMap(QString settingsFolder, DeviceLister lister = {});

    // A ports/COMn entry that is a regular file (or a link to one) names a
    // network line: the text it holds, and the address in it or what is
    // wrong with that text.
    struct NetworkEntry {
        QString text;
        std::optional<line::LineAddress> address;  // a network one
        QString problem;
    };
    std::optional<NetworkEntry> NetworkEntryOf(int portNumber) const;

    // The device behind port number n (1-based), or none; none too for a
    // port whose entry names a network line. A link ports/COMn
    // takes its number; the devices that no link names fill the numbers
    // without a link, in the fixed order.
    std::optional<QString> DevicePath(int portNumber) const;

    // The port list's tool tip. First line "COM3 → /dev/ttyUSB0" (or a note
    // that no device is there, or the network address, or the text of an
    // entry that is no address, with what is wrong), then, where known, the adapter's
    // description and maker, its stable name under /dev/serial/by-id, and
    // a hint when the device is there but this user may not open it; last,
    // the entry ports/COMn that is looked for, and whether it is there.
    QString Describe(int portNumber) const;

    // Where the stable names live (default /dev/serial/by-id).
    void setByIdFolder(QString folder) { byIdFolder_ = std::move(folder); }
    // Default: AccessOf, without opening.
    void setAccessCheck(AccessCheck check) { accessCheck_ = std::move(check); }

    // line::OrderedDevices: USB adapters first (ttyUSB, then ttyACM), then
    // the built-in kinds (ttyS, ttyAMA, then any other), each kind in
    // numeric order.
    static QStringList Ordered(QStringList devices);

    // The device's name under the by-id folder, or empty.
    QString StableNameOf(const QString& device) const;
    // The entry ports/COMn that pins the number, and the device it names,
    // where there is one.
    QString EntryPath(int portNumber) const;
    std::optional<QString> LinkOf(int portNumber) const { return OverrideFor(portNumber); }

    // What QSerialPortInfo lists on this machine.
    static QStringList SystemDevices();

private:
    std::optional<QString> OverrideFor(int portNumber) const;
    std::optional<QString> PathAmong(int portNumber, const QStringList& present) const;
    const QList<QSerialPortInfo>& RecentScan() const;

    QString settingsFolder_;
    DeviceLister lister_;
    QString byIdFolder_ = QStringLiteral("/dev/serial/by-id");
    AccessCheck accessCheck_;
    // The port list asks for all sixteen tool tips at once: one scan serves them.
    mutable QList<QSerialPortInfo> scan_;
    mutable QElapsedTimer scanAge_;
};

}  // namespace qz
