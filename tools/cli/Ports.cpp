#include "tools/cli/Ports.h"

#include "line/DeviceLock.h"
#include "line/PortEntry.h"
#include "line/DeviceAccess.h"
#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "tools/cli/Exit.h"
#include "tools/cli/Port.h"
#include "tools/cli/Session.h"

#include <QFileInfo>
#include <QString>

#include <climits>
#include <cstdlib>
#include <string>

namespace qz::cli {

namespace {

struct PortFacts {
    int number = 0;
    std::string device, stableName, link;
    std::optional<UsbAdapter> usb;
    bool present = false;
    DeviceAccess access;
    std::string holder;  // a live program's lock file; empty when none holds it
    // A ports/COMn file naming a network line: what it holds, the address's
    // framing ("rtu" or "mbap", as the simulator's --framing) and its
    // meaning, or what is wrong with the file.
    bool network = false;
    std::string entryText, framing, framingText, problem;
};

std::string Json(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            quoted += escaped;
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

// Who holds the device, by its UUCP lock file, else by its flock, found
// without opening it (an open could reset what hangs on the line); empty
// when no live program does.
std::string PortHolder(const std::string& path)
{
    char real[PATH_MAX];
    const std::string device = realpath(path.c_str(), real) ? real : path;
    const std::string held = line::DeviceLock::HeldLockFile(device);
    return held.empty() ? line::DeviceLock::FlockHolder(device) : "锁文件 " + held;
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }

std::string AsJson(const PortFacts& f)
{
    std::string usb = "null";
    if (f.usb)
        usb = "{\"id\":" + Json(f.usb->vendorProduct) + ",\"product\":" + JsonOrNull(f.usb->product) + "}";
    return "{\"port\":\"COM" + std::to_string(f.number) + "\",\"device\":" + JsonOrNull(f.device) +
           ",\"byId\":" + JsonOrNull(f.stableName) + ",\"link\":" + JsonOrNull(f.link) + ",\"usb\":" + usb +
           ",\"latencyMs\":" + (f.usb && f.usb->latencyMs >= 0 ? std::to_string(f.usb->latencyMs) : "null") +
           ",\"present\":" + (f.present ? "true" : "false") +
           ",\"mayOpen\":" + (f.present && f.access.mayOpen ? "true" : "false") +
           ",\"fix\":" + JsonOrNull(f.access.fix) + ",\"heldBy\":" + JsonOrNull(f.holder) +
           ",\"network\":" + (f.network ? Json(f.entryText) : "null") + ",\"framing\":" + JsonOrNull(f.framing) +
           ",\"problem\":" + JsonOrNull(f.problem) + "}\n";
}

constexpr const char* kSer2netDelayHint =
    "经 ser2net 时：其 chardelay（默认开启）使每个回答晚到约 3 毫秒（9600 波特）；在 ser2net.yaml 该连接下写 "
    "options: 和 chardelay: false 两行可去掉";

std::string AsText(const PortFacts& f)
{
    const std::string port = "COM" + std::to_string(f.number);
    if (f.network) {
        // As the window's tool tip has it: the address and its framing, or
        // the file's text and what is wrong with it.
        if (f.problem.empty()) {
            // ser2net, the common transparent server, holds each reply back by default.
            const std::string ser2net = f.framing == "rtu" ? "\n  " + std::string(kSer2netDelayHint) : "";
            return port + " " + f.entryText + "\n  " + f.framingText + ser2net + "\n  端口链接：" + f.link + "\n";
        }
        // One line per port: the file's line breaks shown as blanks.
        std::string shown = f.entryText;
        for (char& c : shown) {
            if (static_cast<unsigned char>(c) < 0x20)
                c = ' ';
        }
        return port + " 网络地址无效：“" + shown + "”\n  " + f.problem + "\n  端口链接：" + f.link + "\n";
    }
    if (f.device.empty())
        return port + " 没有对应的设备\n";
    std::string text = port + " " + f.device + "\n";
    if (!f.stableName.empty())
        text += "  固定名称：" + f.stableName + "\n";
    if (!f.link.empty())
        text += "  端口链接：" + f.link + "\n";
    if (f.usb) {
        text += "  USB 适配器：" + f.usb->vendorProduct + (f.usb->product.empty() ? "" : " " + f.usb->product) + "\n";
        if (f.usb->latencyMs >= 0)
            text += "  延迟定时器：" + std::to_string(f.usb->latencyMs) + " 毫秒\n";
    }
    if (!f.present)
        text += "  设备不存在\n";
    else if (!f.holder.empty())
        text += "  已被占用：" + f.holder + "\n";
    else if (f.access.mayOpen)
        text += "  可以打开\n";
    else
        text += "  没有访问权限：" + f.access.fix + "\n";
    return text;
}

}  // namespace

int RunPorts(const Options& o)
{
    const QString folder = QString::fromStdString(SettingsFolder(o));
    const QStringList present = PortMap::SystemDevices();
    const PortMap map(folder, [&present] { return present; });
    std::string out;
    for (int n = 1; n <= kListedPorts; ++n) {
        PortFacts f;
        f.number = n;
        const auto device = map.DevicePath(n);
        if (device) {
            f.device = device->toStdString();
            f.present = QFileInfo::exists(*device);
            f.stableName = map.StableNameOf(*device).toStdString();
            f.usb = UsbAdapterOf(f.device);
            f.access = AccessOf(f.device);
            f.holder = PortHolder(f.device);
        }
        if (map.LinkOf(n))
            f.link = map.EntryPath(n).toStdString();
        if (const auto entry = map.NetworkEntryOf(n)) {
            f.network = true;
            f.entryText = entry->address ? entry->address->Text() : entry->text.toStdString();
            f.problem = entry->problem.toStdString();
            if (entry->address) {
                f.framing = entry->address->kind == line::LineAddress::Kind::ModbusTcp ? "mbap" : "rtu";
                f.framingText = line::FramingText(entry->address->kind);
            }
        }
        out += o.format == Format::Json ? AsJson(f) : AsText(f);
    }
    Out(out);
    if (o.verbose)
        Say("端口对应：ports/COMn 链接占用其编号，其余设备按 USB 适配器在先的顺序依次填入空余编号；设置文件夹 " +
            folder.toStdString());
    return kExitDone;
}

}  // namespace qz::cli
