#include "tools/cli/Port.h"

#include "serial/PortMap.h"
#include "serial/SettingsFile.h"
#include "serial/SettingsFolder.h"
#include "tools/cli/Exit.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <unistd.h>

namespace qz::cli {

namespace {

constexpr long kDefaultRate = 9600;

std::string ProgramFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    return QFileInfo(QString::fromLocal8Bit(path)).absolutePath().toStdString();
}

}  // namespace

std::string SettingsFolder(const Options& options)
{
    if (options.configDir)
        return *options.configDir;
    return qz::SettingsFolderOfProgram(QString::fromStdString(ProgramFolder())).toStdString();
}

int PortNumberIn(const std::string& text)
{
    if (text.size() < 4 || QString::fromStdString(text.substr(0, 3)).compare("COM", Qt::CaseInsensitive) != 0)
        return 0;
    return static_cast<int>(WholeNumber(std::string_view(text).substr(3), 1, 255).value_or(0));
}

std::string DeviceOfPort(const std::string& settingsFolder, int number)
{
    const PortMap map(QString::fromStdString(settingsFolder));
    const auto device = map.DevicePath(number);
    return device ? device->toStdString() : std::string();
}

std::vector<std::string> DevicesOfPorts(const std::string& settingsFolder, int count)
{
    const QStringList present = PortMap::SystemDevices();
    const PortMap map(QString::fromStdString(settingsFolder), [&present] { return present; });
    std::vector<std::string> devices;
    for (int n = 1; n <= count; ++n) {
        const auto device = map.DevicePath(n);
        devices.push_back(device ? device->toStdString() : std::string());
    }
    return devices;
}

PortResult ChoosePort(const Options& options)
{
    PortResult r;
    const std::string folder = SettingsFolder(options);
    const auto saved = ReadCommSet(QString::fromStdString(folder));

    if (options.baud) {
        const auto baud = WholeNumber(*options.baud, 1, 4'000'000);
        if (!baud) {
            r.exitCode = kExitUsage;
            r.error = "--baud 的值有误：应为正整数，如 4800、9600、14400、19200";
            return r;
        }
        r.choice.baud = *baud;
    } else if (saved && saved->second > 0) {
        r.choice.baud = saved->second;
    } else {
        r.choice.baud = kDefaultRate;  // comm.set's 0, or none, as the window takes it
    }

    int number = 0;
    if (options.port) {
        number = PortNumberIn(*options.port);
        r.choice.name = *options.port;
        if (number == 0 && line::LooksLikeNetwork(*options.port)) {
            const line::ParsedLine parsed = line::ParseLineAddress(*options.port);
            if (!parsed.address) {
                r.exitCode = kExitUsage;
                r.error = "--port 的值有误：" + parsed.error;
                return r;
            }
            r.choice.network = parsed.address;
            r.choice.device = parsed.address->Text();
            return r;
        }
        if (number == 0) {
            r.choice.device = *options.port;
            return r;
        }
    } else if (saved) {
        number = saved->first;
        r.choice.name = "COM" + std::to_string(number);
    } else {
        r.exitCode = kExitUsage;
        r.error = "没有指定端口：请用 --port 指定，或在 " + folder + " 中保存 comm.set";
        return r;
    }
    r.choice.device = DeviceOfPort(folder, number);
    if (r.choice.device.empty()) {
        r.exitCode = kExitPort;
        r.error = "COM" + std::to_string(number) + " 没有对应的设备";
        return r;
    }
    if (const auto inFile = line::AddressInFile(r.choice.device)) {
        if (!inFile->address) {
            r.exitCode = kExitPort;
            r.error = inFile->error;
            return r;
        }
        r.choice.network = inFile->address;
        r.choice.device = inFile->address->Text();
    }
    return r;
}

}  // namespace qz::cli
