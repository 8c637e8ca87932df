// The window on a module behind a serial device server: ports/COM1 holds
// an address, and real servers on loopback stand behind it (ser2net in
// front of the simulator's pty, pymodbus as a Modbus TCP server and
// through its RTU framer).
#include "protocol/texts.h"
#include "tests/monitor/Engines.h"
#include "tests/reliability/Reliability.h"
#include "tests/support/NetServers.h"
#include "tests/window/WindowHarness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qz::frmMain;
using qz::test::ModbusServerProcess;
using qz::test::Settle;
using qz::test::WaitFor;
using qz::test::WindowHarness;

const QString kPortClosed = QString::fromUtf8(qz::texts::kPortClosed);

// What the operator sees after one "单次".
struct Seen {
    QString echo, temperature, humidity, dump, lamp, counter;
    QStringList boxes;
    bool ready = false;

    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s)
{
    return out << "echo '" << s.echo.toStdString() << "' values " << s.temperature.toStdString() << "/"
               << s.humidity.toStdString() << " dump '" << s.dump.toStdString() << "' lamp "
               << s.lamp.toStdString() << " counter " << s.counter.toStdString() << " boxes "
               << s.boxes.join('|').toStdString() << " ready " << s.ready;
}

std::optional<Seen> OneQuery(WindowHarness& h)
{
    const auto& c = h.c();
    c.txtValue[0]->setText("-");
    c.txtValue[1]->setText("-");
    int replies = 0;
    const QMetaObject::Connection counting = QObject::connect(
        h.window.get(), &frmMain::EventHandled, h.window.get(), [&](int event, const QByteArray&) {
            if (event == qz::kReceiveEvent)
                ++replies;
        });
    h.Click(c.comDoOnce);
    // A line that closes meanwhile (a server that drops the connection) brings no reply.
    WaitFor([&] { return replies == 1 || !h.comm->PortOpen(); });
    QObject::disconnect(counting);
    if (replies != 1)
        return std::nullopt;
    return Seen{c.txtCommand->text(), c.txtValue[0]->text(), c.txtValue[1]->text(), c.txtState->toPlainText(),
                h.FrontLamp(), c.lblErrCounter->text(), h.boxes.Texts(), h.window->CommReady()};
}

enum class Behind { Pty, Ser2net, PymodbusRtu, PymodbusMbap };

TEST(WindowOnNetwork, AQueryShowsWhatItShowsOverAPty)
{
    std::optional<Seen> overPty;
    for (Behind behind : {Behind::Pty, Behind::Ser2net, Behind::PymodbusRtu, Behind::PymodbusMbap}) {
        SCOPED_TRACE("line " + std::to_string(int(behind)));
        WindowHarness h;
        std::unique_ptr<qz::test::SimProcess> sim;
        std::unique_ptr<qz::test::ServerProcess> server;
        QString scheme = "rtu+tcp";
        switch (behind) {
        case Behind::Pty:
            ASSERT_TRUE(h.OpenOnModule()) << h.Error();
            break;
        case Behind::Ser2net:
            sim = std::make_unique<qz::test::SimProcess>();
            ASSERT_TRUE(sim->Running()) << sim->Error();
            server = std::make_unique<qz::test::Ser2netProcess>(sim->Device());
            break;
        case Behind::PymodbusRtu:
            server = std::make_unique<ModbusServerProcess>(ModbusServerProcess::Framing::Rtu);
            break;
        case Behind::PymodbusMbap:
            server = std::make_unique<ModbusServerProcess>(ModbusServerProcess::Framing::Mbap);
            scheme = "tcp";
            break;
        }
        if (server) {
            ASSERT_TRUE(server->Running()) << server->Error();
            h.WriteNetworkEntry(1, QString("%1://127.0.0.1:%2\n").arg(scheme).arg(server->Port()).toUtf8());
            h.OpenOnCom1Entry();
            EXPECT_TRUE(h.comm->OnNetwork());
        }
        ASSERT_TRUE(h.comm->PortOpen());
        EXPECT_TRUE(h.window->CommReady());
        const auto seen = OneQuery(h);
        ASSERT_TRUE(seen) << "no reply";
        EXPECT_EQ(seen->temperature, "25.00");
        EXPECT_EQ(seen->lamp, "imgConnected");
        if (!overPty)
            overPty = seen;
        else
            EXPECT_EQ(*seen, *overPty);
    }
}

