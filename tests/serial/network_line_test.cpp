// A module behind a serial device server: the port map's view of an
// entry, and the network control against real servers on loopback (ser2net
// in front of the simulator's pty, pymodbus as a Modbus TCP server and
// through its RTU framer, the simulator listening itself) and a scripted
// peer for a late reply. The framings themselves are the line layer's
// (tests/line/net_link_test.cpp).
#include "protocol/frames.h"
#include "serial/NetworkControl.h"
#include "serial/PortControl.h"
#include "serial/PortMap.h"
#include "tests/support/NetServers.h"
#include "tests/support/PtyPair.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/SilentNameServer.h"
#include "tests/support/SimProcess.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using NetFraming = qz::line::LineAddress::Kind;
using qz::NetworkControl;
using qz::test::WaitFor;

// The window's default query (address 1, function 3, registers 0 and 1) and
// the simulator's reply to it over a pty.
const QByteArray kQuery = QByteArray::fromHex("010300000002C40B");
const QByteArray kReply = QByteArray::fromHex("01030409C41770B646");

std::string Hex(const QByteArray& bytes) { return bytes.toHex(' ').toUpper().toStdString(); }

std::vector<std::uint8_t> Bytes(const QByteArray& hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    return {bytes.begin(), bytes.end()};
}

// ------------------------------------------------------------ port map

class NetworkEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir().mkpath(dir_.filePath("ports")));
    }
    void Write(int port, const QByteArray& text)
    {
        QFile file(dir_.filePath(QString("ports/COM%1").arg(port)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }
    qz::PortMap Map() const { return qz::PortMap(dir_.path(), [] { return QStringList{"/dev/ttyUSB0"}; }); }

    QTemporaryDir dir_;
};

TEST_F(NetworkEntries, AnAddressFileNamesALineAndNoDevice)
{
    Write(1, "tcp://192.168.1.20:502\n");
    Write(2, "rtu+tcp://[fe80::1]:4001");
    const qz::PortMap map = Map();
    EXPECT_FALSE(map.DevicePath(1));
    const auto entry = map.NetworkEntryOf(1);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->address);
    EXPECT_EQ(entry->address->kind, NetFraming::ModbusTcp);
    EXPECT_EQ(entry->address->host, "192.168.1.20");
    // The network entries take their numbers; the device fills the next.
    EXPECT_EQ(map.DevicePath(3), QString("/dev/ttyUSB0"));
    EXPECT_FALSE(map.NetworkEntryOf(3));

    const QString tip1 = map.Describe(1);
    EXPECT_TRUE(tip1.startsWith("COM1 → tcp://192.168.1.20:502\n")) << tip1.toStdString();
    EXPECT_TRUE(tip1.contains("Modbus TCP")) << tip1.toStdString();
    EXPECT_TRUE(tip1.endsWith(map.EntryPath(1))) << tip1.toStdString();
    const QString tip2 = map.Describe(2);
    EXPECT_TRUE(tip2.startsWith("COM2 → rtu+tcp://[fe80::1]:4001\n")) << tip2.toStdString();
}

TEST_F(NetworkEntries, ABadFileIsShownAsItIsAndOpensNothing)
{
    const struct {
        QByteArray content;
        QString shown;
        QString problem;
    } cases[] = {
        {"tcp//192.168.1.20:502\n", "tcp//192.168.1.20:502", "rtu+tcp://"},
        {"rtu+tcp://plc:\n", "rtu+tcp://plc:", "端口"},
        {"/dev/ttyUSB0\n", "/dev/ttyUSB0", "rtu+tcp://"},
        {"", "", "rtu+tcp://"},
        {"tcp://a:1\ntcp://b:2\n", "tcp://a:1\ntcp://b:2", "一行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.toStdString());
        Write(4, c.content);
        const qz::PortMap map = Map();
        const auto entry = map.NetworkEntryOf(4);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->address);
        EXPECT_FALSE(map.DevicePath(4));
        const QString tip = map.Describe(4);
        EXPECT_TRUE(tip.startsWith(QString("COM4：网络地址无效：“%1”").arg(c.shown))) << tip.toStdString();
        EXPECT_TRUE(tip.contains(c.problem)) << tip.toStdString();

        // Neither control opens it.
        qz::PortControl comm(Map());
        ASSERT_TRUE(comm.setCommPort(4));
        EXPECT_FALSE(comm.setPortOpen(true));
        EXPECT_FALSE(comm.PortOpen());
    }
}

