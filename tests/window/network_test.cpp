// The window on a module behind a serial device server: ports/COM1 holds
// an address, and real servers on loopback stand behind it (ser2net in
// front of the simulator's pty, pymodbus as a Modbus TCP server and
// through its RTU framer).
#include "protocol/texts.h"
#include "tests/support/NetServers.h"
#include "tests/reliability/Reliability.h"
#include "tests/window/WindowHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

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
    QObject::connect(h.window.get(), &frmMain::EventHandled, h.window.get(), [&](int event, const QByteArray&) {
        if (event == qz::kReceiveEvent)
            ++replies;
    });
    h.Click(c.comDoOnce);
    if (!WaitFor([&] { return replies == 1; }))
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

}  // namespace