// The monitor owns the pty and polls it as fast as it goes; the window reaches
// the module through the monitor's gateway, and the bus never carries two frames at once.
TEST(WindowOnNetwork, ThroughTheMonitorsGatewayWhileItPolls)
{
    qz::test::TempFolder folder;
    const std::string log = folder.Path() + "/sim.log";
    qz::test::SimProcess sim({"--collide", "--log", log});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    qz::test::MonitorProcess monitor({"--port", sim.Link(), "--addresses", "1", "--interval", "0", "--metrics",
                                      "127.0.0.1:0", "--gateway", "127.0.0.1:0"});
    ASSERT_TRUE(monitor.WaitFor(" 提供 Modbus TCP 网关") && monitor.WaitFor("已打开")) << monitor.Output();
    const std::string& out = monitor.Output();
    const auto end = out.find(" 提供 Modbus TCP 网关");
    const std::string gateway = out.substr(out.rfind("tcp://", end), end - out.rfind("tcp://", end));
    WindowHarness h;
    h.WriteNetworkEntry(1, QByteArray::fromStdString(gateway + "\n"));
    h.OpenOnCom1Entry();
    ASSERT_TRUE(h.comm->PortOpen());
    for (int i = 0; i < 5; ++i) {
        const auto seen = OneQuery(h);
        ASSERT_TRUE(seen) << "no reply to query " << i;
        EXPECT_EQ(seen->temperature, "25.00");
        EXPECT_EQ(seen->humidity, "60.00");
        EXPECT_EQ(seen->lamp, "imgConnected");
    }
    h.comm->setPortOpen(false);
    monitor.Child().Signal(SIGTERM);
    monitor.Child().Wait(std::chrono::seconds(20));
    EXPECT_EQ(sim.Stop(), 0);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(" collision"), std::string::npos);
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 5);
}

TEST(WindowOnNetwork, ARefusingServerIsAPortThatDidNotOpen)
{
    WindowHarness h;
    const int port = qz::test::FreeTcpPort();
    ASSERT_GT(port, 0);
    h.WriteNetworkEntry(1, QString("tcp://127.0.0.1:%1\n").arg(port).toUtf8());
    frmMain& w = h.OpenOnCom1Entry();
    w.show();
    ASSERT_TRUE(WaitFor([&] { return !h.comm->PortOpen(); }));
    h.Click(h.c().comDoOnce);
    EXPECT_EQ(h.boxes.Texts(), QStringList{kPortClosed});
    EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    EXPECT_FALSE(w.CommReady());
    // Polling sends nothing more until a port is chosen again.
    h.c().txtTimerSet->setText("50");
    h.c().cmdOneM->click();
    Settle(200);
    EXPECT_EQ(h.boxes.shown.size(), 1u);
}

TEST(WindowOnNetwork, ADroppedConnectionIsAnUnpluggedAdapter)
{
    WindowHarness h;
    auto server = std::make_unique<ModbusServerProcess>(ModbusServerProcess::Framing::Mbap);
    ASSERT_TRUE(server->Running()) << server->Error();
    h.WriteNetworkEntry(1, QString("tcp://127.0.0.1:%1\n").arg(server->Port()).toUtf8());
    frmMain& w = h.OpenOnCom1Entry();
    qz::test::EventWatch watch(w);
    h.boxes.whileOpen = [] { Settle(120); };  // ticks go on under a modal box
    h.c().txtTimerSet->setText("50");
    h.c().cmdOneM->click();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long long before = watch.defaultReplies;
        ASSERT_TRUE(WaitFor([&] { return watch.defaultReplies > before + 2; })) << "polling did not go on";
        const std::size_t boxesBefore = h.boxes.shown.size();

        server->Stop();
        ASSERT_TRUE(WaitFor([&] { return !h.comm->PortOpen(); })) << "the loss went unnoticed";
        ASSERT_TRUE(WaitFor([&] { return !w.CommReady(); })) << "no query found the port closed";
        Settle(150);
        ASSERT_EQ(h.boxes.shown.size(), boxesBefore + 1);
        EXPECT_EQ(h.boxes.shown.back().text, kPortClosed);
        EXPECT_EQ(h.FrontLamp(), "imgNotConnected");

        // The server is back (on a port of its own): choosing COM1 goes on.
        server = std::make_unique<ModbusServerProcess>(ModbusServerProcess::Framing::Mbap);
        ASSERT_TRUE(server->Running()) << server->Error();
        h.WriteNetworkEntry(1, QString("tcp://127.0.0.1:%1\n").arg(server->Port()).toUtf8());
        WindowHarness::Choose(h.c().Combo1, 0);
        ASSERT_TRUE(h.comm->PortOpen());
        ASSERT_TRUE(w.CommReady());
    }
    EXPECT_EQ(h.boxes.maxOpen, 1);
    EXPECT_TRUE(w.Timer2()->isActive());
}

