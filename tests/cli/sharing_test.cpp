// qz7731r-cli shares a port as the window and other serial programs do: it
// refuses one that another program holds, writing nothing, and leaves the
// port free for the next program of any user. Root passes every permission
// check and TIOCEXCL, so the tool runs here as an unprivileged user too.
#include "tests/cli/CliProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::SimProcess;

std::size_t FramesLogged(const std::string& log)
{
    std::ifstream in(log);
    std::size_t frames = 0;
    for (std::string line; std::getline(in, line);)
        ++frames;
    return frames;
}

std::string LockFileOf(const std::string& device)
{
    std::string name = device.substr(5);
    for (char& c : name)
        c = c == '/' ? '_' : c;
    return "/run/lock/LCK.." + name;
}

// Whether an unprivileged user's open of the device succeeds now.
bool NobodyOpens(const std::string& device)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(qz::test::kNobody) != 0 || setuid(qz::test::kNobody) != 0)
            _exit(2);
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether /proc/locks holds a flock taken by pid; waits for it up to the bound.
bool FlockOfAppears(pid_t pid, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            std::string id, kind, mode, access;
            long holder = 0;
            if (fields >> id >> kind >> mode >> access >> holder && kind == "FLOCK" && holder == pid)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class Sharing : public ::testing::Test {
protected:
    void SetUp() override
    {
        log = ::testing::TempDir() + "qz7731r-sharing-" + std::to_string(getpid()) + ".log";
        std::remove(log.c_str());
        sim = std::make_unique<SimProcess>(std::vector<std::string>{"--log", log});
        ASSERT_TRUE(sim->Running()) << sim->Error();
        device = sim->Device();
        // A normal user in the device's group may open it; here anyone may.
        ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    }
    void TearDown() override
    {
        sim.reset();
        std::remove(log.c_str());
    }
    CliRun Read(bool asNobody)
    {
        const std::vector<std::string> args{"read", "--port", device, "--timeout", "300"};
        return asNobody ? qz::test::RunCliAsNobody(args) : qz::test::RunCli(args);
    }

    std::unique_ptr<SimProcess> sim;
    std::string device;
    std::string log;
};

TEST_F(Sharing, EachRunLeavesThePortFreeForTheNextUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    // root first, then a normal user twice: the second run of each finds
    // the port as the first left it.
    for (const bool asNobody : {false, false, true, true, false, true}) {
        const CliRun run = Read(asNobody);
        EXPECT_EQ(run.exitCode, 0) << (asNobody ? "nobody: " : "root: ") << run.err;
        EXPECT_EQ(run.out, "25.00 60.00\n");
        EXPECT_NE(access(LockFileOf(device).c_str(), F_OK), 0) << "lock file left behind";
    }
    // And any other program, a normal user's open as the window's would be.
    EXPECT_TRUE(NobodyOpens(device)) << "the port stayed exclusive";
}

// Ctrl+C in the middle of a wait: the tool still lets go of the port.
TEST_F(Sharing, AStoppedCommandReleasesThePort)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    sim.reset();
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--silent", "--log", log});
    ASSERT_TRUE(sim->Running()) << sim->Error();
    device = sim->Device();
    ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    bool signalled = false;
    const CliRun run = qz::test::RunCli({"read", "--port", device, "--timeout", "600000", "--verbose"},
                                        std::chrono::seconds(20), [&](pid_t pid, const std::string&) {
                                            if (!signalled) {  // the frame is out: it waits
                                                kill(pid, SIGINT);
                                                signalled = true;
                                            }
                                        });
    ASSERT_TRUE(signalled);
    // Within the bound, long before its own time-out: the signal ended the wait.
    EXPECT_NE(run.err.find("已中断"), std::string::npos) << run.err;
    EXPECT_NE(access(LockFileOf(device).c_str(), F_OK), 0) << "lock file left behind";
    EXPECT_TRUE(NobodyOpens(device)) << "the port stayed exclusive";
    sim.reset();
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--log", log});
}

// The window holds a port as root runs the tool: the tool backs off and
// leaves the window's exclusive flag as it was.
TEST_F(Sharing, BackingOffLeavesTheHoldersFlag)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(ioctl(held, TIOCEXCL), 0);
    const CliRun run = Read(false);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_FALSE(NobodyOpens(device)) << "the holder's TIOCEXCL was cleared";
    ioctl(held, TIOCNXCL);
    close(held);
    EXPECT_TRUE(NobodyOpens(device));
}

