// The monitor's Modbus TCP gateway: clients we did not write (Debian's
// pymodbus, mbpoll, a libmodbus client) and our own CLI reach a bus the
// monitor polls, through its one queue; the simulator's bus counts any two
// frames on it at once. All on the loopback interface.
#include "tests/monitor/Engines.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <modbus.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz::test {
namespace {

using namespace std::chrono_literals;

// Gives the child's exit code, or -1 when it has not ended within the bound, so that a program
// that hangs fails the comparison with the expected code and does not block the test for good.
int ExitOf(ChildProcess& child, std::chrono::milliseconds bound = 60s)
{
    const auto status = child.Wait(bound);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

// A file that cannot be opened gives an empty string, not an error. A test that expects some text
// in a log then fails on the missing text, but one that expects its absence would pass, so such
// checks stand beside one that finds something.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The address the monitor announces for its gateway: tcp://127.0.0.1:PORT.
std::string GatewayOf(MonitorProcess& monitor)
{
    const std::string tail = " 提供 Modbus TCP 网关";
    if (!monitor.WaitFor(tail))
        return {};
    const std::string& out = monitor.Output();
    const auto end = out.find(tail);
    const auto begin = out.rfind("tcp://", end);
    return begin == std::string::npos ? std::string() : out.substr(begin, end - begin);
}

int PortOf(const std::string& gateway) { return std::stoi(gateway.substr(gateway.rfind(':') + 1)); }

// A bus of modules 3 and 7 (21.50 °C, 48.00 %RH) on a pty that counts collisions, polled by the monitor.
struct Rig {
    // Extra arguments go after the defaults. Some tests repeat an option that is already set, such
    // as --bus or --interval, and count on the later one to win.
    explicit Rig(std::vector<std::string> simArgs = {}, std::vector<std::string> monitorArgs = {})
        : folder(), log(folder.Path() + "/sim.log")
    {
        std::vector<std::string> s = {"--bus", "3,7", "--temperature", "21.5", "--humidity", "48", "--collide",
                                      "--log", log};
        s.insert(s.end(), simArgs.begin(), simArgs.end());
        sim = std::make_unique<SimProcess>(s);
        // Port 0 for the metrics and the gateway lets the system choose free ports, so rigs can
        // run beside other programs; the chosen gateway port is then read from the monitor's
        // output. An interval of 0 keeps the line as busy as the monitor can make it, which is
        // what the clients have to share.
        std::vector<std::string> m = {"--port", sim->Link(), "--addresses", "3,7", "--interval", "0",
                                      "--metrics", "127.0.0.1:0", "--gateway", "127.0.0.1:0"};
        m.insert(m.end(), monitorArgs.begin(), monitorArgs.end());
        monitor = std::make_unique<MonitorProcess>(m);
        gateway = GatewayOf(*monitor);
        // Before the line opens, the gateway answers 0A.
        opened = monitor->WaitFor("已打开");
    }
    ~Rig()
    {
        // The monitor is asked to end and is waited for here, while the simulator still runs.
        // After that the members go in reverse order: monitor, simulator, and last the folder that
        // holds the simulator's log.
        monitor->Child().Signal(SIGTERM);
        ExitOf(monitor->Child(), 20s);
    }
    int Collisions() const
    {
        const std::string text = ReadFile(log);
        int n = 0;
        // Each search starts one character past the last hit, so one entry is not found twice. No
        // entry, or no log at all, counts as 0.
        for (auto at = text.find(" collision"); at != std::string::npos; at = text.find(" collision", at + 1))
            ++n;
        return n;
    }

    // The folder is declared first because the log's path is made from it, and because it then
    // outlives the two programs that are declared after it.
    TempFolder folder;
    std::string log;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<MonitorProcess> monitor;
    std::string gateway;
    // Tests assert this before they send anything: it stays false when the monitor did not report
    // an open line within the wait, and requests would then be answered with an exception.
    bool opened = false;
};

// Starts a program without waiting for it, so several can run at once. Its error output goes to
// the same stream as its output, so Out() holds the error messages the tests look for.
std::unique_ptr<ChildProcess> Started(std::vector<std::string> args)
{
    ChildOptions options;
    options.err = ChildOptions::Stream::ToStdout;
    return std::make_unique<ChildProcess>(std::move(args), options);
}

// A raw Modbus TCP connection, for what the libraries will not send.
class RawClient {
public:
    explicit RawClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Port and address must be in network byte order. A failed connect is kept in connected_
        // and is not thrown, so the test decides what it means.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    bool Connected() const { return connected_; }
    // One write for the whole frame; a short write counts as a failure, since the rest is not sent
    // later.
    bool Send(const std::vector<std::uint8_t>& bytes) { return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
    // What comes within the bound, up to `want` bytes; closed: the peer closed.
    std::vector<std::uint8_t> Receive(std::size_t want, std::chrono::milliseconds bound, bool* closed = nullptr)
    {
        std::vector<std::uint8_t> got;
        // The bound is turned into one deadline for the whole call. Bytes that trickle in
        // therefore do not each start a new wait.
        const auto until = std::chrono::steady_clock::now() + bound;
        while (got.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The remaining time is checked before poll, because a negative time-out would make
            // poll wait without end.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buffer[256];
            // Reads no more than is still wanted, so the bytes of a following reply stay in the
            // socket for the next call. Ask relies on this when it takes the six header bytes
            // first and the body after them.
            const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, want - got.size()));
            // Zero is an orderly close by the peer and a negative result an error such as a reset;
            // both are told as closed. The flag is not set back to false here, so a caller that
            // uses it twice clears it in between.
            if (n <= 0) {
                if (closed)
                    *closed = true;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // One request and its reply's PDU (with the unit identifier before it); empty on none.
    std::vector<std::uint8_t> Ask(std::uint16_t transaction, std::vector<std::uint8_t> unitAndPdu)
    {
        // The six bytes before the unit identifier: transaction, protocol 0, and the length of
        // what follows. Transaction 0x1201 with the request 03 03 00 00 00 02 gives 12 01 00 00 00
        // 06 and then those six bytes. The length is put in one byte, so unit and PDU together
        // must stay below 256 bytes.
        std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(transaction >> 8),
                                           static_cast<std::uint8_t>(transaction), 0, 0, 0,
                                           static_cast<std::uint8_t>(unitAndPdu.size())};
        frame.insert(frame.end(), unitAndPdu.begin(), unitAndPdu.end());
        if (!Send(frame))
            return {};
        const auto header = Receive(6, 10s);
        // A reply with another transaction number is not ours and counts as none. This is what
        // ties each answer to its question.
        if (header.size() < 6 || header[0] != frame[0] || header[1] != frame[1])
            return {};
        // The low byte of the length field says how much follows. For two registers it is 7: unit,
        // function, byte count and four data bytes.
        return Receive(header[5], 10s);
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(Gateway, ClientsWeDidNotWriteShareThePolledBusEachGettingItsOwnReplies)
{
    // With --pace the simulated line takes time as a real one does, so the requests of the clients
    // and the monitor's own polls really meet and have to queue.
    Rig rig({"--pace"});
    ASSERT_TRUE(rig.sim->Running()) << rig.sim->Error();
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    const int port = PortOf(rig.gateway);

    // Four pymodbus clients at once, each its own registers of its own module.
    auto pymodbus = Started({"/usr/bin/python3", QZ_MODBUS_CLIENTS_SCRIPT, "--port", std::to_string(port),
                                 "--clients", "4", "--count", "15", "--units", "3,7", "--registers", "2150,4800"});
    // mbpoll: one read of module 7's humidity register (number 2, counted from 1).
    auto mbpoll = Started({"/usr/bin/mbpoll", "-m", "tcp", "-p", std::to_string(port), "-a", "7", "-r", "2", "-c", "1",
                               "-1", "-t", "4", "-o", "10", "127.0.0.1"});
    // Our CLI, twenty reads of module 3.
    auto cli = Started({QZ_CLI_PATH, "poll", "--port", rig.gateway, "--address", "3", "--interval", "0",
                            "--count", "20"});
    // A libmodbus client beside them, one register of module 3 after another.
    std::vector<std::uint16_t> seen;
    // Runs in a thread because libmodbus blocks. `seen` needs no lock: this thread alone writes
    // it, and the test reads it after the join.
    std::thread libmodbus([&] {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 3);
        // Ten seconds, since a request may wait behind the other clients and the polls; the
        // library's own default of half a second could run out in the queue.
        modbus_set_response_timeout(ctx, 10, 0);
        if (modbus_connect(ctx) == 0) {
            for (int i = 0; i < 15; ++i) {
                std::uint16_t reg = 0;
                // The call returns the number of registers read, so anything but 1 is a failure.
                // The loop then stops, and the comparison with fifteen values at the end fails on
                // the shorter list.
                if (modbus_read_registers(ctx, 0, 1, &reg) != 1)
                    break;
                seen.push_back(reg);
            }
            modbus_close(ctx);
        }
        modbus_free(ctx);
    });

    pymodbus->Read(120s);
    mbpoll->Read(60s);
    cli->Read(60s);
    libmodbus.join();
    EXPECT_EQ(ExitOf(*pymodbus), 0) << pymodbus->Out();
    // One line from each of the four clients, each with all of its 15 reads right. The expected
    // values, 2150 and 4800, are 21.50 °C and 48.00 %RH in hundredths, and belong to modules 3 and
    // 7 in that order.
    EXPECT_EQ(pymodbus->Out(), "ok 15\nok 15\nok 15\nok 15\n");
    EXPECT_EQ(ExitOf(*mbpoll), 0) << mbpoll->Out();
    EXPECT_NE(mbpoll->Out().find("[2]: \t4800"), std::string::npos) << mbpoll->Out();
    EXPECT_EQ(ExitOf(*cli), 0) << cli->Out();
    std::istringstream lines(cli->Out());
    std::string line;
    int readings = 0;
    while (std::getline(lines, line))
        readings += line.find(" 21.50 48.00") != std::string::npos;
    EXPECT_EQ(readings, 20) << cli->Out();
    EXPECT_EQ(seen, std::vector<std::uint16_t>(15, 2150));

    // The polls went on meanwhile, and the bus never carried two frames at once.
    const HttpReply metrics = HttpGet(rig.monitor->MetricsPort(), "/metrics");
    EXPECT_EQ(Sample(metrics.body, "qz7731r_up{line=\"COM1\",address=\"7\"}"), 1) << metrics.body;
    // The four pymodbus clients make 4 × 15 = 60 requests, mbpoll 1, the CLI 20 and libmodbus 15,
    // 96 in all. They share one series because they all come from 127.0.0.1. The check is a lower
    // bound, so a client may ask more than its readings need.
    EXPECT_GE(Sample(metrics.body, "qz7731r_gateway_requests_total{line=\"COM1\",client=\"127.0.0.1\",result=\"ok\"}"),
              60 + 1 + 20 + 15)
        << metrics.body;
    EXPECT_GE(Sample(metrics.body, "qz7731r_gateway_wait_seconds_count{line=\"COM1\"}"), 96) << metrics.body;
    EXPECT_EQ(rig.Collisions(), 0);
}

// The counter the test above reads: two masters through a transparent device server collide.
TEST(Gateway, TheSimulatorsBusCountsTwoMastersAtOnce)
{
    TempFolder folder;
    const std::string log = folder.Path() + "/sim.log";
    SimProcess sim({"--listen", "127.0.0.1:0", "--bus", "3,7", "--pace", "--collide", "--log", log});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    std::vector<std::unique_ptr<ChildProcess>> clis;
    for (const char* address : {"3", "7"}) {
        ChildOptions options;
        options.err = ChildOptions::Stream::ToStdout;
        // With a short time-out and no retries a reading spoiled by a collision costs little, and
        // both programs keep sending. Their exit codes are not checked, since failed readings are
        // expected here.
        clis.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{QZ_CLI_PATH, "poll", "--port", "rtu+tcp://" + sim.Device(), "--address", address,
                                     "--interval", "0", "--count", "15", "--timeout", "200", "--retries", "0"},
            options));
    }
    for (auto& cli : clis) {
        cli->Read(60s);
        ExitOf(*cli);
    }
    EXPECT_NE(ReadFile(log).find(" collision"), std::string::npos);
}

// Sends requests that end in different ways and compares the replies byte for byte. An exception
// reply carries the function code with its top bit set, then the reason: 0x03 comes back as 0x83
// and 0x25 as 0xA5. In the good reply 0x0866 is 2150 and 0x12C0 is 4800.
TEST(Gateway, NoGoodAnswerIsToldByItsException)
{
    Rig rig;
    ASSERT_TRUE(rig.sim->Running()) << rig.sim->Error();
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    RawClient client(PortOf(rig.gateway));
    ASSERT_TRUE(client.Connected());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> request;  // unit identifier, PDU
        std::vector<std::uint8_t> reply;
    };
    const std::vector<Case> cases = {
        {"a module's registers", {3, 0x03, 0, 0, 0, 2}, {3, 0x03, 4, 0x08, 0x66, 0x12, 0xC0}},
        {"no module at 5: 0B", {5, 0x03, 0, 0, 0, 2}, {5, 0x83, 0x0B}},
        {"two modules answer FA: 08", {0xFA, 0x25, 2, 0, 0, 1}, {0xFA, 0xA5, 0x08}},
        {"the broadcast has no reply: 0A", {0, 0x03, 0, 0, 0, 2}, {0, 0x83, 0x0A}},
        {"no module above 247: 0A", {248, 0x03, 0, 0, 0, 2}, {248, 0x83, 0x0A}},
    };
    // Each request gets a number of its own, so a late reply to an earlier one cannot pass for the
    // current. Starting at 0x1200 makes both bytes of the number differ from zero, and so both are
    // really tested.
    std::uint16_t transaction = 0x1200;
    for (const Case& c : cases)
        EXPECT_EQ(client.Ask(++transaction, c.request), c.reply) << c.what;

    // A header no Modbus TCP client sends closes that client only.
    RawClient broken(PortOf(rig.gateway));
    ASSERT_TRUE(broken.Send({0, 1, 0, 7, 0, 6, 3, 0x03, 0, 0, 0, 2}));  // protocol 7
    bool closed = false;
    // One byte is asked for though none should come: an answer would fill the request and leave
    // `closed` false, while the gateway's close sets it.
    broken.Receive(1, 10s, &closed);
    EXPECT_TRUE(closed);
    // The first client's connection was open all the while and must still be served after the
    // other was dropped.
    EXPECT_EQ(client.Ask(++transaction, cases[0].request), cases[0].reply);
    EXPECT_TRUE(rig.monitor->WaitFor("不是 Modbus TCP 的报文头")) << rig.monitor->Output();
}

// The port names a file that does not exist, so the line stays closed. The test waits until the
// monitor has said that it will retry, so that the request arrives between two tries, where
// holding it back would show as a delay of up to 5 s.
TEST(Gateway, ALineNotOpenIsToldAtOnce)
{
    TempFolder folder;
    MonitorProcess monitor({"--port", folder.Path() + "/nothing", "--addresses", "3", "--metrics", "127.0.0.1:0",
                            "--gateway", "127.0.0.1:0"});
    const std::string gateway = GatewayOf(monitor);
    ASSERT_FALSE(gateway.empty()) << monitor.Output();
    ASSERT_TRUE(monitor.WaitFor("每 5 秒重试")) << monitor.Output();
    RawClient client(PortOf(gateway));
    const auto start = std::chrono::steady_clock::now();
    // 0A is the gateway's own answer, as no module is reached.
    EXPECT_EQ(client.Ask(7, {3, 0x03, 0, 0, 0, 2}), (std::vector<std::uint8_t>{3, 0x83, 0x0A}));
    // Not after the line's next try, 5 s away.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

TEST(Gateway, AnAddressInUseIsExit2)
{
    // Another program listens there.
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket listens before its port is read and stays open until the monitor has ended;
    // closing it sooner would free the address under test. Port 0 in the bind lets the system
    // choose, and getsockname tells which port it was.
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t size = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    TempFolder folder;
    MonitorProcess monitor({"--port", folder.Path() + "/nothing", "--addresses", "3", "--metrics", "127.0.0.1:0",
                            "--gateway", address});
    EXPECT_TRUE(monitor.WaitFor("网关：监听地址已被占用：" + address)) << monitor.Output();
    // The metrics address is free and a serial port that is missing is retried, as the test before
    // this one shows, so the gateway's address is what ends the program.
    EXPECT_EQ(ExitOf(monitor.Child()), 2) << monitor.Output();
    close(taken);
}

TEST(Gateway, KeepsToItsNumberOfClientsAndClosesIdleOnes)
{
    Rig rig({}, {"--gateway-clients", "2", "--gateway-idle", "1"});
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    RawClient first(PortOf(rig.gateway)), second(PortOf(rig.gateway));
    // Both clients get an answer before the third connects. A finished connect alone does not
    // prove that the gateway has taken the client in, as the kernel completes it on the listener's
    // behalf.
    ASSERT_FALSE(first.Ask(1, {3, 0x03, 0, 0, 0, 1}).empty());
    ASSERT_FALSE(second.Ask(1, {7, 0x03, 0, 0, 0, 1}).empty());
    RawClient third(PortOf(rig.gateway));
    bool closed = false;
    third.Receive(1, 10s, &closed);
    EXPECT_TRUE(closed) << "a third client beside two";
    EXPECT_TRUE(rig.monitor->WaitFor("网关已有 2 个客户端")) << rig.monitor->Output();
    // Silent beyond gateway_idle: closed.
    closed = false;
    first.Receive(1, 15s, &closed);
    EXPECT_TRUE(closed) << "an idle client";
    EXPECT_TRUE(rig.monitor->WaitFor("空闲超过 1 秒")) << rig.monitor->Output();
}

TEST(Gateway, TheCliRefusesACalibrationThroughItWhereTwoModulesAnswerFA)
{
    Rig rig;
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    // Calibration is sent to FA, the address every module answers to, and this bus has two of
    // them. The CLI has to find that out with a harmless query before it writes anything, and end
    // with 4.
    auto cli = Started({QZ_CLI_PATH, "calibrate", "temperature", "-80", "--port", rig.gateway});
    cli->Read(30s);
    EXPECT_EQ(ExitOf(*cli), 4) << cli->Out();
    // Told as two modules at FA, not as a gateway that refuses the command.
    EXPECT_NE(cli->Out().find("线路上不止一个模块应答 FA"), std::string::npos) << cli->Out();
    EXPECT_NE(cli->Out().find("校准值未写入"), std::string::npos) << cli->Out();
    EXPECT_EQ(cli->Out().find("网关不转发"), std::string::npos) << cli->Out();
    const std::string log = ReadFile(rig.log);
    // The query must be in the log and the write must not. Finding the first also shows that the
    // log was read and has the form the second search expects.
    EXPECT_NE(log.find(" FA 25 02 00 00 01"), std::string::npos) << log;
    EXPECT_EQ(log.find(" FA 06 "), std::string::npos) << "a calibration frame reached the bus";
}

// Two modules at one address behind the gateway: their damaged answer is
// told as a possible collision there, not as silence or a refusal.
TEST(Gateway, AScanThroughItTellsTwoModulesAtOneAddress)
{
    // Replaces the rig's usual bus: modules at 3 and twice at 7. Of the eight addresses scanned, 3
    // gives a reading, 7 a damaged answer, and an address without a module, such as 5, is passed
    // over in silence.
    Rig rig({"--bus", "3,7,7"});
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    auto cli = Started({QZ_CLI_PATH, "scan", "--addresses", "1-8", "--port", rig.gateway});
    cli->Read(60s);
    EXPECT_EQ(ExitOf(*cli), 4) << cli->Out();
    const std::string out = cli->Out();
    EXPECT_NE(out.find(" 3 21.50 48.00"), std::string::npos) << out;
    EXPECT_NE(out.find("地址 7：应答损坏，可能有多个模块使用此地址：网关收到的不是有效应答（异常码 08）"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("地址 5："), std::string::npos) << "an empty address told: " << out;
}

// True when some line contains the part anywhere, so a topic can be given without its prefix and a
// payload by its first character.
bool AnyHolds(const std::vector<std::string>& lines, const std::string& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TEST(Gateway, ASetAddressThroughItMovesTheModuleInTheMonitor)
{
    TempFolder brokerFolder;
    const int brokerPort = FreePort();
    Broker broker(brokerPort, brokerFolder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    // Subscribed before the monitor starts, so its first discovery messages are seen as they come.
    // The broker is declared before the rig and so is still there when the monitor ends.
    Subscriber sub(brokerPort, {"homeassistant/#", "qz7731r/#"}, "test-moved");
    Rig rig({}, {"--interval", "100", "--mqtt", "mqtt://127.0.0.1:" + std::to_string(brokerPort), "--name", "moved"});
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    // The module must have been announced under address 3 first; otherwise there would be nothing
    // to clear after the move.
    ASSERT_TRUE(sub.WaitFor([](const auto& l) { return AnyHolds(l, "COM1_3_temperature/config {"); }))
        << sub.Child().Out();
    auto cli = Started({QZ_CLI_PATH, "set-address", "3", "9", "--port", rig.gateway});
    cli->Read(30s);
    EXPECT_EQ(ExitOf(*cli), 0) << cli->Out();
    EXPECT_TRUE(rig.monitor->WaitFor("配置文件仍写着地址 3")) << rig.monitor->Output();
    const int port = rig.monitor->MetricsPort();
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The change reaches the metrics with the monitor's next successful poll at the new address.
    // `last` keeps the scrape that ended the loop, so the checks below all look at the same text.
    while (std::chrono::steady_clock::now() < until) {
        last = HttpGet(port, "/metrics").body;
        if (Sample(last, "qz7731r_up{line=\"COM1\",address=\"9\"}") == 1)
            break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Sample(last, "qz7731r_up{line=\"COM1\",address=\"9\"}"), 1) << last;
    EXPECT_EQ(Sample(last, "qz7731r_temperature_celsius{line=\"COM1\",address=\"9\"}"), 21.5) << last;
    EXPECT_EQ(last.find("address=\"3\""), std::string::npos) << "the old address's series end";
    // Home Assistant: the new address discovered and published, the old one's discovery cleared.
    EXPECT_TRUE(sub.WaitFor([](const auto& l) {
        // An empty retained message removes what the broker kept for the topic, and the subscriber
        // shows its payload as (null). The old address is cleared and the new one has both its
        // discovery and a first reading.
        return AnyHolds(l, "COM1_9_temperature/config {") && AnyHolds(l, "COM1_3_temperature/config (null)") &&
               AnyHolds(l, "COM1_3_humidity/config (null)") && AnyHolds(l, "/COM1/9/state {");
    })) << sub.Child().Out();
}

TEST(Gateway, ACliRefusedOnTheMonitoredLineIsToldTheGateway)
{
    Rig rig;
    ASSERT_TRUE(rig.opened) << rig.monitor->Output();
    // Goes to the serial device itself, not through the gateway. The refusal must name the
    // monitor's process and give the gateway's address in a form that can be passed on as --port.
    auto cli = Started({QZ_CLI_PATH, "read", "--port", rig.sim->Link(), "--address", "3"});
    cli->Read(20s);
    EXPECT_EQ(ExitOf(*cli), 2) << cli->Out();
    EXPECT_NE(cli->Out().find("qz7731r-monitor，进程 " + std::to_string(rig.monitor->Child().Pid()) +
                             "）；可经由其网关：--port " + rig.gateway),
              std::string::npos)
        << cli->Out();
}

}  // namespace
}  // namespace qz::test