// What the line told of a port (a refused connect, a server in the other
// framing) is in its tool tip, under what the entry holds, once the list
// opens again; the window's boxes and texts stay as they are.
TEST(WindowOnNetwork, ThePortListsToolTipTellsWhatTheLineLastSaid)
{
    const int freePort = qz::test::FreeTcpPort();
    ASSERT_GT(freePort, 0);
    ModbusServerProcess mbap(ModbusServerProcess::Framing::Mbap, ModbusServerProcess::kAnyUnit);
    ASSERT_TRUE(mbap.Running()) << mbap.Error();
    const struct {
        QString entry;
        std::string told;
    } cases[] = {
        {QString("tcp://127.0.0.1:%1").arg(freePort),
         "无法连接 tcp://127.0.0.1:" + std::to_string(freePort) + "：连接被拒绝（该端口没有程序监听）"},
        {QString("rtu+tcp://127.0.0.1:%1").arg(mbap.Port()),
         "服务器按 Modbus TCP 应答，请使用 tcp://127.0.0.1:" + std::to_string(mbap.Port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.toStdString());
        WindowHarness h;
        h.WriteNetworkEntry(1, c.entry.toUtf8() + "\n");
        frmMain& w = h.OpenOnCom1Entry();
        w.show();
        const QString before = h.portMap->Describe(1);
        WaitFor([&] { return h.comm->Network().Connected() || !h.comm->PortOpen(); });
        if (h.comm->Network().Connected())
            OneQuery(h);
        const auto tip = [&] {
            h.c().Combo1->showPopup();  // the list opening brings the tips up to date
            h.c().Combo1->hidePopup();
            return h.c().Combo1->itemData(0, Qt::ToolTipRole).toString();
        };
        ASSERT_TRUE(WaitFor([&] { return tip() != before; })) << tip().toStdString();
        EXPECT_EQ(tip().toStdString(), (before + QString::fromUtf8("\n最近一次：")).toStdString() + c.told);
        EXPECT_EQ(h.c().Combo1->itemData(1, Qt::ToolTipRole).toString(), h.portMap->Describe(2));
    }
}

TEST(WindowOnNetwork, ThePortListSaysWhatEachEntryHolds)
{
    WindowHarness h;
    h.WriteNetworkEntry(1, "tcp://192.0.2.7:502\n");
    h.WriteNetworkEntry(2, "rtu+tcp://[::1]:4001\n");
    h.WriteNetworkEntry(3, "192.0.2.7:502\n");
    h.WriteCommSet("3,9600\r\n");
    frmMain& w = h.Open();
    const auto tip = [&](int index) { return h.c().Combo1->itemData(index, Qt::ToolTipRole).toString(); };
    EXPECT_TRUE(tip(0).startsWith(QString::fromUtf8("COM1 → tcp://192.0.2.7:502\n"))) << tip(0).toStdString();
    EXPECT_TRUE(tip(1).startsWith(QString::fromUtf8("COM2 → rtu+tcp://[::1]:4001\n"))) << tip(1).toStdString();
    EXPECT_TRUE(tip(2).startsWith(QString::fromUtf8("COM3：网络地址无效：“192.0.2.7:502”")))
        << tip(2).toStdString();
    EXPECT_TRUE(tip(2).contains("rtu+tcp://")) << tip(2).toStdString();
    EXPECT_TRUE(tip(2).contains(h.portMap->EntryPath(3))) << tip(2).toStdString();

    // The saved port's entry is no address: it does not open, as a missing
    // device does not, and the start-up says so once the window stands.
    EXPECT_FALSE(h.comm->PortOpen());
    w.show();
    ASSERT_TRUE(WaitFor([&] { return !h.boxes.shown.empty(); }));
    EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8("请检查串口端口,串口端口3无法打开!")});
}

