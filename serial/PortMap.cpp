#include "serial/PortMap.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <algorithm>
#include <tuple>
#include <vector>
#include <utility>

namespace qz {

namespace {

// Where a device sorts: its kind, then the number at the end of its name.
struct SortKey {
    int kind;
    QString stem;
    qulonglong number;
    QString path;

    auto Tied() const { return std::tie(kind, stem, number, path); }
    bool operator<(const SortKey& other) const { return Tied() < other.Tied(); }
};

int KindRank(const QString& stem)
{
    static const QStringList kKnown = {QStringLiteral("ttyUSB"), QStringLiteral("ttyACM"),
                                       QStringLiteral("ttyS"), QStringLiteral("ttyAMA")};
    const auto rank = kKnown.indexOf(stem);
    return rank >= 0 ? int(rank) : int(kKnown.size());
}

SortKey KeyOf(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    qsizetype digitsFrom = name.size();
    while (digitsFrom > 0 && name[digitsFrom - 1].isDigit())
        --digitsFrom;
    const QString stem = name.left(digitsFrom);
    bool ok = false;
    qulonglong number = name.mid(digitsFrom).toULongLong(&ok);
    if (!ok)  // no number at all, or one too long to hold: after the numbered ones
        number = ~0ULL;
    return {KindRank(stem), stem, number, path};
}

}  // namespace

PortMap::PortMap(QString programDir, DeviceLister lister)
    : programDir_(std::move(programDir)), lister_(std::move(lister))
{
}

QStringList PortMap::Ordered(QStringList devices)
{
    devices.removeDuplicates();
    std::vector<SortKey> keys;
    keys.reserve(devices.size());
    for (const QString& device : std::as_const(devices))
        keys.push_back(KeyOf(device));
    std::sort(keys.begin(), keys.end());
    QStringList ordered;
    ordered.reserve(devices.size());
    for (const SortKey& key : keys)
        ordered.append(key.path);
    return ordered;
}

QStringList PortMap::SystemDevices()
{
    QStringList devices;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports)
        devices.append(info.systemLocation());
    return devices;
}

std::optional<QString> PortMap::OverrideFor(int portNumber) const
{
    const QFileInfo entry(QDir(programDir_).filePath(
        QStringLiteral("ports/COM%1").arg(portNumber)));
    if (!entry.isSymLink() && !entry.exists())
        return std::nullopt;
    const QString canonical = entry.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A link to a device that is not there now still names that device.
    return entry.isSymLink() ? entry.symLinkTarget() : entry.absoluteFilePath();
}

std::optional<QString> PortMap::DevicePath(int portNumber) const
{
    if (portNumber < 1)
        return std::nullopt;
    if (auto linked = OverrideFor(portNumber))
        return linked;
    const QStringList devices = Ordered(lister_ ? lister_() : SystemDevices());
    if (portNumber > devices.size())
        return std::nullopt;
    return devices.at(portNumber - 1);
}

QString PortMap::Describe(int portNumber) const
{
    if (const auto device = DevicePath(portNumber))
        return QStringLiteral("COM%1 → %2").arg(portNumber).arg(*device);
    return QStringLiteral("COM%1：没有对应的设备").arg(portNumber);
}

}  // namespace qz