// ------------------------------------------------------------ the control

// Every OnComm with its CommEvent, and whether one came inside a call the
// test made.
class Events : public QObject {
public:
    explicit Events(qz::SerialControl& comm) : comm_(comm)
    {
        connect(&comm, &qz::SerialControl::OnComm, this, [this] {
            list.push_back(comm_.CommEvent());
            if (insideCall)
                ++deliveredInsideCall;
        });
    }
    std::vector<int> list;
    bool insideCall = false;
    int deliveredInsideCall = 0;

private:
    qz::SerialControl& comm_;
};

std::optional<qz::line::LineAddress> Address(NetFraming kind, int port, std::string host = "127.0.0.1")
{
    qz::line::LineAddress address;
    address.kind = kind;
    address.host = std::move(host);
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

// The window's steps for a query: open, prepare, threshold, write; then
// the reply as the reply handling takes it.
QByteArray Query(qz::SerialControl& comm, Events& events, const QByteArray& frame = kQuery,
                 int replyLength = 9)
{
    events.list.clear();
    events.insideCall = true;
    comm.setInBufferCount(0);
    comm.setRThreshold(0);
    comm.setRThreshold(replyLength);
    const bool sent = comm.Output(frame);
    events.insideCall = false;
    if (!sent || !WaitFor([&] { return !events.list.empty(); }))
        return "<no reply>";
    if (events.list.front() != qz::kEvReceive)
        return "<event " + QByteArray::number(events.list.front()) + ">";
    return comm.Input();
}

struct ServerCase {
    const char* name;
    NetFraming framing;
    enum Server { Ser2netBeforeSim, PymodbusMbap, PymodbusRtu } server;
    const char* host = "127.0.0.1";
};

class RealServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(RealServer, AQueryGetsTheReplyAModuleGivesOnATty)
{
    const ServerCase& c = GetParam();
    std::unique_ptr<qz::test::SimProcess> sim;
    std::unique_ptr<qz::test::Ser2netProcess> ser2net;
    std::unique_ptr<qz::test::ModbusServerProcess> pymodbus;
    int port = 0;
    if (c.server == ServerCase::Ser2netBeforeSim) {
        sim = std::make_unique<qz::test::SimProcess>();
        ASSERT_TRUE(sim->Running()) << sim->Error();
        ser2net = std::make_unique<qz::test::Ser2netProcess>(sim->Device(), c.host);
        ASSERT_TRUE(ser2net->Running()) << ser2net->Error();
        port = ser2net->Port();
    } else {
        using Framing = qz::test::ModbusServerProcess::Framing;
        pymodbus = std::make_unique<qz::test::ModbusServerProcess>(
            c.server == ServerCase::PymodbusRtu ? Framing::Rtu : Framing::Mbap, 1, c.host);
        ASSERT_TRUE(pymodbus->Running()) << pymodbus->Error();
        port = pymodbus->Port();
    }

    NetworkControl comm([&](int) { return Address(c.framing, port, c.host); });
    Events events(comm);
    ASSERT_TRUE(comm.setCommPort(1));
    ASSERT_TRUE(comm.setSettings("19200,N,8,1"));  // taken, without effect
    ASSERT_TRUE(comm.setPortOpen(true));
    EXPECT_TRUE(comm.PortOpen());
    // Written while the connection is being made: sent once it stands.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(Hex(Query(comm, events)), Hex(kReply));
        EXPECT_EQ(events.list, std::vector<int>{qz::kEvReceive});
        EXPECT_EQ(events.deliveredInsideCall, 0);
    }
    EXPECT_TRUE(comm.Connected());
    EXPECT_EQ(comm.Settings(), "19200,N,8,1");
    comm.setPortOpen(false);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_TRUE(comm.OpenAddress().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RealServer,
    ::testing::Values(ServerCase{"RtuThroughSer2net", NetFraming::RtuOverTcp, ServerCase::Ser2netBeforeSim},
                      ServerCase{"RtuThroughPymodbus", NetFraming::RtuOverTcp, ServerCase::PymodbusRtu},
                      ServerCase{"ModbusTcpPymodbus", NetFraming::ModbusTcp, ServerCase::PymodbusMbap},
                      ServerCase{"RtuThroughSer2netOnIpv6", NetFraming::RtuOverTcp, ServerCase::Ser2netBeforeSim,
                                 "::1"},
                      ServerCase{"ModbusTcpPymodbusOnIpv6", NetFraming::ModbusTcp, ServerCase::PymodbusMbap,
                                 "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkControl, ARefusingServerClosesTheLine)
{
    const int freePort = qz::test::FreeTcpPort();
    ASSERT_GT(freePort, 0);
    const std::vector<std::optional<qz::line::LineAddress>> servers = {
        // (A name that does not resolve takes the same path, through Qt's
        // HostNotFoundError; it is not tried here, as the lookup would ask
        // the machine's name server.)
        Address(NetFraming::ModbusTcp, freePort), Address(NetFraming::RtuOverTcp, freePort, "::1")};
    for (const auto& server : servers) {
        SCOPED_TRACE(server->host);
        NetworkControl comm([&](int) { return server; });
        Events events(comm);
        events.insideCall = true;
        const bool accepted = comm.setPortOpen(true);
        events.insideCall = false;
        ASSERT_TRUE(WaitFor([&] { return !comm.PortOpen(); })) << "still open";
        std::printf("%s: %s\n", server->host.c_str(), accepted ? "closed after the open" : "the open failed");
        // Either the open failed at once, or the loss is told once.
        if (accepted) {
            ASSERT_TRUE(WaitFor([&] { return !events.list.empty(); }));
            EXPECT_EQ(events.list, std::vector<int>{qz::kEventDeviceLost});
        } else {
            qz::test::Settle(50);
            EXPECT_TRUE(events.list.empty());
        }
        EXPECT_EQ(events.deliveredInsideCall, 0);
        EXPECT_FALSE(comm.Output(kQuery));
    }
}

// A listener whose queue is full: the kernel drops further SYNs, so a
// connection stays half made, as to a server that does not answer.
class UnansweringServer {
public:
    UnansweringServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
            fillers_.push_back(filler);
        }
    }
    ~UnansweringServer()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    int Port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(NetworkControl, AConnectionNotMadeInTimeIsGivenUpWithoutHoldingTheLoop)
{
    UnansweringServer server;
    ASSERT_GT(server.Port(), 0);
    NetworkControl comm([&](int) { return Address(NetFraming::RtuOverTcp, server.Port()); });
    comm.setConnectTimeout(1500);
    Events events(comm);
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] { ++ticks; });
    tick.start(100);
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_TRUE(comm.Output(kQuery));  // kept until the connection stands
    ASSERT_TRUE(WaitFor([&] { return !events.list.empty(); }, 10000));
    EXPECT_EQ(events.list, std::vector<int>{qz::kEventDeviceLost});
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_FALSE(comm.Connected());
    // The event loop went on while the connection was being made.
    EXPECT_GE(ticks, 5);
}

TEST(NetworkControl, ADroppedConnectionIsALostLineAndOpensAgainLater)
{
    using Framing = qz::test::ModbusServerProcess::Framing;
    auto server = std::make_unique<qz::test::ModbusServerProcess>(Framing::Mbap);
    ASSERT_TRUE(server->Running()) << server->Error();
    int port = server->Port();
    NetworkControl comm([&](int) { return Address(NetFraming::ModbusTcp, port); });
    Events events(comm);
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_EQ(Hex(Query(comm, events)), Hex(kReply));

    events.list.clear();
    server->Stop();  // the server goes away under an idle connection
    ASSERT_TRUE(WaitFor([&] { return !events.list.empty(); })) << "the loss went unnoticed";
    EXPECT_EQ(events.list, std::vector<int>{qz::kEventDeviceLost});
    EXPECT_FALSE(comm.PortOpen());
    qz::test::Settle(100);
    EXPECT_EQ(events.list.size(), 1u) << "told more than once";

    server = std::make_unique<qz::test::ModbusServerProcess>(Framing::Mbap);
    ASSERT_TRUE(server->Running()) << server->Error();
    port = server->Port();
    ASSERT_TRUE(comm.setPortOpen(true));
    EXPECT_EQ(Hex(Query(comm, events)), Hex(kReply));
}

TEST(NetworkControl, TheThresholdCountsRtuFormBytesAndStaleRepliesNeverReachIt)
{
    using Framing = qz::test::ModbusServerProcess::Framing;
    qz::test::ModbusServerProcess server(Framing::Mbap);
    ASSERT_TRUE(server.Running()) << server.Error();
    NetworkControl comm([&](int) { return Address(NetFraming::ModbusTcp, server.Port()); });
    Events events(comm);
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_TRUE(WaitFor([&] { return comm.Connected(); }));

    // Two requests back to back: the first one's reply is stale by the time
    // it comes, only the second's is handed over.
    ASSERT_TRUE(comm.setRThreshold(1));
    ASSERT_TRUE(comm.Output(QByteArray::fromHex("010300000001840A")));
    ASSERT_TRUE(comm.Output(kQuery));
    ASSERT_TRUE(WaitFor([&] { return !events.list.empty(); }));
    qz::test::Settle(200);
    EXPECT_EQ(events.list, std::vector<int>{qz::kEvReceive});
    EXPECT_EQ(Hex(comm.Input()), Hex(kReply));

    // A frame whose checksum is wrong is not sent.
    EXPECT_FALSE(comm.Output(QByteArray::fromHex("010300000002C40C")));
}

// A name is looked up off the event loop's thread (here one that /etc/hosts
// answers, so the lookup stays on the machine).
TEST(NetworkControl, AHostNameIsLookedUpOffTheLoop)
{
    using Framing = qz::test::ModbusServerProcess::Framing;
    qz::test::ModbusServerProcess server(Framing::Mbap);
    ASSERT_TRUE(server.Running()) << server.Error();
    NetworkControl comm([&](int) { return Address(NetFraming::ModbusTcp, server.Port(), "localhost"); });
    Events events(comm);
    ASSERT_TRUE(comm.setPortOpen(true));
    EXPECT_EQ(Hex(Query(comm, events)), Hex(kReply));
    EXPECT_TRUE(comm.Connected());
    EXPECT_EQ(comm.OpenAddress().toStdString(), "tcp://localhost:" + std::to_string(server.Port()));
}

// A name server that never answers: the lookup waits on its own thread, the
// event loop goes on, and at the connect time-out the line is lost, with
// the cause in the port's note. Run in namespaces of its own (a child of
// this test program), so that no query leaves the machine.
TEST(NetworkControl, ANameServerThatNeverAnswersDoesNotHoldTheLoop)
{
    if (!qz::test::SilentNameServerAvailable())
        GTEST_SKIP() << "needs root and network, mount and pid namespaces (unshare -n -m -p)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    qz::test::ChildOptions options;
    options.err = qz::test::ChildOptions::Stream::ToStdout;
    options.env = {"QZ_UNDER_SILENT_NAME_SERVER=1"};
    qz::test::ChildProcess child(
        qz::test::UnderSilentNameServer(
            dir.filePath("resolv.conf").toStdString(),
            {self, "--gtest_also_run_disabled_tests", "--gtest_filter=NetworkControl.DISABLED_UnderASilentNameServer"}),
        options);
    child.Read(std::chrono::seconds(60));
    const auto status = child.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(qz::test::ChildProcess::ExitCode(*status), 0) << child.Out();
    EXPECT_NE(child.Out().find("[  PASSED  ] 1 test"), std::string::npos) << child.Out();
}

// The part of the test above that runs under the silent name server.
TEST(NetworkControl, DISABLED_UnderASilentNameServer)
{
    if (!qgetenv("QZ_UNDER_SILENT_NAME_SERVER").size())
        GTEST_SKIP() << "only under the silent name server: the lookup would leave the machine";
    NetworkControl comm([&](int) { return Address(NetFraming::ModbusTcp, 502, "plc.qz7731r.test"); });
    comm.setConnectTimeout(1000);
    Events events(comm);
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] { ++ticks; });
    tick.start(100);
    ASSERT_TRUE(comm.setPortOpen(true));  // the lookup goes on meanwhile
    ASSERT_TRUE(comm.Output(kQuery));     // kept until the connection stands
    ASSERT_TRUE(WaitFor([&] { return !events.list.empty(); }, 20000));
    EXPECT_EQ(events.list, std::vector<int>{qz::kEventDeviceLost});
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_GE(ticks, 5) << "the event loop stood still during the lookup";
    EXPECT_EQ(comm.LineNote(1).toStdString(), "无法连接 tcp://plc.qz7731r.test:502：解析主机名 plc.qz7731r.test 超时"
                                              "（名称服务器在 1000 毫秒内无应答）");
}