TEST(WindowOnNetwork, SavingOnANetworkPortKeepsTheRateAndOpensTheLine)
{
    WindowHarness h;
    ModbusServerProcess server(ModbusServerProcess::Framing::Mbap);
    ASSERT_TRUE(server.Running()) << server.Error();
    h.WriteNetworkEntry(2, QString("tcp://127.0.0.1:%1\n").arg(server.Port()).toUtf8());
    frmMain& w = h.Open();
    WindowHarness::Choose(h.c().Combo1, 1);
    WindowHarness::Choose(h.c().Combo2, 3);  // 19200: taken, without effect on the line
    h.Click(h.c().cmdCom);
    EXPECT_EQ(h.ReadCommSet(), "2,19200\r\n");
    EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8("串口设置保存成功")});
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_EQ(h.comm->Settings(), "19200,N,8,1");
    EXPECT_TRUE(w.CommReady());
    h.boxes.shown.clear();
    const auto seen = OneQuery(h);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->humidity, "60.00");
    EXPECT_TRUE(seen->boxes.isEmpty());
}

// The simulator itself behind the network (--listen), against the same
// simulator on a pty: the module's own commands (FA 25, the address
// change) and a reply that comes byte by byte.
struct SimLine {
    const char* name;
    const char* scheme;
    std::vector<std::string> ptyArgs;
    std::vector<std::string> networkArgs;  // the network's own faults
};

class SimBehindTheNetwork : public ::testing::TestWithParam<SimLine> {};

