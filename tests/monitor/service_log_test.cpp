// The monitor's log as an engineer reads it when something does not work:
// each change of state said once, with its cause; a killed run's exclusive
// flag named and cleared; a name server that never answers; what is wrong
// from the start refused with exit 1. Against the simulator, as a normal
// user where permissions matter.
#include "tests/monitor/Engines.h"
#include "tests/support/SilentNameServer.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qz::test {
namespace {

using namespace std::chrono_literals;
constexpr unsigned kNobody = 65534;
constexpr auto npos = std::string::npos;

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

int ExitOf(ChildProcess& child, std::chrono::milliseconds bound = 20s)
{
    const auto status = child.Wait(bound);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

// Waits until `part` shows `times` times in the monitor's output.
bool WaitForCount(MonitorProcess& m, const std::string& part, std::size_t times, std::chrono::milliseconds bound = 20s)
{
    return m.Child().Read(bound, [&](const std::string& out) { return Count(out, part) >= times; });
}

// A kill -9 on a pty line leaves TIOCEXCL, which no lock names. The
// restarted monitor, as a normal user, says the cause and the fix once;
// the unit's start step (--clear-exclusive, as root) clears it where no
// program holds it, never where one does, and cannot as a normal user.
TEST(MonitorLog, AKilledRunsExclusiveFlagIsNamedOnceAndClearedAtTheStart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user and to clear the flag";
    SimProcess sim({"--bus", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string device = sim.Device();
    ASSERT_EQ(chmod(device.c_str(), 0666), 0);
    const std::vector<std::string> line = {"--port", device, "--addresses", "1", "--interval", "100", "--metrics",
                                           "127.0.0.1:0"};
    {
        MonitorProcess first(line, kNobody);
        ASSERT_TRUE(first.WaitFor("已打开 " + device)) << first.Output();
        first.Child().Stop(SIGKILL, 10s);
    }
    MonitorProcess again(line, kNobody);
    ASSERT_TRUE(again.WaitFor("kill -9")) << again.Output();
    EXPECT_NE(again.Output().find("sudo qz7731r-cli read-address --port " + device), npos) << again.Output();
    EXPECT_NE(again.Output().find("qz7731r-monitor --clear-exclusive"), npos) << again.Output();
    std::this_thread::sleep_for(6s);  // a retry passes, unsaid

    std::vector<std::string> clear = line;
    clear.insert(clear.begin(), MonitorProcess::Program());
    clear.push_back("--clear-exclusive");
    const auto run = [&](std::optional<unsigned> as) {
        ChildOptions options;
        options.err = ChildOptions::Stream::ToStdout;
        options.runAs = as;
        ChildProcess c(clear, options);
        c.Read(20s);
        EXPECT_EQ(ExitOf(c), 0) << c.Out();
        return c.Out();
    };
    EXPECT_NE(run(kNobody).find("本用户无权解除（需要 root）"), npos);
    {
        // A live program with the port open: its flag stays.
        const int held = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string said = run(std::nullopt);
        EXPECT_NE(said.find("正被使用（进程 " + std::to_string(getpid())), npos) << said;
        close(held);
    }
    EXPECT_EQ(Count(again.Output(), "已恢复"), 0u) << again.Output();
    EXPECT_NE(run(std::nullopt).find("已解除 " + device + " 的独占状态"), npos);
    EXPECT_TRUE(again.WaitFor("已恢复：已打开 " + device)) << again.Output();
    EXPECT_EQ(Count(again.Output(), "kill -9"), 1u) << again.Output();
    again.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(again.Child()), 0);
}

// A name server that reads every query and never answers, in a network
// namespace of the test's own, named in a resolv.conf bound over the
// system's there: the lookup ends at the connect time-out, for the CLI and
// for the monitor, and says so.
TEST(MonitorLog, ANameServerThatNeverAnswersCostsTheConnectTimeOutAtMost)
{
    if (!qz::test::SilentNameServerAvailable())
        GTEST_SKIP() << "needs root and network, mount and pid namespaces (unshare -n -m -p)";
    TempFolder folder;
    const auto inNamespace = [&](std::vector<std::string> command) {
        return qz::test::UnderSilentNameServer(folder.Path() + "/resolv.conf", command);
    };
    const std::string host = "plc.qz7731r.test";
    {
        ChildOptions options;
        options.err = ChildOptions::Stream::ToStdout;
        ChildProcess cli(inNamespace({QZ_CLI_PATH, "read", "--port", "tcp://" + host + ":502", "--connect-timeout",
                                      "1000"}),
                         options);
        cli.Read(30s);
        EXPECT_NE(ExitOf(cli), 0);
        EXPECT_NE(cli.Out().find("解析主机名 " + host + " 超时（名称服务器在 1000 毫秒内无应答）"), npos) << cli.Out();
    }
    ChildOptions options;
    options.err = ChildOptions::Stream::ToStdout;
    ChildProcess monitor(
        inNamespace({MonitorProcess::Program(), "--port", "tcp://" + host + ":502", "--addresses", "1", "--metrics",
                     "127.0.0.1:0"}),
        options);
    const std::string said = "线路 " + host + "_502：无法连接 tcp://" + host + ":502：解析主机名 " + host +
                             " 超时（名称服务器在 3000 毫秒内无应答）；每 5 秒重试";
    EXPECT_TRUE(monitor.Read(30s, [&](const std::string& out) { return out.find(said) != npos; })) << monitor.Out();
    // unshare passes the stop on (--kill-child); the namespace ends with the monitor.
    EXPECT_TRUE(monitor.Stop(SIGTERM, 20s)) << monitor.Out();
}

// What is wrong from the start is exit 1, with both names where two lines
// are one port.
TEST(MonitorLog, WhatCanNeverWorkIsRefusedAtTheStart)
{
    TempFolder folder;
    const std::string link = folder.Path() + "/ttyCabinet";
    ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
    const int port = FreePort();
    const std::string p = std::to_string(port);
    const std::string metrics = "[metrics]\nlisten = 127.0.0.1:0\n";
    struct Case {
        std::string config;
        std::string said;
    } cases[] = {
        {"[line a]\nport = /dev/null\naddresses = 1\nbaud = 96000\n" + metrics,
         "[line a] baud 的值有误：应为模块的速率之一：4800、9600、14400、19200：96000"},
        {"[line a]\nport = " + link + "\naddresses = 1\n[line b]\nport = /dev/null\naddresses = 2\n" + metrics,
         "[line b] 的 port /dev/null 与 [line a] 的 port " + link + " 是同一个端口（/dev/null）"},
        {"[line a]\nport = tcp://127.0.0.1:" + p + "\naddresses = 1\n[line b]\nport = tcp://localhost:" + p +
             "\naddresses = 2\n" + metrics,
         "[line b] 的 port tcp://localhost:" + p + " 与 [line a] 的 port tcp://127.0.0.1:" + p +
             " 是同一个端口（tcp://127.0.0.1:" + p + "）"},
    };
    const std::string conf = folder.Path() + "/monitor.conf";
    for (const Case& c : cases) {
        std::ofstream(conf) << c.config;
        MonitorProcess monitor({"--config", conf});
        monitor.Child().Read(20s);
        EXPECT_EQ(ExitOf(monitor.Child()), 1) << c.config;
        EXPECT_NE(monitor.Output().find(c.said), npos) << monitor.Output();
    }
    // At a reload the same is refused, and the running lines go on.
    std::ofstream(conf) << "[line a]\nport = " << link << "\naddresses = 1\n" << metrics;
    MonitorProcess monitor({"--config", conf});
    ASSERT_GT(monitor.MetricsPort(), 0) << monitor.Output();
    std::ofstream(conf) << cases[1].config;
    monitor.Child().Signal(SIGHUP);
    EXPECT_TRUE(monitor.WaitFor("重新读取配置失败，继续使用原来的配置：" + cases[1].said)) << monitor.Output();
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

TEST(MonitorLog, AnUnwritableTextfileFolderIsExit1AtTheStartAndToldOnceLater)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    SimProcess sim({"--bus", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ASSERT_EQ(chmod(sim.Device().c_str(), 0666), 0);
    TempFolder folder;
    const std::string textfile = folder.Path() + "/textfile";
    ASSERT_EQ(mkdir(textfile.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
    const std::vector<std::string> args = {"--port", sim.Device(), "--addresses", "1", "--interval", "100",
                                           "--textfile", textfile};
    {
        MonitorProcess refused(args, kNobody);  // root's folder
        refused.Child().Read(20s);
        EXPECT_EQ(ExitOf(refused.Child()), 1);
        EXPECT_NE(refused.Output().find("无法写入 " + textfile + "/qz7731r.prom：没有读写权限"), npos)
            << refused.Output();
    }
    ASSERT_EQ(chown(textfile.c_str(), kNobody, kNobody), 0);
    MonitorProcess monitor(args, kNobody);
    ASSERT_TRUE(monitor.WaitFor("已打开")) << monitor.Output();
    ASSERT_EQ(chmod(textfile.c_str(), 0555), 0);
    EXPECT_TRUE(monitor.WaitFor("无法写入 " + textfile + "/qz7731r.prom：没有读写权限")) << monitor.Output();
    std::this_thread::sleep_for(2s);  // some twenty writes fail, unsaid
    ASSERT_EQ(chmod(textfile.c_str(), 0755), 0);
    EXPECT_TRUE(monitor.WaitFor("已恢复写入 " + textfile + "/qz7731r.prom")) << monitor.Output();
    EXPECT_EQ(Count(monitor.Output(), "无法写入"), 1u) << monitor.Output();
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0);
}

// A module never heard, one gone offline and back: once each, while the
// offline ones are retried.
TEST(MonitorLog, ModulesOfflineBackAndNeverHeardAreToldOnceEach)
{
    SimProcess sim({"--bus", "1"}, {}, 10s, ProcessGroup::Own);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1,9", "--interval", "50", "--timeout", "100",
                            "--offline-retry", "1", "--metrics", "127.0.0.1:0"});
    const std::string never = "线路 COM1：地址 9 的模块自启动以来从未应答（连续 3 次无正确应答），已离线：请检查模块的地址是否为 9，"
                              "速率 baud = 9600 是否与模块一致";
    ASSERT_TRUE(monitor.WaitFor(never)) << monitor.Output();  // address 1 has answered by then
    kill(sim.Pid(), SIGSTOP);
    const bool offline = monitor.WaitFor("线路 COM1：地址 1 的模块连续 3 次无正确应答，已离线；每 1 秒询问一次");
    kill(sim.Pid(), SIGCONT);
    ASSERT_TRUE(offline) << monitor.Output();
    EXPECT_TRUE(monitor.WaitFor("线路 COM1：地址 1 的模块恢复应答")) << monitor.Output();
    std::this_thread::sleep_for(2s);  // address 9 is asked twice more, unsaid
    for (const std::string& once : {never, std::string("地址 1 的模块连续"), std::string("地址 1 的模块恢复应答")})
        EXPECT_EQ(Count(monitor.Output(), once), 1u) << once << "\n" << monitor.Output();
}

// A network line that cannot connect is one line down with its cause, not
// each module's missed polls; its recovery is told, and the next outage.
TEST(MonitorLog, ANetworkLineThatCannotConnectIsToldOnceWithItsCause)
{
    const int port = FreePort();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    MonitorProcess monitor({"--port", "tcp://" + address, "--addresses", "4", "--interval", "50", "--timeout", "100",
                            "--metrics", "127.0.0.1:0"});
    const std::string down = "线路 127.0.0.1_" + std::to_string(port) + "：无法连接 tcp://" + address +
                             "：连接被拒绝（该端口没有程序监听）；每 5 秒重试";
    ASSERT_TRUE(monitor.WaitFor(down)) << monitor.Output();
    std::this_thread::sleep_for(6s);  // a retry passes, unsaid
    EXPECT_EQ(Count(monitor.Output(), down), 1u) << monitor.Output();
    {
        SimProcess sim({"--listen", address, "--framing", "mbap", "--bus", "4"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        EXPECT_TRUE(monitor.WaitFor("：已恢复：已打开 tcp://" + address)) << monitor.Output();
    }
    EXPECT_TRUE(WaitForCount(monitor, down, 2)) << monitor.Output();
    EXPECT_EQ(Count(monitor.Output(), "无法连接 tcp://" + address + "：无法连接"), 0u) << monitor.Output();
    EXPECT_EQ(Count(monitor.Output(), "次无正确应答"), 0u) << monitor.Output();
}

}  // namespace
}  // namespace qz::test