struct HoldCase {
    const char* name;
    bool asNobody;
    // Takes the port as another program would; returns what to undo.
    std::function<std::function<void()>(const std::string& device)> hold;
    const char* holder;  // in the message
};

class HeldPort : public Sharing, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HeldPort, IsRefusedWithExit2AndNothingWritten)
{
    if (GetParam().asNobody && geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const auto release = GetParam().hold(device);
    const CliRun run = Read(GetParam().asNobody);
    release();
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("串口已被占用：" + device), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(GetParam().holder), std::string::npos) << run.err;
    EXPECT_EQ(FramesLogged(log), 0U) << "a frame went out on a held port";
    // Released, the port serves again.
    EXPECT_EQ(Read(GetParam().asNobody).exitCode, 0);
}

std::function<void()> HoldFlock(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return [fd] { close(fd); };
}

std::function<void()> HoldLockFile(const std::string& device)
{
    // A live process other than the tool: this test.
    const std::string file = LockFileOf(device);
    std::ofstream(file) << "      " << getpid() << "\n";
    return [file] { std::remove(file.c_str()); };
}

std::function<void()> HoldExclusive(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, TIOCEXCL), 0);
    return [fd] {
        ioctl(fd, TIOCNXCL);
        close(fd);
    };
}

INSTANTIATE_TEST_SUITE_P(Table, HeldPort,
                         ::testing::Values(HoldCase{"FlockAsRoot", false, HoldFlock, "flock"},
                                           HoldCase{"FlockAsNormalUser", true, HoldFlock, "flock"},
                                           HoldCase{"LockFileAsRoot", false, HoldLockFile, "LCK.."},
                                           HoldCase{"LockFileAsNormalUser", true, HoldLockFile, "LCK.."},
                                           HoldCase{"ExclusiveAsNormalUser", true, HoldExclusive, "独占"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CLI killed (kill -9) while it held the port leaves TIOCEXCL on it: no
// program holds it, yet a normal user's open is refused. The message names
// the likely cause and the exact fix with the device's own path (COMn under
// sudo would map through root's settings); the fix works.
TEST_F(Sharing, AKilledHolderIsNamedWithTheExactFix)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    {
        qz::test::ChildProcess poll({qz::test::CliProgram(), "poll", "--interval", "50", "--port", device});
        ASSERT_TRUE(poll.Started()) << poll.Error();
        ASSERT_TRUE(poll.Read(std::chrono::seconds(20), [](const std::string& out) { return !out.empty(); }));
        poll.Stop(SIGKILL, std::chrono::seconds(10));
    }
    EXPECT_FALSE(NobodyOpens(device)) << "kill -9 left the port free: nothing to name";
    const CliRun refused = Read(true);
    EXPECT_EQ(refused.exitCode, 2) << refused.err;
    EXPECT_NE(refused.err.find("kill -9"), std::string::npos) << refused.err;
    char real[4096];
    ASSERT_NE(realpath(device.c_str(), real), nullptr);
    const std::string fix = "sudo qz7731r-cli read-address --port " + std::string(real);
    ASSERT_NE(refused.err.find(fix), std::string::npos) << refused.err;
    // The fix as given, as root.
    EXPECT_EQ(qz::test::RunCli({"read-address", "--port", real}).exitCode, 0);
    EXPECT_TRUE(NobodyOpens(device));
    EXPECT_EQ(Read(true).exitCode, 0);
}

// The udev hint is for a serial device alone: never a rule built from a
// file's or another user's pseudo-terminal's name.
TEST_F(Sharing, TheUdevHintOnlyForASerialDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(chmod(device.c_str(), 0600), 0);
    char real[4096];
    ASSERT_NE(realpath(device.c_str(), real), nullptr);
    const struct {
        std::string port;
        std::string said;
    } cases[] = {{"/etc/shadow", "/etc/shadow 不是串口设备"},
                 {device, std::string(real) + " 不是串口设备（是另一个用户的伪终端）"}};
    for (const auto& c : cases) {
        const CliRun run = qz::test::RunCliAsNobody({"read", "--port", c.port});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.err.rfind("qz7731r-cli: 没有访问权限：", 0), 0U) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("udev"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("KERNEL"), std::string::npos) << run.err;
    }
    EXPECT_EQ(FramesLogged(log), 0U);
}

// ports tells a port that a program holds, without opening it.
TEST_F(Sharing, PortsShowsAHeldPort)
{
    const std::string folder = ::testing::TempDir() + "qz7731r-ports-held-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    ASSERT_EQ(symlink(device.c_str(), (folder + "/ports/COM1").c_str()), 0);
    // Only COM1's lines: another test may hold a port of this machine meanwhile.
    const auto com1 = [](const std::string& out) { return out.substr(0, out.find("\nCOM2 ")); };
    const auto free = qz::test::RunCli({"ports", "--config-dir", folder});
    EXPECT_EQ(com1(free.out).find("已被占用"), std::string::npos) << free.out;
    {
        qz::test::ChildProcess poll({qz::test::CliProgram(), "poll", "--interval", "50", "--port", device});
        ASSERT_TRUE(poll.Started()) << poll.Error();
        ASSERT_TRUE(poll.Read(std::chrono::seconds(20), [](const std::string& out) { return !out.empty(); }));
        const auto held = qz::test::RunCli({"ports", "--config-dir", folder});
        EXPECT_EQ(held.exitCode, 0);
        EXPECT_NE(com1(held.out).find("  已被占用：锁文件 "), std::string::npos) << held.out;
        EXPECT_NE(held.out.find("（qz7731r-cli，进程 " + std::to_string(poll.Pid()) + "）"), std::string::npos)
            << held.out;
        const auto json = qz::test::RunCli({"ports", "--config-dir", folder, "--json"});
        EXPECT_NE(json.out.find("\"heldBy\":\"锁文件 "), std::string::npos) << json.out;
        poll.Stop(SIGTERM, std::chrono::seconds(10));
    }
    std::remove((folder + "/ports/COM1").c_str());
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

// A port that another program holds by its flock alone (picocom, screen)
// reads as held, with the program and its pid from /proc/locks, for root
// and for a normal user alike; the holder gone, it is free again.
TEST_F(Sharing, PortsNamesAFlockHolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const std::string folder = ::testing::TempDir() + "qz7731r-ports-flock-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/ports").c_str(), 0755), 0);
    ASSERT_EQ(symlink(device.c_str(), (folder + "/ports/COM1").c_str()), 0);
    // flock(1) takes the lock, then becomes the program: sleep, named as
    // the terminal program it stands for.
    const std::string program = folder + "/picocom";
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    const auto com1 = [](const std::string& out) { return out.substr(0, out.find("\nCOM2 ") + 1); };
    {
        qz::test::ChildOptions quiet;
        quiet.out = qz::test::ChildOptions::Stream::Discard;
        qz::test::ChildProcess holder({"/usr/bin/flock", "--no-fork", device, program, "600"}, quiet);
        ASSERT_TRUE(holder.Started()) << holder.Error();
        ASSERT_TRUE(FlockOfAppears(holder.Pid(), std::chrono::seconds(10))) << "flock took no lock";
        const std::string said = "picocom（进程 " + std::to_string(holder.Pid()) + "）";
        for (const bool asNobody : {false, true}) {
            const std::vector<std::string> args{"ports", "--config-dir", folder};
            const CliRun run = asNobody ? qz::test::RunCliAsNobody(args) : qz::test::RunCli(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_NE(com1(run.out).find("\n  已被占用：" + said + "\n"), std::string::npos)
                << (asNobody ? "nobody: " : "root: ") << run.out;
        }
        const CliRun json = qz::test::RunCli({"ports", "--config-dir", folder, "--json"});
        EXPECT_NE(json.out.substr(0, json.out.find('\n')).find("\"heldBy\":\"" + said + "\""), std::string::npos)
            << json.out;
        holder.Stop(SIGTERM, std::chrono::seconds(10));
    }
    const CliRun after = qz::test::RunCli({"ports", "--config-dir", folder});
    EXPECT_EQ(com1(after.out).find("已被占用"), std::string::npos) << after.out;
    EXPECT_NE(com1(after.out).find("\n  可以打开\n"), std::string::npos) << after.out;
    std::remove(program.c_str());
    std::remove((folder + "/ports/COM1").c_str());
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

}  // namespace