// What the operator sees after read-address, change-address to 2 and one
// query at the new address, each click after the line has gone quiet.
struct AddressRun {
    QString learned, dumpOfRead, moved, valuesAtNewAddress, dumpOfQuery;
    long long receives = 0;
    QStringList boxes;
    bool operator==(const AddressRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AddressRun& r)
{
    return out << "learned " << r.learned.toStdString() << " dump '" << r.dumpOfRead.toStdString() << "' moved "
               << r.moved.toStdString() << " values " << r.valuesAtNewAddress.toStdString() << " dump '"
               << r.dumpOfQuery.toStdString() << "' receives " << r.receives << " boxes "
               << r.boxes.join('|').toStdString();
}

std::optional<AddressRun> RunAddressCommands(WindowHarness& h)
{
    const auto& c = h.c();
    qz::test::EventWatch watch(*h.window);
    AddressRun run;
    h.Click(c.cmdReadAdd);
    if (!WaitFor([&] { return watch.receives == 1; }))
        return std::nullopt;
    // The address reply's threshold is 6 of its 8 bytes: its tail may
    // still be coming, as on a slow tty.
    Settle(100);
    run.learned = c.txtSetID[0]->text();
    run.dumpOfRead = c.txtState->toPlainText();
    c.txtSetID[1]->setText("2");
    h.Click(c.cmdChangeID);
    if (!WaitFor([&] { return watch.receives == 2; }))
        return std::nullopt;
    run.moved = c.txtStationID->text();
    Settle(100);
    h.Click(c.comDoOnce);
    if (!WaitFor([&] { return watch.receives == 3; }))
        return std::nullopt;
    run.valuesAtNewAddress = c.txtValue[0]->text() + "/" + c.txtValue[1]->text();
    run.dumpOfQuery = c.txtState->toPlainText();
    qz::test::Settle(100);  // one event a reply, however it came
    run.receives = watch.receives;
    run.boxes = h.boxes.Texts();
    return run;
}

TEST_P(SimBehindTheNetwork, TheModulesOwnCommandsGoAsOnAPty)
{
    const SimLine& line = GetParam();
    std::optional<AddressRun> overPty;
    for (bool network : {false, true}) {
        SCOPED_TRACE(network ? "network" : "pty");
        WindowHarness h;
        std::vector<std::string> args = {"--address", "7"};
        std::unique_ptr<qz::test::SimProcess> server;
        if (!network) {
            args.insert(args.end(), line.ptyArgs.begin(), line.ptyArgs.end());
            ASSERT_TRUE(h.OpenOnModule(args)) << h.Error();
        } else {
            args.insert(args.end(), {"--listen", "127.0.0.1:0", "--framing", line.scheme == QString("tcp") ? "mbap"
                                                                                                          : "rtu"});
            args.insert(args.end(), line.networkArgs.begin(), line.networkArgs.end());
            server = std::make_unique<qz::test::SimProcess>(args);
            ASSERT_TRUE(server->Running()) << server->Error();
            h.WriteNetworkEntry(1, QString("%1://%2\n").arg(line.scheme, QString::fromStdString(server->Device()))
                                       .toUtf8());
            h.OpenOnCom1Entry();
            ASSERT_TRUE(h.comm->OnNetwork());
        }
        auto run = RunAddressCommands(h);
        ASSERT_TRUE(run) << "a command got no reply";
        // The receive event comes at 6 of the address reply's 8 bytes and
        // shows what has come by then: where the line gives a byte at a time
        // the last two may or may not be there yet, on either line.
        const QString fullRead = " 07 25 02 00 00 01 8C 13";
        const bool byteAtATime = !line.ptyArgs.empty();
        if (byteAtATime) {
            EXPECT_TRUE(run->dumpOfRead.size() >= 6 * 3 && fullRead.startsWith(run->dumpOfRead))
                << run->dumpOfRead.toStdString();
            run->dumpOfRead.clear();
        } else {
            EXPECT_EQ(run->dumpOfRead, fullRead);
        }
        EXPECT_EQ(run->learned, "7");
        EXPECT_EQ(run->moved, "2");
        EXPECT_EQ(run->valuesAtNewAddress, "25.00/60.00");
        if (!overPty)
            overPty = run;
        else
            EXPECT_EQ(*run, *overPty);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SimBehindTheNetwork,
    ::testing::Values(SimLine{"RtuOverTcp", "rtu+tcp", {}, {}}, SimLine{"ModbusTcp", "tcp", {}, {}},
                      // Every reply in one-byte TCP segments: through a
                      // transparent server as a tty that gives one byte at
                      // a time; over Modbus TCP each reply is handed over
                      // whole, as an instant tty gives it.
                      SimLine{"RtuOverTcpByteByByte", "rtu+tcp", {"--split", "1"}, {"--segments", "1"}},
                      SimLine{"ModbusTcpByteByByte", "tcp", {}, {"--segments", "1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A converter that serves one client: while another holds it, the window's
// connection is dropped at once or refused, and that is a port that did
// not open.
TEST(WindowOnNetwork, AServerBusyWithAnotherClientIsAPortThatDidNotOpen)
{
    for (const char* overLimit : {"drop", "refuse"}) {
        SCOPED_TRACE(overLimit);
        qz::test::SimProcess sim({"--listen", "127.0.0.1:0", "--connections", "1", "--over-limit", overLimit});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        const std::string address = sim.Device();
        const int port = std::stoi(address.substr(address.rfind(':') + 1));
        // The other client: the first, connected and kept (the simulator
        // listens by the time it prints its address).
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
            << address << ": " << std::strerror(errno);
        // Queued first, it is the one the simulator serves, whenever it accepts.

        WindowHarness h;
        h.WriteNetworkEntry(1, QString("rtu+tcp://%1\n").arg(QString::fromStdString(address)).toUtf8());
        frmMain& w = h.OpenOnCom1Entry();
        ASSERT_TRUE(WaitFor([&] { return !h.comm->PortOpen(); })) << "the busy server's line stayed open";
        h.Click(h.c().comDoOnce);
        EXPECT_EQ(h.boxes.Texts(), QStringList{kPortClosed});
        EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
        EXPECT_FALSE(w.CommReady());

        // Once the other client has gone, choosing the port again works.
        ::close(other);
        h.boxes.shown.clear();
        const auto seen = [&]() -> std::optional<Seen> {
            // A generous bound: on a loaded machine the simulator may take
            // seconds to see the other client go.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                WindowHarness::Choose(h.c().Combo1, 0);
                if (WaitFor([&] { return h.comm->Network().Connected() || !h.comm->PortOpen(); }) &&
                    h.comm->Network().Connected()) {
                    if (auto one = OneQuery(h))
                        return one;
                }
                // The simulator has not seen the other client go yet: it
                // refused, or took the connection and dropped it.
                h.boxes.shown.clear();
                Settle(20);
            }
            return std::nullopt;
        }();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->temperature, "25.00");
        EXPECT_TRUE(seen->boxes.isEmpty());
    }
}

}  // namespace
