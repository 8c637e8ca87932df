/*
 * Settles the port and rate of a command from its options and comm.set, then resolves the port's
 * name to an address. ChoosePort runs the steps in order, rate first, and returns at the first
 * failure with an exit code and a message. SettingsFolder supplies the folder that both comm.set
 * and the name lookup use, and PresentDevices the serial devices found.
 */
#include "tools/cli/Port.h"

#include "line/ErrnoText.h"
#include "line/Io.h"
#include "line/UniqueFd.h"
#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "serial/SettingsFile.h"
#include "serial/SettingsFolder.h"
#include "tools/cli/Checks.h"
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
    // readlink writes no terminating zero; the byte held back here is where it goes. On failure
    // the folder is the current directory.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    return QFileInfo(QString::fromLocal8Bit(path)).absolutePath().toStdString();
}

// Why a comm.set that is there gives no port: what the operator can fix.
std::string WhatIsWrongWithCommSet(const std::string& path)
{
    // O_NONBLOCK keeps open from waiting for a writer should the path name a FIFO by now; the
    // caller's stat came earlier.
    const line::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return line::ErrorText(errno, false, line::ErrnoContext::File);
    // Only the start of the file is read, enough to quote its first line in the message.
    char head[64];
    const line::IoResult got = line::ReadAll(fd.Get(), std::span(head, sizeof head));
    if (!got.ok())
        return line::ErrorText(got.error, false, line::ErrnoContext::File);
    std::string text(head, got.done);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        return "开头有 UTF-8 BOM（EF BB BF），窗口只认纯文本的 端口号,速率（如 1,9600）";
    text = text.substr(0, text.find_first_of("\r\n"));
    // Control characters become spaces so that the quoted text cannot upset the terminal. The cast
    // matters: as signed chars, UTF-8 bytes would be negative and be blanked too.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    if (text.empty())
        return "第一行是空的，应为 端口号,速率（如 1,9600）";
    return "内容“" + text + "”不是 端口号,速率（如 1,9600）";
}

// The serial devices that QSerialPortInfo lists, for the port numbers.
std::vector<std::string> PresentDevices()
{
    std::vector<std::string> devices;
    for (const QString& device : PortMap::SystemDevices())
        devices.push_back(QFile::encodeName(device).toStdString());
    return devices;
}

}  // namespace

std::string SettingsFolder(const Options& options)
{
    if (options.configDir)
        return *options.configDir;
    return qz::SettingsFolderOfProgram(QString::fromStdString(ProgramFolder())).toStdString();
}

std::string CheckPortText(const std::string& text)
{
    // COM in any letter case followed by digits alone. Other texts, such as /dev/ttyUSB0 or COM3x,
    // return empty here and are left to ResolveLine.
    const bool numbered = text.size() > 3 &&
                          QString::fromStdString(text.substr(0, 3)).compare("COM", Qt::CaseInsensitive) == 0 &&
                          text.find_first_not_of("0123456789", 3) == std::string::npos;
    if (numbered && line::PortNumberOf(text) == 0)
        return "--port 的值有误：端口号应为 COM1 到 COM" + std::to_string(kListedPorts) + "：" + text;
    return {};
}

std::vector<line::ResolvedLine> LinesOfPorts(const std::string& settingsFolder, int count)
{
    const std::vector<std::string> present = PresentDevices();
    // Hands out the one scan made above, so each number is resolved against the same devices. The
    // line of COMn ends up at index n - 1.
    const line::DeviceLister scanned = [&present] { return present; };
    std::vector<line::ResolvedLine> lines;
    for (int n = 1; n <= count; ++n)
        lines.push_back(line::ResolveLine("COM" + std::to_string(n), settingsFolder, scanned));
    return lines;
}

// Port and rate are chosen independently: with 3,9600 in comm.set, --baud 19200 alone gives COM3
// at 19200.
PortResult ChoosePort(const Options& options)
{
    PortResult r;
    const std::string folder = SettingsFolder(options);
    const auto saved = ReadCommSet(QString::fromStdString(folder));

    if (options.baud) {
        const auto baud = WholeNumber(*options.baud, 1, 4'000'000);
        // The range given to WholeNumber only bounds the parse; IsModuleRate then narrows it to
        // the rates the message lists.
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

    std::string name;
    if (options.port) {
        if (const std::string refusal = CheckPortText(*options.port); !refusal.empty()) {
            r.exitCode = kExitUsage;
            r.error = refusal;
            return r;
        }
        name = *options.port;
    } else if (saved) {
        name = "COM" + std::to_string(saved->first);
    } else {
        r.exitCode = kExitUsage;
        const std::string file = folder + "/comm.set";
        // Tells a comm.set that exists but cannot be used from none at all, so that the operator
        // learns whether to repair the file or name a port. Both end with the usage code.
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            r.error = "找到了 " + file + "，但无法从中读出端口：" + WhatIsWrongWithCommSet(file) +
                      "；请用 --port 指定端口，或在窗口中重新保存";
        else
            r.error = "没有指定端口：请用 --port 指定，或在 " + folder + " 中保存 comm.set";
        return r;
    }
    r.choice.name = name;
    line::ResolvedLine resolved = line::ResolveLine(name, folder, PresentDevices);
    if (!resolved.address) {
        // A name that is wrong in itself is a usage error; one that is well formed but leads to no
        // line is a port error.
        r.exitCode = resolved.badName ? kExitUsage : kExitPort;
        r.error = resolved.badName ? "--port 的值有误：" + resolved.error : resolved.error;
        return r;
    }
    r.choice.address = std::move(*resolved.address);
    return r;
}

}  // namespace qz::cli
