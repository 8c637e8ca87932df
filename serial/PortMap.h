// Port numbers (COM1, COM2, ...) to serial devices, decided in one place.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qz {

class PortMap {
public:
    // Lists the serial devices present, e.g. "/dev/ttyUSB0", in any order.
    using DeviceLister = std::function<QStringList()>;

    // The list of the port menu: COM1 to COM16.
    static constexpr int kListedPorts = 16;

    // programDir holds the folder "ports" whose entries COMn override the
    // scan; an empty lister scans the system each time a number is looked up.
    explicit PortMap(QString programDir, DeviceLister lister = {});

    // The device behind port number n (1-based), or none.
    std::optional<QString> DevicePath(int portNumber) const;

    // One line for the port list's tool tip: "COM3 → /dev/ttyUSB0", or a
    // note that no device is there.
    QString Describe(int portNumber) const;

    // USB adapters first (ttyUSB, then ttyACM), then the built-in kinds
    // (ttyS, ttyAMA, then any other), each kind in numeric order.
    static QStringList Ordered(QStringList devices);

    // What QSerialPortInfo lists on this machine.
    static QStringList SystemDevices();

private:
    std::optional<QString> OverrideFor(int portNumber) const;

    QString programDir_;
    DeviceLister lister_;
};

}  // namespace qz
