#include "line/OpenLink.h"

#include "line/DeviceAccess.h"
#include "line/ErrnoText.h"
#include "line/NetLink.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace qz::line {

namespace {

// A device that udev names: a character device under /dev, not a pseudo-terminal.
bool IsSerialDevice(const std::string& device)
{
    struct stat st {};
    return device.rfind("/dev/", 0) == 0 && device.rfind("/dev/pts/", 0) != 0 && stat(device.c_str(), &st) == 0 &&
           S_ISCHR(st.st_mode);
}

std::string RealDevice(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : path;
}

// Why a tty did not open, with the fix that fits where access was denied.
std::string TtyFailure(const std::string& path, const std::string& name, const TtyLink& line,
                       const LinkOptions& options)
{
    const bool verbose = options.verbose;
    const std::string device = RealDevice(path);
    switch (line.FailedStep()) {
    case TtyLink::Step::Held:
        // The open itself said EBUSY: TIOCEXCL is set, while no lock file
        // and no flock name a holder. A program killed (kill -9) with the
        // port open leaves it so on a pseudo-terminal or a device that stays.
        if (OnlyExclusiveHolds(line.Error(), line.Holder()))
            return "串口已被占用：" + name + "：" + ExclusiveCauseText() + "\n  " + ExclusiveFixText(device);
        return "串口已被占用：" + name + (line.Holder().empty() ? "" : "：" + line.Holder());
    case TtyLink::Step::Rs485:
        return "无法开启 RS-485 模式：" + name + "：驱动拒绝了 TIOCSRS485：" + ErrorText(line.Error(), verbose);
    case TtyLink::Step::Settings:
        // Only termios2 fails so: the rate is not one that <termios.h> names.
        if (line.Error() == ENOSYS)
            return "此系统无法设置 " + std::to_string(options.baud) + " 波特（该速率需要 termios2）：" + name;
        break;
    default: break;
    }
    // The cause first: the window's "已被占用" would point the wrong way.
    std::string text = ErrorText(line.Error(), verbose) + "：" + name + "（串口无法打开）";
    if (line.Error() == EACCES || line.Error() == EPERM) {
        if (!IsSerialDevice(device)) {
            text += "\n  " + device + " 不是串口设备" +
                    (device.rfind("/dev/pts/", 0) == 0 ? "（是另一个用户的伪终端）" : std::string());
        } else {
            const DeviceAccess access = AccessOf(path);
            text += "\n  " + (access.mayOpen ? std::string("请检查设备的属主和权限") : access.fix);
        }
    }
    return text;
}

}  // namespace

std::string WithDropHint(const Link& link, std::string text)
{
    if (link.DroppedUnanswered() && !link.IsOpen() && text.rfind("连接断开", 0) == 0)
        text += "（服务器接受连接后即断开：许多转换器只接受一两个连接，可能另有程序连着它）";
    return text;
}

OpenedLink OpenLink(const LineAddress& address, const LinkOptions& options)
{
    OpenedLink opened;
    if (address.IsNetwork()) {
        NetOptions net;
        net.connectTimeout = options.connectTimeout;
        net.connectDelay = options.connectDelay;
        net.stop = options.stop;
        net.baud = options.baud;  // the device server's line rate, for the silence
        net.frameGap = options.frameGap;
        auto link = MakeNetLink(address, net);
        if (link->Connect())
            opened.link = std::move(link);
        else
            opened.failure =
                options.stop && *options.stop ? std::string("已中断") : WithDropHint(*link, link->Describe());
        return opened;
    }
    auto tty = std::make_unique<TtyLink>();
    TtyLink::Mode mode = options.tty;
    mode.frameGap = options.frameGap;
    if (tty->Open(address.device, options.baud, mode)) {
        if (!options.lockNote.empty())
            tty->Annotate(options.lockNote);
        opened.link = std::move(tty);
    } else {
        opened.failure =
            TtyFailure(address.device, options.name.empty() ? address.device : options.name, *tty, options);
        opened.onlyExclusive =
            tty->FailedStep() == TtyLink::Step::Held && OnlyExclusiveHolds(tty->Error(), tty->Holder());
    }
    return opened;
}

}  // namespace qz::line
