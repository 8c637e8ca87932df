/*
 * Turns a port number into a device path or a network entry, and into the tip text that explains
 * the result. A regular-file entry is tried first, then a link, then the listed devices;
 * DevicePath and Describe keep this same order, so the tip names what an open would use. Paths are
 * converted to std::string for the line functions and back. DevicePath lists the devices anew at
 * each call, while Describe shares a short-lived scan that const methods refill.
 */
#include "serial/PortMap.h"

#include "line/DeviceLock.h"
#include "line/PortEntry.h"
#include "line/PortNumbers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <unistd.h>

#include <vector>
#include <utility>

namespace qz {

namespace {

// A scan younger than this is reused by the tool tips of one opening of the list.
constexpr qint64 kScanReuseMs = 250;

// Uses the encoding QFile applies to file names; FromLocal is the reverse, so a path keeps its
// bytes on the way through the line functions.
std::string Local(const QString& path) { return QFile::encodeName(path).toStdString(); }
QString FromLocal(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

}  // namespace

PortMap::PortMap(QString settingsFolder, DeviceLister lister)
    : settingsFolder_(std::move(settingsFolder)), lister_(std::move(lister))
{
}

QStringList PortMap::Ordered(QStringList devices)
{
    std::vector<std::string> paths;
    paths.reserve(devices.size());
    // as_const keeps the loop from detaching the list, which is a by-value parameter.
    for (const QString& device : std::as_const(devices))
        paths.push_back(Local(device));
    QStringList ordered;
    for (const std::string& path : line::OrderedDevices(std::move(paths)))
        ordered.append(FromLocal(path));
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
    return FromLocal(line::PortEntryPath(Local(settingsFolder_), portNumber));
}

// Does no range check itself: DevicePath and Describe keep numbers below 1 away from it.
std::optional<QString> PortMap::OverrideFor(int portNumber) const
{
    const auto target = line::PortEntryTarget(Local(settingsFolder_), portNumber);
    return target ? std::optional<QString>(FromLocal(*target)) : std::nullopt;
}

// The caller supplies the list, fresh or cached. With ttyUSB0 and ttyS0 present and no links, 1 is
// ttyUSB0 and 2 is ttyS0; a link COM1 to ttyS0 leaves ttyUSB0 for 2.
std::optional<QString> PortMap::PathAmong(int portNumber, const QStringList& present) const
{
    std::vector<std::string> devices;
    devices.reserve(present.size());
    for (const QString& device : present)
        devices.push_back(Local(device));
    const auto device = line::NumberedDevice(Local(settingsFolder_), portNumber, devices);
    return device ? std::optional<QString>(FromLocal(*device)) : std::nullopt;
}

// A result without an address still means that the entry is a network one; its problem text then
// says why the address was refused.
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
    // An entry with an invalid address stops here too, so a mistyped one never falls through to a
    // serial device.
    if (portNumber < 1 || NetworkEntryOf(portNumber))
        return std::nullopt;
    // A link is returned without consulting the list, so its device need not be among those
    // scanned.
    if (auto linked = OverrideFor(portNumber))
        return linked;
    return PathAmong(portNumber, lister_ ? lister_() : SystemDevices());
}

// The reference is to the member, so a later call may replace what it shows.
const QList<QSerialPortInfo>& PortMap::RecentScan() const
{
    // The timer is invalid until the first scan. At 250 ms the scan is still reused, at 251 it is
    // renewed.
    if (!scanAge_.isValid() || scanAge_.elapsed() > kScanReuseMs) {
        scan_ = QSerialPortInfo::availablePorts();
        // Started after the scan, so that a slow one does not use up its own reuse time.
        scanAge_.start();
    }
    return scan_;
}

QString PortMap::StableNameOf(const QString& device) const
{
    const QString target = QFileInfo(device).canonicalFilePath();
    // A dangling entry also has an empty canonical path and would otherwise match a missing
    // device.
    if (target.isEmpty())
        return {};
    // System is needed because the entries lead to device nodes, not regular files; sorting by
    // name makes the first match repeatable.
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
    // Taken even when a lister is set, since the adapter's description and maker come only from
    // here.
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
        // The two-argument arg() fills both places in one pass, so a "%3" inside the entry's own
        // text is not taken for a placeholder.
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
    // Matches by name or by resolved target, so a link to ttyUSB0 still finds that adapter's
    // details.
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
    // Only a device that exists is checked, so an unplugged one gets no permission hint.
    if (QFileInfo::exists(*device)) {
        const DeviceAccess access =
            accessCheck_ ? accessCheck_(*device) : AccessOf(QFile::encodeName(*device).toStdString());
        if (!access.mayOpen)
            lines.append(QStringLiteral("没有访问权限：") + QString::fromStdString(access.fix));
    }
    // Another program's hold, and where it shares the line (a monitor's gateway).
    const std::string real = QFile::encodeName(canonical.isEmpty() ? *device : canonical).toStdString();
    // Asked under the resolved name, the one QtSerialControl locks when it opens the port.
    if (const std::string held = line::DeviceLock::HeldLockFile(real); !held.empty())
        lines.append(QStringLiteral("占用：锁文件 ") + QString::fromStdString(held));
    lines.append(entryLine);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace qz
