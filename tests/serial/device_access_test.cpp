// What the port list and qz7731r-cli say of a device this user may not open,
// seen as an unprivileged user (root passes every check); and what sysfs
// tells of a USB adapter, on a tree laid out as the kernel's.
#include "line/DeviceAccess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

// Checks AccessOf and UsbAdapterOf against file trees the tests build themselves, so no serial
// device is needed. For access, plain files get a chosen group and mode, and a forked child that
// has given up root asks about each and sends its answer back through a pipe. For USB, a temporary
// folder laid out like sysfs is passed as the root to search. Only the access test needs to run as
// root.
constexpr uid_t kNobody = 65534;

struct AccessCase {
    const char* name;
    gid_t group;
    mode_t mode;
    bool mayOpen;
    const char* fix;  // a part of it
};

// The fact as an unprivileged user sees it, from a child process.
std::pair<bool, std::string> AccessAsNobody(const std::string& path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {true, "pipe"};
    // The ids are dropped in a child because setuid by root cannot be undone, and the parent still
    // needs root to chown the files of the next cases.
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // The user goes last: once setuid has given up root, setgroups and setgid would be
        // refused.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        const qz::DeviceAccess access = qz::AccessOf(path);
        // One digit, then the fix. The digit is sent even when there is no fix, so an empty text
        // in the parent means that the child reported nothing.
        const std::string text = std::string(access.mayOpen ? "1" : "0") + access.fix;
        const bool written = write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit ends the copied process here, without running exit handlers or flushing stdio
        // buffers inherited from the parent.
        _exit(written ? 0 : 3);
    }
    // While the parent holds a write end, read never reports end of file and the loop below would
    // wait forever.
    close(pipeFds[1]);
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // Reaped only after the pipe is drained, so a child with a long text cannot block on a full
    // pipe while the parent waits for it.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty())
        return {true, "child failed"};
    return {text[0] == '1', text.substr(1)};
}

TEST(DeviceAccess, TheFixFitsTheNode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make nodes of other owners and to become another user";
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    // The advice to join dialout is expected only where membership would help: 0660 lets that
    // group read and write, 0640 lets it only read.
    const AccessCase cases[] = {
        {"GroupDialout", dialout->gr_gid, 0660, false, "请将用户加入 dialout 组：sudo adduser $USER dialout"},
        {"RootOnly", 0, 0600, false, "加入用户组也无法访问：请用 udev 规则开放"},
        {"GroupRootReadWrite", 0, 0660, false, "udev 规则"},
        {"GroupWithoutWrite", dialout->gr_gid, 0640, false, "udev 规则"},
        {"Everyone", 0, 0666, true, ""},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // QTemporaryDir makes its folder for the owner alone; without search permission the child
    // could not reach even the 0666 file.
    ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    for (const AccessCase& c : cases) {
        const std::string path = dir.filePath(c.name).toStdString();
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();
        ASSERT_EQ(chown(path.c_str(), 0, c.group), 0);
        // The mode is set explicitly because the umask may take bits away when the file is
        // created.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const auto [mayOpen, fix] = AccessAsNobody(path);
        EXPECT_EQ(mayOpen, c.mayOpen) << c.name << ": " << fix;
        EXPECT_NE(fix.find(c.fix), std::string::npos) << c.name << ": " << fix;
        EXPECT_TRUE(qz::AccessOf(path).mayOpen) << "root may open anything";
    }
}

void Write(const QString& file, const QByteArray& text)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

TEST(DeviceAccess, UsbAdapterFromSysfs)
{
    QTemporaryDir sys;
    ASSERT_TRUE(sys.isValid());
    const QDir root(sys.path());
    // devices/.../1-1 is the USB device; 1-1:1.0 its interface; ttyUSB0 the usb-serial port.
    const QString usb = "devices/pci0000:00/usb1/1-1";
    ASSERT_TRUE(root.mkpath(usb + "/1-1:1.0/ttyUSB0"));
    ASSERT_TRUE(root.mkpath(usb + "/1-2:1.0/ttyACM0"));
    ASSERT_TRUE(root.mkpath("devices/platform/serial8250/tty/ttyS0"));
    ASSERT_TRUE(root.mkpath("class/tty/ttyUSB0"));
    ASSERT_TRUE(root.mkpath("class/tty/ttyACM0"));
    ASSERT_TRUE(root.mkpath("class/tty/ttyS0"));
    Write(root.filePath(usb + "/idVendor"), "0403\n");
    Write(root.filePath(usb + "/idProduct"), "6001\n");
    Write(root.filePath(usb + "/product"), "FT232R USB UART\n");
    Write(root.filePath(usb + "/1-1:1.0/ttyUSB0/latency_timer"), "16\n");
    // The two device links end at different depths: ttyUSB0's at the port folder, two levels below
    // idVendor, ttyACM0's at the interface, one level below. The lookup has to find the same USB
    // device from both.
    ASSERT_TRUE(QFile::link(root.filePath(usb + "/1-1:1.0/ttyUSB0"), root.filePath("class/tty/ttyUSB0/device")));
    ASSERT_TRUE(QFile::link(root.filePath(usb + "/1-2:1.0"), root.filePath("class/tty/ttyACM0/device")));
    ASSERT_TRUE(QFile::link(root.filePath("devices/platform/serial8250"), root.filePath("class/tty/ttyS0/device")));

    const std::string sysRoot = sys.path().toStdString();
    const auto ftdi = qz::UsbAdapterOf("/dev/ttyUSB0", sysRoot);
    ASSERT_TRUE(ftdi);
    // The ids are joined with a colon, and the newline that ends each file is not part of the
    // result.
    EXPECT_EQ(ftdi->vendorProduct, "0403:6001");
    EXPECT_EQ(ftdi->product, "FT232R USB UART");
    EXPECT_EQ(ftdi->latencyMs, 16);
    const auto acm = qz::UsbAdapterOf("/dev/ttyACM0", sysRoot);
    ASSERT_TRUE(acm);
    EXPECT_EQ(acm->vendorProduct, "0403:6001");
    EXPECT_EQ(acm->latencyMs, -1) << "no latency timer: none said";
    EXPECT_FALSE(qz::UsbAdapterOf("/dev/ttyS0", sysRoot)) << "a built-in port is on no USB";
    EXPECT_FALSE(qz::UsbAdapterOf("/dev/ttyUSB7", sysRoot)) << "not plugged in";
}

}  // namespace