// A server in the other framing: what came is shown as it came, and the
// port's note names the address to use instead. (A Modbus TCP server
// answers whatever unit our RTU frame's bytes make; an RTU server that
// answers an MBAP frame is played by a script.)
TEST(NetworkControl, AServerInTheOtherFramingIsShownAsItAnsweredAndNamed)
{
    const auto ask = [](NetworkControl& comm) {
        Events events(comm);
        EXPECT_TRUE(comm.setPortOpen(true));
        EXPECT_TRUE(WaitFor([&] { return comm.Connected(); }));
        comm.setRThreshold(1);
        EXPECT_TRUE(comm.Output(kQuery));
        EXPECT_TRUE(WaitFor([&] { return !comm.LineNote(1).isEmpty(); })) << "the framing went untold";
        qz::test::Settle(100);
        EXPECT_TRUE(comm.LineNote(2).isEmpty()) << "told of another port";
        EXPECT_TRUE(comm.PortOpen());
        return comm.Input();
    };
    {
        SCOPED_TRACE("tcp:// on an RTU server");
        qz::test::ScriptedPeer peer([](int fd) {
            qz::test::ScriptedPeer::Take(fd, 12);
            qz::test::ScriptedPeer::Send(fd, Bytes(kReply.toHex()));
            qz::test::ScriptedPeer::Take(fd, 1);
        });
        NetworkControl comm([&](int) { return peer.Address(NetFraming::ModbusTcp); });
        EXPECT_EQ(Hex(ask(comm)), Hex(kReply));  // not Modbus TCP at all: as it came
        EXPECT_EQ(comm.LineNote(1).toStdString(),
                  "服务器按 RTU 应答，请使用 rtu+tcp://127.0.0.1:" + std::to_string(peer.Port()));
        comm.setPortOpen(false);
    }
    {
        SCOPED_TRACE("rtu+tcp:// on a Modbus TCP server");
        using Framing = qz::test::ModbusServerProcess::Framing;
        qz::test::ModbusServerProcess server(Framing::Mbap, qz::test::ModbusServerProcess::kAnyUnit);
        ASSERT_TRUE(server.Running()) << server.Error();
        NetworkControl comm([&](int) { return Address(NetFraming::RtuOverTcp, server.Port()); });
        // The MBAP reply, whose id is the query's first two bytes.
        EXPECT_EQ(Hex(ask(comm).left(4)), Hex(QByteArray::fromHex("01030000")));
        EXPECT_EQ(comm.LineNote(1).toStdString(),
                  "服务器按 Modbus TCP 应答，请使用 tcp://127.0.0.1:" + std::to_string(server.Port()));
    }
}

