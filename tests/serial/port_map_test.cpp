/*
 * Checks how PortMap turns a COM number into a device path and into the text of a port's tip.
 * PortOrder tries the sort alone, through the static Ordered. The PortMapTest cases build a map
 * over a temporary settings folder, so links on the machine cannot shift the numbers, and all but
 * the last hand it a fixed device list as well. DevicePath is then checked with and without links
 * under ports/, and Describe for linked, unlinked, absent and held ports. The held-port case also
 * reaches outside its folder: it forks a process and writes a lock file under /run/lock, and must
 * clear away both.
 */
#include "serial/PortList.h"
#include "serial/PortMap.h"
#include "tests/support/PtyPair.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using qz::PortMap;

// The list is captured by value because the lister is called after this function has returned,
// when a reference to the parameter would dangle.
PortMap::DeviceLister Present(QStringList devices)
{
    return [devices] { return devices; };
}

// The name becomes the suffix of the generated test's name, so it must be unique in the table and
// made of letters and digits.
struct OrderCase {
    const char* name;
    QStringList present;
    QStringList expected;
};

class PortOrder : public ::testing::TestWithParam<OrderCase> {};

// The numbers in the names have to be compared as numbers: as text, ttyUSB10 would come before
// ttyUSB2, while the table expects 2, then 10.
TEST_P(PortOrder, UsbFirstThenTheRestEachInNumericOrder)
{
    EXPECT_EQ(PortMap::Ordered(GetParam().present), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortOrder,
    ::testing::Values(
        OrderCase{"AllKinds",
                  {"/dev/ttyS0", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyUSB2",
                   "/dev/ttyAMA0", "/dev/ttyS10", "/dev/ttyS2"},
                  {"/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0",
                   "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyAMA0"}},
        OrderCase{"AcmBeforeBuiltIn",
                  {"/dev/ttyS1", "/dev/ttyACM3", "/dev/ttyACM1"},
                  {"/dev/ttyACM1", "/dev/ttyACM3", "/dev/ttyS1"}},
        OrderCase{"NumbersNotText",
                  {"/dev/ttyUSB11", "/dev/ttyUSB1", "/dev/ttyUSB100", "/dev/ttyUSB9"},
                  {"/dev/ttyUSB1", "/dev/ttyUSB9", "/dev/ttyUSB11", "/dev/ttyUSB100"}},
        OrderCase{"UnknownKindsLast",
                  {"/dev/rfcomm0", "/dev/ttyAMA1", "/dev/ttymxc0", "/dev/ttyS3"},
                  {"/dev/ttyS3", "/dev/ttyAMA1", "/dev/rfcomm0", "/dev/ttymxc0"}},
        OrderCase{"DuplicatesOnce",
                  {"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyS0"},
                  {"/dev/ttyUSB0", "/dev/ttyS0"}},
        OrderCase{"Nothing", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortMapTest, NumbersCountFromOneOverTheOrderedDevices)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PortMap map(dir.path(), Present({"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB0"}));

    // Sorted, the three devices are ttyUSB0, ttyUSB1, ttyS0, which become COM1 to COM3. 4 is one
    // past the end, and 0 and -1 lie below the first number; these give no device instead of a
    // wrong index.
    const struct {
        int number;
        std::optional<QString> device;
    } cases[] = {
        {1, "/dev/ttyUSB0"}, {2, "/dev/ttyUSB1"}, {3, "/dev/ttyS0"},
        {4, std::nullopt},   {0, std::nullopt},   {-1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map.DevicePath(c.number), c.device) << "COM" << c.number;
}

TEST(PortMapTest, PortsEntryWinsOverTheScan)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    qz::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // DevicePath is expected to follow a link to its end, so the path compared with it is resolved
    // too.
    const QString slave = QFileInfo(pty.slavePath()).canonicalFilePath();

    // COM2 through a chain of links, COM3 straight to the pty, COM4 to a
    // device that is not plugged in.
    const QString alias = QDir(dir.path()).filePath("alias");
    ASSERT_TRUE(QFile::link(pty.slavePath(), alias));
    ASSERT_FALSE(qz::test::LinkPort(dir.path(), 2, alias).isEmpty());
    ASSERT_FALSE(qz::test::LinkPort(dir.path(), 3, pty.slavePath()).isEmpty());
    // The target need not exist: the link still holds number 4, and its path is returned as
    // written.
    ASSERT_FALSE(qz::test::LinkPort(dir.path(), 4, "/dev/ttyUSB97").isEmpty());

    const PortMap map(dir.path(), Present({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2",
                                           "/dev/ttyUSB3", "/dev/ttyUSB4"}));
    EXPECT_EQ(map.DevicePath(1), "/dev/ttyUSB0");
    EXPECT_EQ(map.DevicePath(2), slave);
    EXPECT_EQ(map.DevicePath(3), slave);
    EXPECT_EQ(map.DevicePath(4), "/dev/ttyUSB97");
    // The numbers without a link take the devices in order.
    EXPECT_EQ(map.DevicePath(5), "/dev/ttyUSB1");
    // Links hold 2, 3 and 4 and point to none of the five listed devices, so ttyUSB0 to ttyUSB4
    // take 1, 5, 6, 7 and 8. 9 is the first number left over.
    EXPECT_EQ(map.DevicePath(8), "/dev/ttyUSB4");
    EXPECT_EQ(map.DevicePath(9), std::nullopt);
}

// A link takes its number; the devices no link names fill the free numbers
// in the fixed order, so no device is left without one.
TEST(PortMapTest, LinkedDevicesLeaveTheirPlaceToTheRest)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, QString>> links;
        QStringList present;
        std::vector<std::optional<QString>> com;  // COM1, COM2, ...
    };
    // The closing nullopt in each row shows that a linked device is not numbered a second time. In
    // LinkHighUp, COM3 takes ttyUSB1, so ttyUSB0 and ttyS0 fill 1 and 2, and 4 stays empty.
    const std::vector<Case> cases{
        {"Com1LinkedToTheFirstAdapter", {{1, "/dev/ttyUSB0"}}, {"/dev/ttyUSB0", "/dev/ttyS0"},
         {"/dev/ttyUSB0", "/dev/ttyS0", std::nullopt}},
        {"Com1LinkedToABuiltInPort", {{1, "/dev/ttyS0"}}, {"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyS1"},
         {"/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS1", std::nullopt}},
        {"LinkHighUp", {{3, "/dev/ttyUSB1"}}, {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS0"},
         {"/dev/ttyUSB0", "/dev/ttyS0", "/dev/ttyUSB1", std::nullopt}},
        {"LinkToAnAbsentDevice", {{1, "/dev/ttyUSB9"}}, {"/dev/ttyUSB0"},
         {"/dev/ttyUSB9", "/dev/ttyUSB0", std::nullopt}},
        {"NoLinks", {}, {"/dev/ttyS0", "/dev/ttyUSB0"}, {"/dev/ttyUSB0", "/dev/ttyS0", std::nullopt}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case keeps one case's links from counting in the next.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        for (const auto& [number, device] : c.links)
            ASSERT_FALSE(qz::test::LinkPort(dir.path(), number, device).isEmpty()) << c.name;
        const PortMap map(dir.path(), Present(c.present));
        for (std::size_t i = 0; i < c.com.size(); ++i)
            EXPECT_EQ(map.DevicePath(static_cast<int>(i) + 1), c.com[i]) << c.name << " COM" << i + 1;
    }
}

TEST(PortMapTest, DescribeNamesTheDeviceOrItsAbsence)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PortMap map(dir.path(), Present({"/dev/ttyUSB0"}));
    const QString ports = QFileInfo(dir.path()).absoluteFilePath() + "/ports/";
    EXPECT_EQ(map.Describe(1), "COM1 → /dev/ttyUSB0\n端口链接：" + ports + "COM1 不存在，按设备顺序编号");
    // With one device, 16 has nothing behind it, yet the tip still gives the path of its entry and
    // says that it does not exist.
    EXPECT_EQ(map.Describe(16), "COM16：没有对应的设备\n端口链接：" + ports + "COM16 不存在，按设备顺序编号");
}

TEST(PortMapTest, DescribeNamesThePortsEntryOfItsOwnFolder)
{
    // Two settings folders, one with a link for COM2: each tip names the
    // entry of its own folder, and only the linked one says it counts.
    QTemporaryDir linked;
    QTemporaryDir plain;
    ASSERT_TRUE(linked.isValid() && plain.isValid());
    ASSERT_FALSE(qz::test::LinkPort(linked.path(), 2, "/dev/ttyUSB97").isEmpty());
    const QStringList present{"/dev/ttyUSB0", "/dev/ttyUSB1"};

    const PortMap withLink(linked.path(), Present(present));
    const PortMap without(plain.path(), Present(present));
    // ttyUSB97 is not among the present devices, so this path can have come from the link alone.
    EXPECT_EQ(withLink.Describe(2), "COM2 → /dev/ttyUSB97\n端口链接：" + linked.path() + "/ports/COM2");
    EXPECT_EQ(without.Describe(2), "COM2 → /dev/ttyUSB1\n端口链接：" + plain.path() +
                                       "/ports/COM2 不存在，按设备顺序编号");
}

// A port a monitor holds: its tip names the monitor and the gateway it shares the line through.
TEST(PortMapTest, DescribeNamesTheHolderAndItsGateway)
{
    qz::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const QString device = QFileInfo(pty.slavePath()).canonicalFilePath();
    // mid(5) cuts off "/dev/" and the remaining slashes become underscores: /dev/pts/7 gives
    // LCK..pts_7.
    const QString lockFile = "/run/lock/LCK.." + device.mid(5).replace('/', '_');
    // A live process of another pid holds it, as the monitor's lock file says.
    const pid_t holder = fork();
    // The child does nothing but stay alive until it is killed. _exit keeps it from running the
    // test program's exit handlers or flushing its copied output buffers.
    if (holder == 0) {
        pause();
        _exit(0);
    }
    QFile lock(lockFile);
    // NewOnly makes the open fail if the file exists, so a lock that belongs to a real program is
    // neither overwritten here nor removed below. The child has to be ended before the skip as
    // well, since GTEST_SKIP returns at once.
    if (!lock.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "cannot write " << lockFile.toStdString();
    }
    // The process number, the program name and the gateway's address written here all come back in
    // the expected tip.
    lock.write(QByteArray::number(holder) + "\nqz7731r-monitor\nhost\ngateway tcp://127.0.0.1:1502\n");
    // Closing flushes QFile's buffer, so the content is on file before the map looks for it.
    lock.close();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PortMap map(dir.path(), Present({device}));
    // The tip is taken while the child lives and the lock file stands; both are gone before the
    // text is checked.
    const QString tip = map.Describe(1);
    QFile::remove(lockFile);
    kill(holder, SIGKILL);
    // A killed child stays a zombie until it is waited for.
    waitpid(holder, nullptr, 0);
    // /var/lock and /run/lock are one folder.
    EXPECT_TRUE(tip.contains("占用：锁文件 ")) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QFileInfo(lockFile).fileName() + "（qz7731r-monitor，进程 " + QString::number(holder) +
                             "）；可经由其网关：--port tcp://127.0.0.1:1502"))
        << tip.toStdString();
}

TEST(PortMapTest, WithoutListerTheSystemIsScanned)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PortMap map(dir.path());
    // The expected list comes from the same scan and sort, so the test fits whatever devices the
    // machine has. With none, the loop checks that no number has a device.
    const QStringList system = PortMap::Ordered(PortMap::SystemDevices());
    for (int n = 1; n <= qz::kListedPorts; ++n) {
        const auto device = map.DevicePath(n);
        if (n <= system.size()) {
            EXPECT_EQ(device, system.at(n - 1));
        } else {
            EXPECT_FALSE(device.has_value()) << "COM" << n;
        }
    }
}

}  // namespace
