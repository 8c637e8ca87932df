#include "tools/cli/Port.h"

#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "serial/SettingsFile.h"
#include "serial/SettingsFolder.h"
#include "tools/cli/Checks.h"
#include "line/ErrnoText.h"
#include "tools/cli/Exit.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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

// Why a comm.set that is there gives no port: what the operator can fix.
std::string WhatIsWrongWithCommSet(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return line::ErrorText(errno, line::ErrnoContext::File, false);
    char head[64];
    const ssize_t n = read(fd, head, sizeof head);
    const int error = errno;
    close(fd);
    if (n < 0)
        return line::ErrorText(error, line::ErrnoContext::File, false);
    std::string text(head, static_cast<std::size_t>(n));
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        return "开头有 UTF-8 BOM（EF BB BF），窗口只认纯文本的 端口号,速率（如 1,9600）";
    text = text.substr(0, text.find_first_of("\r\n"));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    if (text.empty())
        return "第一行是空的，应为 端口号,速率（如 1,9600）";
    return "内容“" + text + "”不是 端口号,速率（如 1,9600）";
}

// The device behind the number, or the entry file of a network line, which
// the caller reads through line::AddressInFile.
std::string DeviceOrEntry(const PortMap& map, int number)
{
    if (map.NetworkEntryOf(number))
        return map.EntryPath(number).toStdString();
    const auto device = map.DevicePath(number);
    return device ? device->toStdString() : std::string();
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
    return static_cast<int>(WholeNumber(std::string_view(text).substr(3), 1, kListedPorts).value_or(0));
}

std::string CheckPortText(const std::string& text)
{
    const bool numbered = text.size() > 3 &&
                          QString::fromStdString(text.substr(0, 3)).compare("COM", Qt::CaseInsensitive) == 0 &&
                          text.find_first_not_of("0123456789", 3) == std::string::npos;
    if (numbered && PortNumberIn(text) == 0)
        return "--port 的值有误：端口号应为 COM1 到 COM" + std::to_string(kListedPorts) + "：" + text;
    return {};
}

std::string DeviceOfPort(const std::string& settingsFolder, int number)
{
    const PortMap map(QString::fromStdString(settingsFolder));
    return DeviceOrEntry(map, number);
}

std::vector<std::string> DevicesOfPorts(const std::string& settingsFolder, int count)
{
    const QStringList present = PortMap::SystemDevices();
    const PortMap map(QString::fromStdString(settingsFolder), [&present] { return present; });
    std::vector<std::string> devices;
    for (int n = 1; n <= count; ++n) {
        devices.push_back(DeviceOrEntry(map, n));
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
        if (!baud || !IsModuleRate(*baud)) {
            r.exitCode = kExitUsage;
            r.error = "--baud 的值有误：模块只用 4800、9600、14400、19200 波特：" + *options.baud;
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
        if (const std::string refusal = CheckPortText(*options.port); !refusal.empty()) {
            r.exitCode = kExitUsage;
            r.error = refusal;
            return r;
        }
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
        const std::string file = folder + "/comm.set";
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            r.error = "找到了 " + file + "，但无法从中读出端口：" + WhatIsWrongWithCommSet(file) +
                      "；请用 --port 指定端口，或在窗口中重新保存";
        else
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