// A Modbus TCP reply to our request that does not fit it (here a length
// its function and register count do not make): shown in RTU form, as the
// module's reply off a tty would be, and its fault named in the note.
TEST(NetworkControl, AModbusTcpReplyThatDoesNotFitIsShownAndItsFaultNamed)
{
    using Peer = qz::test::ScriptedPeer;
    const auto shortReply = Bytes("0103020A28");  // one register's worth for a query of two
    Peer peer([&](int fd) {
        const auto request = Peer::Take(fd, 12);
        ASSERT_EQ(request.size(), 12u);
        std::vector<std::uint8_t> reply = {request[0], request[1], 0, 0, 0, 5};  // its transaction, 5 bytes
        reply.insert(reply.end(), shortReply.begin(), shortReply.end());
        Peer::Send(fd, reply);
        Peer::Take(fd, 1);
    });
    NetworkControl comm([&](int) { return peer.Address(NetFraming::ModbusTcp); });
    Events events(comm);
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_TRUE(WaitFor([&] { return comm.Connected(); }));
    std::vector<std::uint8_t> rtu = shortReply;
    qz::AppendCrc(rtu);
    EXPECT_EQ(Hex(Query(comm, events, kQuery, int(rtu.size()))),
              Hex(QByteArray(reinterpret_cast<const char*>(rtu.data()), qsizetype(rtu.size()))));
    EXPECT_TRUE(comm.LineNote(1).startsWith(QString::fromUtf8("MBAP 应答长度错误："))) << comm.LineNote(1).toStdString();
    comm.setPortOpen(false);
}

