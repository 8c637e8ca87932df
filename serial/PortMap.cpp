#include "serial/PortMap.h"

#include "line/DeviceLock.h"
#include "line/PortEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>
#include <utility>

namespace qz {

namespace {

// A scan younger than this is reused by the tool tips of one opening of the list.
constexpr qint64 kScanReuseMs = 250;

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

PortMap::PortMap(QString settingsFolder, DeviceLister lister)
    : settingsFolder_(std::move(settingsFolder)), lister_(std::move(lister))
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

QString PortMap::EntryPath(int portNumber) const
{
    return QDir::cleanPath(
        QDir(settingsFolder_).absoluteFilePath(QStringLiteral("ports/COM%1").arg(portNumber)));
}

std::optional<QString> PortMap::OverrideFor(int portNumber) const
{
    const QFileInfo entry(EntryPath(portNumber));
    if (!entry.isSymLink() && !entry.exists())
        return std::nullopt;
    const QString canonical = entry.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    // A link to a device that is not there now still names that device.
    return entry.isSymLink() ? entry.symLinkTarget() : entry.absoluteFilePath();
}

QList<std::pair<int, QString>> PortMap::Links() const
{
    QList<std::pair<int, QString>> links;
    const QDir folder(QDir(settingsFolder_).absoluteFilePath(QStringLiteral("ports")));
    const QStringList names = folder.entryList({QStringLiteral("COM*")}, QDir::AllEntries | QDir::System);
    for (const QString& name : names) {
        bool ok = false;
        const int number = name.mid(3).toInt(&ok);
        if (!ok || number < 1 || name.mid(3) != QString::number(number))
            continue;
        if (auto device = OverrideFor(number))
            links.append({number, *device});
    }
    return links;
}

std::optional<QString> PortMap::PathAmong(int portNumber, const QStringList& present) const
{
    // Skip the numbers that links take and the devices that links name, so
    // that a link never hides a device from the numbers left.
    const auto links = Links();
    QStringList named;
    int linkedBelow = 0;
    for (const auto& [number, device] : links) {
        named.append(device);
        if (number < portNumber)
            ++linkedBelow;
    }
    QStringList devices;
    for (const QString& device : Ordered(present)) {
        const QString canonical = QFileInfo(device).canonicalFilePath();
        if (!named.contains(device) && (canonical.isEmpty() || !named.contains(canonical)))
            devices.append(device);
    }
    const int index = portNumber - 1 - linkedBelow;
    if (index < 0 || index >= devices.size())
        return std::nullopt;
    return devices.at(index);
}

std::optional<PortMap::NetworkEntry> PortMap::NetworkEntryOf(int portNumber) const
{
    if (portNumber < 1)
        return std::nullopt;
    const auto read = line::ReadPortEntry(QFile::encodeName(EntryPath(portNumber)).toStdString());
    if (!read)
        return std::nullopt;
    return NetworkEntry{QString::fromStdString(read->text), read->address, QString::fromStdString(read->problem)};
}

std::optional<QString> PortMap::DevicePath(int portNumber) const
{
    if (portNumber < 1 || NetworkEntryOf(portNumber))
        return std::nullopt;
    if (auto linked = OverrideFor(portNumber))
        return linked;
    return PathAmong(portNumber, lister_ ? lister_() : SystemDevices());
}

const QList<QSerialPortInfo>& PortMap::RecentScan() const
{
    if (!scanAge_.isValid() || scanAge_.elapsed() > kScanReuseMs) {
        scan_ = QSerialPortInfo::availablePorts();
        scanAge_.start();
    }
    return scan_;
}

QString PortMap::StableNameOf(const QString& device) const
{
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty())
        return {};
    const QFileInfoList entries =
        QDir(byIdFolder_).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.canonicalFilePath() == target)
            return entry.absoluteFilePath();
    }
    return {};
}

QString PortMap::Describe(int portNumber) const
{
    const QList<QSerialPortInfo>& scan = RecentScan();
    QStringList present;
    if (lister_) {
        present = lister_();
    } else {
        for (const QSerialPortInfo& info : scan)
            present.append(info.systemLocation());
    }
    const auto linked = portNumber < 1 ? std::nullopt : OverrideFor(portNumber);
    // Where a link would pin this number, so the operator knows which
    // ports/ folder counts (it moves with the settings folder).
    const QString entryLine =
        linked ? QStringLiteral("端口链接：%1").arg(EntryPath(portNumber))
               : QStringLiteral("端口链接：%1 不存在，按设备顺序编号").arg(EntryPath(portNumber));
    if (const auto entry = NetworkEntryOf(portNumber)) {
        if (!entry->address)
            return QStringLiteral("COM%1：网络地址无效：“%2”\n%3\n")
                       .arg(portNumber)
                       .arg(entry->text, entry->problem) +
                   entryLine;
        return QStringLiteral("COM%1 → %2\n%3\n")
                   .arg(portNumber)
                   .arg(QString::fromStdString(entry->address->Text()),
                        QString::fromStdString(line::FramingText(entry->address->kind))) +
               entryLine;
    }
    auto device = linked;
    if (!device && portNumber >= 1)
        device = PathAmong(portNumber, present);
    if (!device)
        return QStringLiteral("COM%1：没有对应的设备\n").arg(portNumber) + entryLine;

    QStringList lines{QStringLiteral("COM%1 → %2").arg(portNumber).arg(*device)};
    const QString canonical = QFileInfo(*device).canonicalFilePath();
    for (const QSerialPortInfo& info : scan) {
        if (info.systemLocation() != *device &&
            (canonical.isEmpty() || QFileInfo(info.systemLocation()).canonicalFilePath() != canonical))
            continue;
        if (!info.description().isEmpty())
            lines.append(QStringLiteral("适配器：") + info.description());
        if (!info.manufacturer().isEmpty())
            lines.append(QStringLiteral("制造商：") + info.manufacturer());
        break;
    }
    if (const QString stable = StableNameOf(*device); !stable.isEmpty())
        lines.append(QStringLiteral("固定名称：") + stable);
    if (QFileInfo::exists(*device)) {
        const DeviceAccess access =
            accessCheck_ ? accessCheck_(*device) : AccessOf(QFile::encodeName(*device).toStdString());
        if (!access.mayOpen)
            lines.append(QStringLiteral("没有访问权限：") + QString::fromStdString(access.fix));
    }
    // Another program's hold, and where it shares the line (a monitor's gateway).
    const std::string real = QFile::encodeName(canonical.isEmpty() ? *device : canonical).toStdString();
    if (const std::string held = line::DeviceLock::HeldLockFile(real); !held.empty())
        lines.append(QStringLiteral("占用：锁文件 ") + QString::fromStdString(held));
    lines.append(entryLine);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace qz
