// qz7731r-cli over network lines against software we did not write, on the
// loopback interface: pymodbus as a Modbus TCP server and as an RTU-over-TCP
// server, ser2net in front of the simulator's pty, and the simulator's own
// network modes for the faults the field has.
#include "tests/cli/CliProcess.h"
#include "tests/support/NetServers.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::Lines;
using qz::test::ModbusServerProcess;
using qz::test::RunCli;
using qz::test::RunCliWatching;
using qz::test::Ser2netOptions;
using qz::test::Ser2netProcess;
using qz::test::SimProcess;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// An empty part is found in any text, so a check made with one can't fail; the positive checks
// below pass real words.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A station's report, a record a line.
std::vector<std::string> FileLines(const std::string& path)
{
    // A file that can't be opened gives no lines, not an exception, so a report that was never
    // written shows as a wrong record count in the caller.
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A newline at the end of the file adds no empty last line, so a header and two records count
    // as 3.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A simulator serving the network on a free port of 127.0.0.1.
std::unique_ptr<SimProcess> ListeningSim(Args args)
{
    // Port 0 lets the kernel pick a free port, so tests can run side by side; the address really
    // taken is read back through Device().
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    return std::make_unique<SimProcess>(std::move(args));
}

// A TCP client that holds a connection, as another program would; one
// started without waiting for the connect leaves it pending.
class Held {
public:
    // With wait, connect returns once the connection stands or has failed. Without it the socket
    // is non-blocking, and a connect still under way (EINPROGRESS) also counts as ok.
    explicit Held(int port, bool wait = true)
    {
        // SOCK_CLOEXEC keeps the descriptor out of the programs started afterwards; an inherited
        // copy would hold the connection open past this object's end.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || (!wait && errno == EINPROGRESS);
    }
    // The connection lasts as long as the object, so a test must keep it in scope while the CLI
    // runs.
    ~Held() { close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

int PortOf(const std::string& hostPort) { return std::stoi(hostPort.substr(hostPort.rfind(':') + 1)); }

// One of the servers a network line may end at, with its address.
struct Peer {
    // Start fills the pointers its kind needs and leaves the others null; Ser2netBeforeSim is the
    // kind that sets two, sim and ser2net.
    std::unique_ptr<ModbusServerProcess> pymodbus;
    std::unique_ptr<SimProcess> sim;
    // Declared after sim and so destroyed before it: the device server ends while the pty it
    // serves still exists.
    std::unique_ptr<Ser2netProcess> ser2net;
    std::string address;
    // Empty when everything started. Tests assert on it before anything else, since after a
    // failure the address may be incomplete and a server pointer null.
    std::string error;
};

enum class Kind { PymodbusMbap, PymodbusRtu, Ser2netBeforeSim, SimMbap, SimRtu };

// Starts the servers of one kind and reports a failure in Peer::error instead of asserting, so the
// calling test can stop itself. simArgs reach the simulator alone; the pymodbus kinds ignore them.
Peer Start(Kind kind, Args simArgs = {})
{
    Peer p;
    switch (kind) {
    case Kind::PymodbusMbap:
    case Kind::PymodbusRtu:
        p.pymodbus = std::make_unique<ModbusServerProcess>(
            kind == Kind::PymodbusMbap ? ModbusServerProcess::Framing::Mbap : ModbusServerProcess::Framing::Rtu);
        p.address = std::string(kind == Kind::PymodbusMbap ? "tcp://" : "rtu+tcp://") + "127.0.0.1:" +
                    std::to_string(p.pymodbus->Port());
        p.error = p.pymodbus->Running() ? "" : p.pymodbus->Error();
        break;
    case Kind::Ser2netBeforeSim:
        // The simulator comes first because ser2net is given the path of its pty.
        p.sim = std::make_unique<SimProcess>(simArgs);
        // Without a simulator there is no pty to serve, so ser2net stays null and the error is the
        // simulator's.
        if (!p.sim->Running()) {
            p.error = p.sim->Error();
            break;
        }
        // One connection at a time, as many converters take: further ones refused.
        p.ser2net = std::make_unique<Ser2netProcess>(p.sim->Device(),
                                                     Ser2netOptions{.maxConnections = 1, .kickOldUser = false, .more = {}});
        p.address = "rtu+tcp://127.0.0.1:" + std::to_string(p.ser2net->Port());
        p.error = p.ser2net->Running() ? "" : p.ser2net->Error();
        break;
    case Kind::SimMbap:
    case Kind::SimRtu:
        // Added behind the caller's options, so a test names its faults and leaves the framing to
        // the kind.
        simArgs.insert(simArgs.end(), {"--framing", kind == Kind::SimMbap ? "mbap" : "rtu"});
        p.sim = ListeningSim(simArgs);
        // Device() of a listening simulator is its host:port, not a pty path, so the scheme alone
        // is put before it.
        p.address = std::string(kind == Kind::SimMbap ? "tcp://" : "rtu+tcp://") + (p.sim->Running() ? p.sim->Device() : "");
        p.error = p.sim->Running() ? "" : p.sim->Error();
        break;
    }
    return p;
}

// The name becomes the end of the test's name, so it must be unique in its suite and hold nothing
// but letters, digits and underscores, as GoogleTest demands.
struct ReadCase {
    const char* name;
    Kind kind;
};

// Holds no state: each test starts a peer of its own, and what one test does to a module can't
// reach the next.
class OverEachServer : public ::testing::TestWithParam<ReadCase> {};

// The commands run one after another against one peer. Behind ser2net, which takes a single
// connection here, the second command gets in only because the first has closed its own.
TEST_P(OverEachServer, ReadPollAndFindGiveTheModulesReadings)
{
    const Peer peer = Start(GetParam().kind);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    const CliRun read = RunCli({"read", "--port", peer.address});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "25.00 60.00\n");
    // Stderr must be empty as well: a good reading comes without hints or warnings.
    EXPECT_EQ(read.err, "");
    const CliRun poll = RunCli({"poll", "--port", peer.address, "--interval", "20", "--count", "3"});
    EXPECT_EQ(poll.exitCode, 0) << poll.err;
    // Asserted, not expected, because the loop below would pass over an empty output without
    // checking a thing.
    ASSERT_EQ(Lines(poll.out).size(), 3u) << poll.out;
    for (const std::string& line : Lines(poll.out))
        EXPECT_TRUE(Has(line, " 25.00 60.00")) << line;
}

INSTANTIATE_TEST_SUITE_P(Servers, OverEachServer,
                         ::testing::Values(ReadCase{"PymodbusModbusTcp", Kind::PymodbusMbap},
                                           ReadCase{"PymodbusRtuFramer", Kind::PymodbusRtu},
                                           ReadCase{"Ser2netBeforeThePty", Kind::Ser2netBeforeSim},
                                           ReadCase{"SimulatorModbusTcp", Kind::SimMbap},
                                           ReadCase{"SimulatorRtuOverTcp", Kind::SimRtu}),
                         [](const auto& info) { return std::string(info.param.name); });

// The module's own commands pass as they are: FA and its function codes
// under the unit id, or unchanged through a transparent server.
class ModuleCommands : public ::testing::TestWithParam<ReadCase> {};

// The steps build on each other and can't be reordered: the module starts at 7, is calibrated
// there, moves to 9, and is then looked for at 9 with the calibration still in effect.
TEST_P(ModuleCommands, PassAsTheyAre)
{
    const Peer peer = Start(GetParam().kind, {"--address", "7"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    CliRun run = RunCli({"read-address", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "7\n");
    // The offset counts hundredths of a degree: -80 lowers the simulator's 25.00 by 0.80, which
    // the scan at the end reads back as 24.20.
    run = RunCli({"calibrate", "temperature", "-80", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "temperature -80 7 -80\n");
    run = RunCli({"set-address", "7", "9", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "9\n");
    // Run after set-address, so the 9 shows that the module itself answers at its new address, not
    // just that the command reported it.
    run = RunCli({"find", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, peer.address + " - 9\n");
    // The range holds the new address and leaves out the old one, 7. The reading proves two writes
    // at once: address 9 and the shifted temperature.
    run = RunCli({"scan", "--addresses", "8-10", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, peer.address + " - 9 24.20 60.00\n");
}

// The pymodbus kinds are left out: Start doesn't pass them the address option this test begins
// with.
INSTANTIATE_TEST_SUITE_P(Servers, ModuleCommands,
                         ::testing::Values(ReadCase{"Ser2netBeforeThePty", Kind::Ser2netBeforeSim},
                                           ReadCase{"SimulatorModbusTcp", Kind::SimMbap},
                                           ReadCase{"SimulatorRtuOverTcp", Kind::SimRtu}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ connecting

TEST(NetworkConnect, NothingListeningIsExit2NamingHostAndPort)
{
    // Nothing binds this port, so the kernel refuses the connect at once and no time-out plays a
    // part. Both schemes can use the same number.
    const int port = qz::test::FreeTcpPort();
    for (const std::string scheme : {"tcp://", "rtu+tcp://"}) {
        const std::string address = scheme + "127.0.0.1:" + std::to_string(port);
        const CliRun run = RunCli({"read", "--port", address});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Has(run.err, "无法连接 " + address + "：连接被拒绝")) << run.err;
    }
}

// Two servers turn the extra client away, each in its own manner. ser2net is checked for the
// address and a general word, the simulator for the full message and its hint about servers that
// take one or two connections.
TEST(NetworkConnect, ASecondConnectionDroppedIsExit2)
{
    {
        const Peer peer = Start(Kind::Ser2netBeforeSim);  // max-connections: 1
        ASSERT_TRUE(peer.error.empty()) << peer.error;
        // Takes the one place there is. It must stay alive until the CLI has ended, or the CLI
        // would be let in.
        const Held first(peer.ser2net->Port());
        ASSERT_TRUE(first.ok());
        const CliRun run = RunCli({"read", "--port", peer.address});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Has(run.err, peer.address)) << run.err;
        EXPECT_TRUE(Has(run.err, "连接")) << run.err;
    }
    {
        // The same limit set on the simulator itself, without a device server in between.
        const Peer peer = Start(Kind::SimRtu, {"--connections", "1"});
        ASSERT_TRUE(peer.error.empty()) << peer.error;
        const Held first(PortOf(peer.address));
        ASSERT_TRUE(first.ok());
        const CliRun run = RunCli({"read", "--port", peer.address});
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_TRUE(Has(run.err, "连接断开：" + peer.address)) << run.err;
        EXPECT_TRUE(Has(run.err, "只接受一两个连接")) << run.err;
    }
}

TEST(NetworkConnect, AServerThatNeverAnswersTheConnectTimesOut)
{
    // A listener that never accepts: once its queue is full, the kernel
    // leaves further connects unanswered.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel chooses one at bind; getsockname below reads it
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    const int port = ntohs(a.sin_port);
    // Keeps the sockets open until the test ends. Closed earlier, they could free room in the
    // queue and the CLI's connect might be answered.
    std::vector<std::unique_ptr<Held>> queue;
    for (int i = 0; i < 4; ++i)
        queue.push_back(std::make_unique<Held>(port, false));  // fill the queue; some stay pending
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    // The 300 given here comes back in the message, which shows that the option set the wait and
    // not the system's own, far longer connect time-out.
    const CliRun run = RunCli({"read", "--port", address, "--connect-timeout", "300"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "无法连接 " + address + "：连接超时（300 毫秒内无响应）")) << run.err;
    close(listener);
}

TEST(NetworkConnect, BadAddressesAreExit1)
{
    // One defect apiece: no port, a scheme that isn't taken, an IPv6 address without brackets, no
    // host, and a port above 65535. The exit code is 1, for a wrong argument, where a failed
    // connect gives 2.
    for (const std::string address : {"tcp://127.0.0.1", "udp://127.0.0.1:502", "tcp://::1:502", "rtu+tcp://:502",
                                      "tcp://127.0.0.1:70000"}) {
        const CliRun run = RunCli({"read", "--port", address});
        EXPECT_EQ(run.exitCode, 1) << address << ": " << run.err;
        EXPECT_TRUE(Has(run.err, "--port 的值有误：")) << run.err;
    }
}

TEST(NetworkConnect, TheConnectDelayIsWaitedBeforeTheFirstRequest)
{
    const Peer peer = Start(Kind::SimRtu);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // Taken before the CLI starts, so the span holds its start-up too. Only the lower bound is
    // checked, and a slow machine can't fail the test.
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = RunCli({"read", "--port", peer.address, "--connect-delay", "400"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "25.00 60.00\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    // A value that isn't a number is a wrong argument, hence exit 1.
    EXPECT_EQ(RunCli({"read", "--port", peer.address, "--connect-delay", "x"}).exitCode, 1);
}

// ------------------------------------------------------------ framings

TEST(NetworkFraming, AReplyInTheOtherFramingIsNamedExit4)
{
    // The server must answer whatever unit it reads. An RTU read of two registers from 0 at
    // address 1 is 01 03 00 00 00 02 C4 0B; taken as Modbus TCP that is protocol 0, length 2 and
    // unit C4, the first checksum byte. A server that kept to its own units would stay silent,
    // which is the case of the next test.
    ModbusServerProcess gateway(ModbusServerProcess::Framing::Mbap, ModbusServerProcess::kAnyUnit);
    ASSERT_TRUE(gateway.Running()) << gateway.Error();
    const std::string rtu = "rtu+tcp://127.0.0.1:" + std::to_string(gateway.Port());
    const CliRun run = RunCli({"read", "--port", rtu, "--timeout", "500"});
    EXPECT_EQ(run.exitCode, 4) << run.err;
    // The advice keeps host and port and changes the scheme, so it can be used as it stands.
    EXPECT_TRUE(Has(run.err, "服务器按 Modbus TCP 应答，请使用 tcp://127.0.0.1:" + std::to_string(gateway.Port())))
        << run.err;
}

// Each server is addressed with the scheme of the other framing, so Peer::address isn't used.
// Silence proves less than a reply in the wrong framing: the exit code is 3, and the other address
// is offered as something to try.
TEST(NetworkFraming, SilenceSuggestsTheOtherFramingExit3)
{
    const Peer rtuServer = Start(Kind::Ser2netBeforeSim);
    ASSERT_TRUE(rtuServer.error.empty()) << rtuServer.error;
    const std::string asMbap = "tcp://127.0.0.1:" + std::to_string(rtuServer.ser2net->Port());
    CliRun run = RunCli({"read", "--port", asMbap, "--timeout", "300"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Has(run.err, "可试 rtu+tcp://127.0.0.1:" + std::to_string(rtuServer.ser2net->Port()))) << run.err;

    // Started without kAnyUnit, unlike the server in the test before, so the misread request gets
    // no answer.
    const Peer mbapServer = Start(Kind::PymodbusMbap);
    ASSERT_TRUE(mbapServer.error.empty()) << mbapServer.error;
    const std::string asRtu = "rtu+tcp://127.0.0.1:" + std::to_string(mbapServer.pymodbus->Port());
    run = RunCli({"read", "--port", asRtu, "--timeout", "300"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_TRUE(Has(run.err, "可试 tcp://127.0.0.1:" + std::to_string(mbapServer.pymodbus->Port()))) << run.err;
}

// ------------------------------------------------------------ the field's faults

class BothFramings : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BothFramings, ARepliesSplitIntoSingleBytesAreGathered)
{
    const Peer peer = Start(GetParam().kind, {"--segments", "1"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // With no pause between the polls, a byte left over from one reply would run into the next;
    // five good lines show that each was gathered whole.
    const CliRun run = RunCli({"poll", "--port", peer.address, "--interval", "0", "--count", "5"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 5u) << run.out;
}

TEST_P(BothFramings, AReplyAfterItsTimeOutIsNeverTheNextRequestsReply)
{
    // Every reply comes 300 ms late, half as long again as the time-out:
    // none may be read as the reply of the request after it (on RTU over
    // TCP, the same request to the same module waits for it, inside its own
    // time-out).
    const Peer peer = Start(GetParam().kind, {"--late", "300"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // Were each request sent right at the time-out before it, the first would be given up at 200
    // ms and its reply would arrive at 300, in the middle of the second request's wait from 200 to
    // 400.
    const CliRun run = RunCli({"poll", "--port", peer.address, "--interval", "0", "--count", "4", "--timeout", "200"});
    EXPECT_EQ(run.exitCode, 3) << run.err;
    // A late reply holds the same values as a timely one, so wrong numbers would never give a
    // mix-up away. A single printed line would.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Has(run.err, "成功 0 次，无应答 4 次")) << run.err;
    // Late, but within the time-out: taken.
    const CliRun inTime = RunCli({"read", "--port", peer.address, "--timeout", "1500"});
    EXPECT_EQ(inTime.exitCode, 0) << inTime.err;
}

// A server that sends without a pause: SIGTERM or Ctrl+C ends the CLI at
// once (the bound is generous; the request's time-out is 30 s), in either
// framing, whatever it reads meanwhile.
TEST(NetworkHostile, AStopEndsTheCliUnderAFlood)
{
    // One server takes all four runs, two schemes by two signals.
    const qz::test::FloodServer flood;
    ASSERT_GT(flood.Port(), 0);
    for (const char* scheme : {"rtu+tcp://", "tcp://"}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            const std::string port = scheme + std::string("127.0.0.1:") + std::to_string(flood.Port());
            std::thread stopper;
            // Lives outside the callback because the stopper thread writes it by reference; it may
            // be read only after the join.
            std::chrono::steady_clock::time_point signalled{};
            const CliRun run = RunCliWatching(
                {"poll", "--port", port, "--interval", "0", "--timeout", "30000", "--verbose"}, 20s,
                [&](pid_t pid, const std::string&, const std::string& err) {
                    // The callback is called again as output grows. A joinable stopper means the
                    // signal is already on its way; the awaited word on stderr, there because of
                    // --verbose, means a request has gone out.
                    if (stopper.joinable() || !Has(err, "发送"))
                        return;
                    // The pid and the signal are copied since the callback's arguments are gone
                    // when the thread wakes; signalled is shared by reference.
                    stopper = std::thread([&signalled, pid, signal] {
                        // Leaves the CLI some time in the flood, so the signal meets it while it
                        // reads.
                        std::this_thread::sleep_for(300ms);
                        // Noted before the kill, so the measured span can't come out too short.
                        signalled = std::chrono::steady_clock::now();
                        kill(pid, signal);
                    });
                });
            // Taken before the join, as soon as the run is over, to keep the thread's end out of
            // the span.
            const auto ended = std::chrono::steady_clock::now();
            // If the awaited word never came there is no thread, and joining one that was never
            // started would throw.
            ASSERT_TRUE(stopper.joinable()) << port << ": " << run.err;
            stopper.join();
            EXPECT_NE(run.exitCode, -1) << port << " " << signal << ": " << run.err;
            // Well below the 30 s of the request's time-out and the 20 s allowed for the run, so
            // ending by either of those fails here.
            EXPECT_LT(ended - signalled, 3s) << port << " " << signal;
        }
    }
}

// Noise is an RTU line's: a Modbus TCP stream has none between its frames.
TEST(NetworkStray, BytesBeforeARequestAreNoReply)
{
    const Peer peer = Start(Kind::SimRtu, {"--noise", "--noise-rate", "2000"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // The pause of 30 ms between polls gives stray bytes time to gather ahead of the next request;
    // all six readings must still come through.
    const CliRun run = RunCli({"poll", "--port", peer.address, "--interval", "30", "--count", "6"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 6u) << run.out;
}

// Applies to the whole suite, including the station test further down, whichever of them comes
// first in the source.
INSTANTIATE_TEST_SUITE_P(Simulator, BothFramings,
                         ::testing::Values(ReadCase{"ModbusTcp", Kind::SimMbap}, ReadCase{"RtuOverTcp", Kind::SimRtu}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device server before the simulator's pty restarts on its port, once:
// every connection to it drops. What went wrong is kept in `error`.
class Restarts {
public:
    // The port is noted now because Now() destroys the server that knows it. The peer is kept by
    // reference and must outlive this object.
    explicit Restarts(Peer& peer) : peer_(peer), port_(peer.ser2net->Port()) {}
    void Now()
    {
        // The watching callbacks call this again with further output; without the guard the server
        // would restart over and over.
        if (done)
            return;
        done = true;
        // The old server must be gone before the new one is built, as it holds the port and the
        // pty. Assigning straight away would build the new one first.
        peer_.ser2net.reset();  // the connection drops
        peer_.ser2net = std::make_unique<Ser2netProcess>(
            peer_.sim->Device(), Ser2netOptions{.port = port_, .maxConnections = 1, .kickOldUser = false, .more = {}});
        // Kept for the test to assert on after the run, since an ASSERT in here would leave this
        // method and not the test.
        if (!peer_.ser2net->Running())
            error = peer_.ser2net->Error();
    }
    // Asserted after each run: a command that ended before the restart would otherwise pass
    // without having met a drop.
    bool done = false;
    std::string error;

private:
    Peer& peer_;
    int port_;
};

// Counts places that don't overlap, going on behind each match: "aa" in "aaaa" gives 2, at 0 and
// 2. The part must not be empty, or the search would find the same place forever.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A command that goes on over a lost connection says the loss once, and
// that it is connected again.
void ExpectLossSaidOnce(const CliRun& run, const Peer& peer)
{
    EXPECT_EQ(Count(run.err, "连接断开：" + peer.address), 1u) << run.err;
    EXPECT_EQ(Count(run.err, "已重新连接：" + peer.address), 1u) << run.err;
}

TEST(NetworkDrop, PollGoesOnOverADeviceServerThatRestarts)
{
    Peer peer = Start(Kind::Ser2netBeforeSim);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    Restarts restart(peer);
    const CliRun run = RunCli(
        {"poll", "--port", peer.address, "--interval", "100", "--count", "15", "--timeout", "300"}, 60s,
        [&](pid_t, const std::string& out) {
            // Two readings first, so the drop falls into a poll that is known to work.
            if (Lines(out).size() >= 2)
                restart.Now();
        });
    ASSERT_TRUE(restart.done);
    ASSERT_EQ(restart.error, "");
    EXPECT_TRUE(Has(run.err, "连接断开：" + peer.address)) << run.err;
    EXPECT_TRUE(Has(run.err, "已重新连接")) << run.err;
    const auto lines = Lines(run.out);
    // The exact number isn't fixed, because polls during the restart may fail. The summary below
    // still counts 15, the failed ones included.
    EXPECT_GE(lines.size(), 4u) << run.out << run.err;  // two before, and readings after the restart
    EXPECT_TRUE(Has(run.err, "读取 15 次")) << run.err;
}

// The scan goes on to the addresses after the drop: the module found
// after it is listed as the one before.
TEST(NetworkDrop, ScanGoesOnOverADeviceServerThatRestarts)
{
    Peer peer = Start(Kind::Ser2netBeforeSim, {"--bus", "2,6"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    Restarts restart(peer);
    const CliRun run = RunCli({"scan", "--port", peer.address, "--addresses", "1-8", "--timeout", "300"}, 60s,
                              [&](pid_t, const std::string& out) {
                                  // The first output is the line of module 2, so the restart falls
                                  // between it and module 6.
                                  if (!out.empty())
                                      restart.Now();
                              });
    ASSERT_TRUE(restart.done);
    ASSERT_EQ(restart.error, "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Compared whole: the drop may neither lose a module nor list one twice.
    EXPECT_EQ(run.out, peer.address + " - 2 25.00 60.00\n" + peer.address + " - 6 25.00 60.00\n") << run.err;
    ExpectLossSaidOnce(run, peer);
}

// The station goes on between two modules: the next ones are commissioned
// and recorded as if the connection had stayed.
TEST(NetworkDrop, StationGoesOnOverADeviceServerThatRestarts)
{
    Peer peer = Start(Kind::Ser2netBeforeSim, {"--bench", "3", "--bench-gap", "1000"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // The process id keeps runs side by side from sharing a report.
    const std::string report =
        ::testing::TempDir() + "qz7731r-cli-net-station-drop-" + std::to_string(getpid()) + ".csv";
    // A report left by an earlier run with the same id would spoil the record count.
    std::remove(report.c_str());
    Restarts restart(peer);
    // Once the first module is off the bench, before the next one is on.
    const CliRun run = RunCliWatching(
        {"station", "--port", peer.address, "--addresses", "5-9", "--report", report, "--count", "3"}, 90s,
        [&](pid_t, const std::string&, const std::string& err) {
            // The message is waited for on stderr; the bench gap of 1000 then leaves time to
            // restart before the next module is on.
            if (Has(err, "模块 1 已取下"))
                restart.Now();
        });
    ASSERT_TRUE(restart.done) << run.err;
    ASSERT_EQ(restart.error, "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> records = FileLines(report);
    ASSERT_EQ(records.size(), 4u) << run.err;  // the header and three modules
    for (int module = 1; module <= 3; ++module) {
        // Addresses are given in order from 5, so module n gets 4 + n: the third record must hold
        // ",,1,7,25.00,60.00,,,PASS,". Index 0 is the header, which is why the module number
        // serves as the index.
        const std::string expected = "," + peer.address + ",,1," + std::to_string(4 + module) + ",25.00,60.00,,,PASS,";
        EXPECT_TRUE(Has(records[static_cast<std::size_t>(module)], expected)) << records[static_cast<std::size_t>(module)];
    }
    ExpectLossSaidOnce(run, peer);
    std::remove(report.c_str());
}

TEST(NetworkScan, ListsTheModuleAtTheServersRate)
{
    const Peer peer = Start(Kind::SimRtu, {"--address", "3"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // Four of the five addresses have no module; they must add no line and must not change the
    // exit code.
    const CliRun run = RunCli({"scan", "--addresses", "1-5", "--port", peer.address});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, peer.address + " - 3 25.00 60.00\n");
}

}  // namespace

namespace {

// A ports/COMn entry that is a one-line text file opens the network line it
// holds; one that holds no address is said so.
TEST(NetworkPortFile, ComNumbersMayNameANetworkLine)
{
    const Peer peer = Start(Kind::SimMbap);
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // An array and not a literal, because mkdtemp writes the name it chose over the X's.
    char pattern[] = "/tmp/qz7731r-cli-ports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ASSERT_EQ(mkdir((folder + "/ports").c_str(), 0755), 0);
    {
        // The unnamed streams close at the end of their statements, so both files are complete
        // before the CLI reads them.
        std::ofstream(folder + "/ports/COM3") << peer.address << "\n";
        std::ofstream(folder + "/ports/COM4") << "gateway in cabinet 2\n";
    }
    CliRun run = RunCli({"read", "--port", "COM3", "--config-dir", folder});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "25.00 60.00\n");
    run = RunCli({"read", "--port", "COM4", "--config-dir", folder});
    // Exit 2, as for a line that can't be opened: COM4 is a valid --port value, and the fault lies
    // in what its file holds.
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "中没有网络地址")) << run.err;
    // rmdir takes empty folders only, so the files go first, then ports, then the folder around
    // it.
    std::remove((folder + "/ports/COM3").c_str());
    std::remove((folder + "/ports/COM4").c_str());
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

// ports shows a network entry as the window's tool tip does: the address and
// its framing, or the file's text and what is wrong with it; a file of two
// addresses opens neither.
TEST(NetworkPortFile, PortsShowsTheAddressOrWhatIsWrong)
{
    char pattern[] = "/tmp/qz7731r-cli-ports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    ASSERT_EQ(mkdir((folder + "/ports").c_str(), 0755), 0);
    const struct {
        int port;
        const char* content;
        std::string text;  // ports' lines for it
        std::string json;  // the end of its --json row
    } cases[] = {
        {3, "tcp://127.0.0.1:1502\n",
         "COM3 tcp://127.0.0.1:1502\n  Modbus TCP 服务器，单元标识为模块地址\n  端口链接：" + folder + "/ports/COM3\n",
         "\"network\":\"tcp://127.0.0.1:1502\",\"framing\":\"mbap\",\"problem\":null}"},
        {4, " rtu+tcp://[::1]:4001\r\n",
         "COM4 rtu+tcp://[::1]:4001\n  串口服务器，RTU 帧经 TCP 原样传送\n  经 ser2net 时：其 chardelay（默认开启）使每个回答晚到"
         "约 3 毫秒（9600 波特）；在 ser2net.yaml 该连接下写 options: 和 chardelay: false 两行可去掉\n  端口链接：" + folder + "/ports/COM4\n",
         "\"network\":\"rtu+tcp://[::1]:4001\",\"framing\":\"rtu\",\"problem\":null}"},
        {5, "gateway in cabinet 2\n",
         "COM5 网络地址无效：“gateway in cabinet 2”\n  网络地址应写作 rtu+tcp://主机:端口 或 tcp://主机:端口\n  端口链接：" +
             folder + "/ports/COM5\n",
         "\"network\":\"gateway in cabinet 2\",\"framing\":null,\"problem\":\"网络地址应写作 rtu+tcp://主机:端口 或 "
         "tcp://主机:端口\"}"},
        {6, "tcp://127.0.0.1:1502\ntcp://127.0.0.1:1503\n",
         "COM6 网络地址无效：“tcp://127.0.0.1:1502 tcp://127.0.0.1:1503”\n  文件应只有一行网络地址\n",
         "\"network\":\"tcp://127.0.0.1:1502\\u000atcp://127.0.0.1:1503\",\"framing\":null,\"problem\":\"文件应只有一行网络地址\"}"},
    };
    for (const auto& c : cases)
        std::ofstream(folder + "/ports/COM" + std::to_string(c.port)) << c.content;
    const CliRun text = RunCli({"ports", "--config-dir", folder});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    const CliRun json = RunCli({"ports", "--config-dir", folder, "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto rows = Lines(json.out);
    // There is a row for each of 16 COM numbers, with or without a file, which lets the loop find
    // COM3 at index 2.
    ASSERT_EQ(rows.size(), 16u) << json.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_TRUE(Has(text.out, c.text)) << text.out;
        const std::string& row = rows[static_cast<std::size_t>(c.port - 1)];
        // rfind from position 0 can match only at the start, so this asks whether the row begins
        // with the text.
        EXPECT_EQ(row.rfind("{\"port\":\"COM" + std::to_string(c.port) + "\",\"device\":null,", 0), 0u) << row;
        EXPECT_TRUE(row.size() > c.json.size() && row.ends_with(c.json)) << row;
    }
    // An entry that holds a network address must not be shown as a link whose device is absent.
    EXPECT_FALSE(Has(text.out, "没有对应的设备\n  端口链接")) << text.out;
    // Neither address of the two-line file is taken.
    const CliRun run = RunCli({"read", "--port", "COM6", "--config-dir", folder});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_TRUE(Has(run.err, "端口文件 " + folder + "/ports/COM6：文件应只有一行网络地址")) << run.err;
    for (const auto& c : cases)
        std::remove((folder + "/ports/COM" + std::to_string(c.port)).c_str());
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

}  // namespace

namespace {

// The production line's station over a device server: modules plugged one
// after another, each given its address and recorded.
TEST_P(BothFramings, TheStationCommissionsModulesOverTheNetwork)
{
    const Peer peer = Start(GetParam().kind, {"--bench", "2", "--bench-gap", "200"});
    ASSERT_TRUE(peer.error.empty()) << peer.error;
    // The parameter's name is in the path because this test runs once for each framing, and both
    // reports would otherwise share a name.
    const std::string report = ::testing::TempDir() + "qz7731r-cli-net-station-" + std::to_string(getpid()) + "-" +
                               GetParam().name + ".csv";
    std::remove(report.c_str());
    const CliRun run = RunCli({"station", "--port", peer.address, "--addresses", "5-9", "--report", report, "--count", "2"}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> records = FileLines(report);
    // Asserted because the lines below index the records. The modules get 5 and 6, the first two
    // of the range, in the order they are plugged.
    ASSERT_EQ(records.size(), 3u) << run.err;  // the header and two modules
    EXPECT_TRUE(Has(records[1], "," + peer.address + ",,1,5,25.00,60.00,,,PASS,")) << records[1];
    EXPECT_TRUE(Has(records[2], "," + peer.address + ",,1,6,25.00,60.00,,,PASS,")) << records[2];
    std::remove(report.c_str());
}

}  // namespace