// Over RTU a reply that comes after the next request went out would be
// read as its reply: the next request waits for it, on the event loop, and
// the late one is dropped.
TEST(NetworkControl, ALateRtuReplyIsWaitedOutWithoutHoldingTheLoopAndDropped)
{
    using Peer = qz::test::ScriptedPeer;
    const auto first = Bytes("010300000001840A");
    const auto firstsReply = Bytes("0103020A28BEDA");
    Peer peer([&](int fd) {
        EXPECT_EQ(Peer::Take(fd, 8), first);
        // After the second request was written (400 ms on), well inside its
        // wait (the first one's wait once more: up to 800 ms on).
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        Peer::Send(fd, firstsReply);
        // The second request comes only after the late reply.
        EXPECT_EQ(Hex(QByteArray(reinterpret_cast<const char*>(Peer::Take(fd, 8).data()), 8)), Hex(kQuery));
        Peer::Send(fd, Bytes(kReply.toHex()));
        Peer::Take(fd, 1);
    });
    NetworkControl comm([&](int) { return peer.Address(NetFraming::RtuOverTcp); });
    Events events(comm);
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_TRUE(WaitFor([&] { return comm.Connected(); }));
    ASSERT_TRUE(comm.setRThreshold(7));
    ASSERT_TRUE(comm.Output(QByteArray(reinterpret_cast<const char*>(first.data()), 8)));
    qz::test::Settle(400);  // the reply does not come: given up, as a poll's next tick does

    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &tick, [&] { ++ticks; });
    tick.start(20);
    EXPECT_EQ(Hex(Query(comm, events)), Hex(kReply));
    EXPECT_EQ(events.list, std::vector<int>{qz::kEvReceive});
    EXPECT_EQ(events.deliveredInsideCall, 0);
    EXPECT_GE(ticks, 5) << "the event loop stood still while the late reply was waited for";
    EXPECT_EQ(comm.LineNote(1), QString::fromUtf8("已丢弃上一条请求迟到的应答（7 字节）"));
    comm.setPortOpen(false);
}

TEST(PortControlChoice, TheEntryDecidesWhichControlServesEachOpen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    using Framing = qz::test::ModbusServerProcess::Framing;
    qz::test::ModbusServerProcess server(Framing::Mbap);
    ASSERT_TRUE(server.Running()) << server.Error();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("ports")));
    qz::test::SimProcess sim({}, dir.filePath("ports/COM2").toStdString());
    ASSERT_TRUE(sim.Running()) << sim.Error();
    {
        QFile entry(dir.filePath("ports/COM1"));
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(QString("tcp://127.0.0.1:%1\n").arg(server.Port()).toUtf8());
    }
    qz::PortControl comm(qz::PortMap(dir.path(), [] { return QStringList{}; }));
    Events events(comm);
    // Set while closed, as the start-up does: they hold for whichever serves.
    ASSERT_TRUE(comm.setInputMode(1));
    ASSERT_TRUE(comm.setSettings("9600,N,8,1"));
    EXPECT_FALSE(comm.setSettings("fast"));
    for (int port : {1, 2, 1}) {
        SCOPED_TRACE("COM" + std::to_string(port));
        comm.setPortOpen(false);
        ASSERT_TRUE(comm.setCommPort(port));
        ASSERT_TRUE(comm.setPortOpen(true));
        EXPECT_EQ(comm.OnNetwork(), port == 1);
        EXPECT_EQ(comm.CommPort(), port);
        EXPECT_FALSE(comm.setCommPort(3)) << "the number changed under an open port";
        EXPECT_EQ(Hex(Query(comm, events)), Hex(kReply));
        EXPECT_EQ(comm.RThreshold(), 9);
        EXPECT_EQ(comm.Settings(), "9600,N,8,1");
    }
}

}  // namespace
