// The simulator as a device server on the loopback interface: RTU frames
// over TCP and Modbus TCP, the network's faults, clients that come and go.
#include "tests/sim/Line.h"
#include "tests/sim/SimTest.h"
#include "tests/support/Hex.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace qz::test;  // the helpers and cases the simulator's tests share
using namespace std::chrono_literals;

// A Modbus TCP request: transaction 12 34, protocol 0, and a length of 6 that counts the unit 01
// and the five bytes after it. There is no checksum, unlike in the RTU frames.
const auto kMbapQuery = FromHex("12 34 00 00 00 06 01 03 00 00 00 02");
// The transaction number comes back unchanged. The length is 7 for unit, function, byte count and
// four data bytes, so the whole reply is 6 + 7 = 13 bytes, the count the tests read.
const std::string kMbapReply = "12 34 00 00 00 07 01 03 04 09 C4 17 70";

// A simulator listening on a free port of 127.0.0.1 (or the host given).
SimProcess Listening(std::vector<std::string> args, const std::string& host = "127.0.0.1")
{
    // Port 0 lets the kernel pick a free one, so tests can run side by side. The port really bound
    // is learned from the address the simulator prints.
    args.insert(args.begin(), {"--listen", host + ":0"});
    return SimProcess(std::move(args));
}

// A TCP client of "HOST:PORT" as the simulator prints it; -1 when the
// connection fails.
int Connect(const std::string& address)
{
    // Searches from the right because an IPv6 host has colons of its own: "[::1]:5020" splits
    // before 5020.
    const auto colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    // getaddrinfo wants the address without brackets, so "[::1]" becomes "::1".
    if (host.starts_with('['))
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, so no name lookup can slow or vary a test. A host name such as
    // "localhost" would give -1 here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0)
        return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// A failed connection gives a Line around -1, for which IsOpen() is false and Write() fails. Tests
// that do not check IsOpen() notice it at their first write.
Line Client(const SimProcess& sim) { return Line::Adopt(Connect(sim.Device())); }

// The server closed the connection (end of file or reset) within the bound.
bool ClosedByServer(const Line& line, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Any bytes still arriving are read one at a time and thrown away, so data ahead of the close
    // does not hide it. Reaching the deadline means the connection is still open.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{line.Fd(), POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        std::uint8_t byte = 0;
        const ssize_t n = read(line.Fd(), &byte, 1);
        // Zero is an orderly end of file. A server that closes with unread data in its socket
        // usually causes a reset instead, which counts as closed too.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
    }
    return false;
}

// Reads n bytes and the number of reads they came in.
std::pair<Line::Bytes, std::size_t> ReadPieces(const Line& line, std::size_t n)
{
    // Each pass waits for data and takes what is there at once, so reads counts the separate
    // arrivals the client noticed. Segments that come together before a read are counted as one.
    Line::Bytes got;
    std::size_t reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{line.Fd(), POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        std::uint8_t buffer[64];
        const ssize_t r = read(line.Fd(), buffer, sizeof buffer);
        // End of file or an error stops the loop, and the caller sees it as fewer than n bytes.
        if (r <= 0)
            break;
        got.insert(got.end(), buffer, buffer + r);
        ++reads;
    }
    return {got, reads};
}

class SimNetwork : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SimNetwork, ArrivesComplete)
{
    // Each case gets its own simulator process, so options and module state do not carry over.
    SimProcess sim = Listening(GetParam().args);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line client = Client(sim);
    ASSERT_TRUE(client.IsOpen()) << "connect to " << sim.Device() << ": " << std::strerror(errno);
    qz::test::ExpectOnlyReply(client, GetParam().request, GetParam().reply);
}

// RtuBadCrc expects the last byte inverted, B9 for 46. Two modules at one address answer together,
// so each byte of the reply appears twice. In MbapFixedAddressAnsweredByItsUnit a request to unit
// FA is answered by the module's own unit, 10 or 0A. MbapPipelined sends two requests in one write
// and tells the replies apart by transactions 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Framings, SimNetwork,
    ::testing::Values(
        ReplyCase{"Rtu", {}, kQuery, kReply},
        ReplyCase{"RtuNamedFraming", {"--framing", "rtu"}, kQuery, kReply},
        ReplyCase{"RtuAddress7", {"--address", "7"}, Sealed("07 03 00 00 00 02"), "07 03 04 09 C4 17 70 D0 46"},
        ReplyCase{"RtuEcho", {"--echo"}, kQuery, "01 03 00 00 00 02 C4 0B " + kReply},
        ReplyCase{"RtuPaced", {"--pace"}, kQuery, kReply},
        ReplyCase{"RtuAdapterLatency", {"--adapter-latency", "16"}, kQuery, kReply},
        ReplyCase{"RtuSegments", {"--segments", "2"}, kQuery, kReply},
        ReplyCase{"RtuLate", {"--late", "200"}, kQuery, kReply},
        ReplyCase{"RtuBadCrc", {"--bad-crc"}, kQuery, "01 03 04 09 C4 17 70 B6 B9"},
        ReplyCase{"RtuBusTwoAtOneAddress", {"--bus", "7,7"}, Sealed("07 03 00 00 00 02"),
                "07 07 03 03 04 04 09 09 C4 C4 17 17 70 70 D0 D0 46 46"},
        ReplyCase{"Mbap", {"--framing", "mbap"}, kMbapQuery, kMbapReply},
        ReplyCase{"MbapFixedAddressAnsweredByItsUnit", {"--framing", "mbap", "--address", "10"},
                FromHex("00 07 00 00 00 06 FA 25 02 00 00 01"), "00 07 00 00 00 06 0A 25 02 00 00 01"},
        ReplyCase{"MbapBus", {"--framing", "mbap", "--bus", "3,7"}, FromHex("00 09 00 00 00 06 07 03 00 00 00 02"),
                "00 09 00 00 00 07 07 03 04 09 C4 17 70"},
        ReplyCase{"MbapBench", {"--framing", "mbap", "--bench", "2"}, FromHex("00 0A 00 00 00 06 FA 25 02 00 00 01"),
                "00 0A 00 00 00 06 01 25 02 00 00 01"},
        ReplyCase{"MbapPacedSegmentsLate", {"--framing", "mbap", "--pace", "--segments", "4", "--late", "100"},
                kMbapQuery, kMbapReply},
        ReplyCase{"MbapPipelined", {"--framing", "mbap"},
                FromHex("00 01 00 00 00 06 01 03 00 00 00 02 00 02 00 00 00 06 01 03 00 00 00 02"),
                "00 01 00 00 00 07 01 03 04 09 C4 17 70 00 02 00 00 00 07 01 03 04 09 C4 17 70"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimNetwork, ListensOnIpv6Loopback)
{
    // Tries just to create an IPv6 socket. Where the kernel cannot, the test is skipped instead of
    // failing.
    const int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
    close(probe);
    SimProcess sim = Listening({"--framing", "mbap"}, "[::1]");
    ASSERT_TRUE(sim.Running()) << sim.Error();
    // rfind with start position 0 is a prefix test: the printed address must keep the brackets,
    // since Connect() relies on them to find the host.
    EXPECT_EQ(sim.Device().rfind("[::1]:", 0), 0U) << sim.Device();
    Line client = Client(sim);
    ASSERT_TRUE(client.IsOpen()) << std::strerror(errno);
    ASSERT_TRUE(client.Write(kMbapQuery));
    EXPECT_EQ(ToHex(client.Read(13, kBound)), kMbapReply);
}

TEST(SimNetwork, AnnouncesTheBoundAddress)
{
    // "localhost" can resolve to IPv4 or IPv6 depending on the machine, so either loopback address
    // is accepted below, in numeric form.
    SimProcess sim = Listening({}, "localhost");
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string& address = sim.Device();
    const auto colon = address.rfind(':');
    ASSERT_NE(colon, std::string::npos) << address;
    EXPECT_NE(address.substr(colon + 1), "0") << "the port the kernel chose, not the 0 asked for";
    EXPECT_TRUE(address.starts_with("127.0.0.1:") || address.starts_with("[::1]:")) << address;
}

// Each segment is its own read, a few milliseconds after the one before.
TEST(SimNetwork, SegmentsArriveApart)
{
    for (const auto& [framing, request, reply] :
         {std::tuple{"rtu", kQuery, kReply}, std::tuple{"mbap", kMbapQuery, kMbapReply}}) {
        SCOPED_TRACE(framing);
        // One byte per segment, the finest split, gives 9 segments for the RTU reply and 13 for
        // the Modbus TCP one.
        SimProcess sim = Listening({"--framing", framing, "--segments", "1"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        Line client = Client(sim);
        ASSERT_TRUE(client.Write(request));
        const auto expected = FromHex(reply);
        const auto [bytes, reads] = ReadPieces(client, expected.size());
        EXPECT_EQ(ToHex(bytes), reply);
        // Asks for 3 reads and not one per byte, because on a busy machine several segments can be
        // waiting by the time the client reads.
        EXPECT_GE(reads, 3U) << "a reply of " << expected.size() << " single-byte segments";
    }
}

// A reply that comes after the client gave up on it lands before the next
// request's: what a client must not take for the next reply.
TEST(SimNetwork, LateReplyComesAfterItsTime)
{
    SimProcess sim = Listening({"--late", "600"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line client = Client(sim);
    ASSERT_TRUE(client.Write(kQuery));
    // 200 ms of silence against a delay of 600 leaves 400 ms of slack for a slow machine.
    EXPECT_TRUE(client.ReadFor(200ms).empty()) << "no reply long before its time";
    EXPECT_EQ(ToHex(client.Read(9, kBound)), kReply);
}

TEST(SimNetwork, ConnectionsBeyondTheLimitAreDropped)
{
    SimProcess sim = Listening({"--connections", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line first = Client(sim);
    ASSERT_TRUE(first.Write(kQuery));
    ASSERT_EQ(ToHex(first.Read(9, kBound)), kReply) << "the first client is being served";

    // The kernel completes a connection from the listen backlog, so connecting succeeds even
    // though the server goes on to drop it. The limit shows as a close and not as a refusal.
    Line second = Client(sim);
    ASSERT_TRUE(second.IsOpen()) << "the connection is accepted, then dropped";
    EXPECT_TRUE(ClosedByServer(second, kBound));

    ASSERT_TRUE(first.Write(kQuery));
    EXPECT_EQ(ToHex(first.Read(9, kBound)), kReply) << "the first client is still served";

    // Once the first has gone, a new one takes its place (as soon as the
    // server has seen the close).
    first.Close();
    // A client that connects before the server has noticed the close is dropped like the second
    // one, so the test tries again with new connections until one is answered or the bound has
    // passed.
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        Line next = Client(sim);
        served = next.Write(kQuery) && ToHex(next.Read(9, 500ms)) == kReply;
    }
    EXPECT_TRUE(served);
}

TEST(SimNetwork, ConnectionsBeyondTheLimitRefusedWhereAsked)
{
    SimProcess sim = Listening({"--connections", "1", "--over-limit", "refuse"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line first = Client(sim);
    // Once the first is answered, the server has taken it and stopped listening.
    ASSERT_TRUE(first.Write(kQuery));
    ASSERT_EQ(ToHex(first.Read(9, kBound)), kReply);

    // Cleared first so that the check below cannot pass on a value left by an earlier call.
    errno = 0;
    // Uses the bare descriptor and not a Line, because the outcome wanted here is a failed connect
    // and the errno it leaves.
    const int second = Connect(sim.Device());
    EXPECT_LT(second, 0) << "a second connection is refused";
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    // No Line owns this descriptor, so it has to be closed by hand if the connection was made
    // after all.
    if (second >= 0)
        close(second);

    first.Close();
    bool served = false;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        Line next = Client(sim);
        served = next.IsOpen() && next.Write(kQuery) && ToHex(next.Read(9, 500ms)) == kReply;
        // A refused connect returns at once; without the 20 ms pause the loop would hammer the
        // port until the server listens again.
        if (!next.IsOpen())
            poll(nullptr, 0, 20);  // the server listens again once it has seen the close
    }
    EXPECT_TRUE(served) << "listening again once the first has gone";
}

TEST(SimNetwork, TwoClientsAtOnceEachGetTheirReply)
{
    // A limit of 2 is just enough for both clients to stay connected at the same time.
    SimProcess sim = Listening({"--framing", "mbap", "--connections", "2"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line a = Client(sim), b = Client(sim);
    ASSERT_TRUE(a.Write(FromHex("00 0A 00 00 00 06 01 03 00 00 00 02")));
    ASSERT_TRUE(b.Write(FromHex("00 0B 00 00 00 06 01 03 00 00 00 02")));
    // Read in the opposite order to the writes: the answer to a waits in its own socket, and the
    // transactions 0A and 0B show that neither client got the other's reply.
    EXPECT_EQ(ToHex(b.Read(13, kBound)), "00 0B 00 00 00 07 01 03 04 09 C4 17 70");
    EXPECT_EQ(ToHex(a.Read(13, kBound)), "00 0A 00 00 00 07 01 03 04 09 C4 17 70");
}

// A transparent device server passes the line's bytes on to whoever is
// connected: the other client hears the reply too, and a reply that comes
// late reaches a client that connected since.
TEST(SimNetwork, RtuLineBytesReachEveryClient)
{
    // 400 ms is the time in which the asker must leave and the newcomer connect before the reply
    // is sent.
    SimProcess sim = Listening({"--late", "400"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line watcher = Client(sim);
    {
        // The inner block ends right after the write, so the asker's connection is closed long
        // before its reply is due.
        Line asker = Client(sim);
        ASSERT_TRUE(asker.Write(kQuery));
    }
    Line newcomer = Client(sim);
    ASSERT_TRUE(newcomer.IsOpen()) << std::strerror(errno);
    // Neither of these two clients sent a request; the bytes come to them because they are
    // connected when the line speaks.
    EXPECT_EQ(ToHex(newcomer.Read(9, kBound)), kReply);
    EXPECT_EQ(ToHex(watcher.Read(9, kBound)), kReply);
}

TEST(SimNetwork, ServesClientsThatComeAndGo)
{
    for (const auto& [framing, request, reply] :
         {std::tuple{"rtu", kQuery, kReply}, std::tuple{"mbap", kMbapQuery, kMbapReply}}) {
        SCOPED_TRACE(framing);
        // With a single connection allowed, a client that has gone must be noticed before the next
        // can be served, and the delay of 100 ms makes sure that the first one leaves with its
        // reply outstanding.
        SimProcess sim = Listening({"--framing", framing, "--connections", "1", "--late", "100"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        {
            // Gone before its reply is due.
            Line impatient = Client(sim);
            ASSERT_TRUE(impatient.Write(request));
        }
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            bool served = false;
            const auto deadline = std::chrono::steady_clock::now() + kBound;
            // An attempt may meet a server that has not yet seen the previous client leave, so
            // each round retries with a new connection until the bound.
            while (!served && std::chrono::steady_clock::now() < deadline) {
                Line client = Client(sim);
                ASSERT_TRUE(client.IsOpen()) << std::strerror(errno);
                served = client.Write(request) && ToHex(client.Read(FromHex(reply).size(), 1000ms)) == reply;
            }
            EXPECT_TRUE(served);
        }
        // Signal 0 delivers nothing; kill just reports whether the process can be signalled.
        EXPECT_EQ(kill(sim.Pid(), 0), 0) << "the server outlives its clients";
    }
}

// Out of descriptors, the simulator leaves a waiting connection in the
// backlog without spinning on it, serves the clients it has, and takes the
// waiting one once a descriptor is free.
TEST(SimNetwork, OutOfDescriptorsWaitsCalmly)
{
    const std::string prlimit = qz::test::FindInPath("prlimit");
    if (prlimit.empty())
        GTEST_SKIP() << "no prlimit (util-linux) here";
    // Sets both the soft and the hard limit to 8 open descriptors, then runs the simulator in its
    // place. Standard streams and the listening socket count towards the 8, so fewer clients than
    // that fit.
    qz::test::ChildProcess sim({prlimit, "--nofile=8:8", SimProcess::Program(), "--listen", "127.0.0.1:0"});
    // The address is complete once its newline has arrived; until then the output could end in the
    // middle of the port.
    ASSERT_TRUE(sim.Read(kBound, [](const std::string& out) { return out.find('\n') != std::string::npos; }))
        << "no address from the simulator";
    const std::string address = sim.Out().substr(0, sim.Out().find('\n'));

    std::vector<Line> served;
    std::optional<Line> waiting;
    // Connecting works even when the server has no descriptor left, thanks to the backlog. The
    // sign of the limit is therefore the first client whose query gets no answer within 500 ms.
    while (!waiting && served.size() < 8) {
        Line client = Line::Adopt(Connect(address));
        ASSERT_TRUE(client.IsOpen()) << std::strerror(errno);
        ASSERT_TRUE(client.Write(kQuery));
        if (ToHex(client.Read(9, 500ms)) == kReply)
            served.push_back(std::move(client));
        else
            waiting.emplace(std::move(client));
    }
    ASSERT_TRUE(waiting.has_value()) << "8 descriptors took " << served.size() << " clients";
    // The steps below use front() and pop_back(), which need at least one served client.
    ASSERT_FALSE(served.empty());

    // A while at the limit: a simulator that spun on its listener would burn it all.
    EXPECT_TRUE(waiting->ReadFor(1000ms).empty());
    ASSERT_TRUE(served.front().Write(kQuery));
    EXPECT_EQ(ToHex(served.front().Read(9, kBound)), kReply) << "the clients it has are served";

    // Destroying the Line closes its socket, and the server gets a descriptor back once it sees
    // that.
    served.pop_back();
    // Nothing is written again here: the query sent in the loop has been waiting in the connection
    // since then and is answered after the server accepts it.
    EXPECT_EQ(ToHex(waiting->Read(9, kBound)), kReply) << "taken once a descriptor is free";

    rusage usage{};
    sim.Stop(SIGTERM, kBound, &usage);
    // User and system time are added, because a loop over a failing accept would spend much of its
    // time in the kernel.
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The waiting client spent 500 ms in the loop and 1000 ms in ReadFor without an answer.
    // Spinning through that would cost well over a second of CPU, and 0.5 leaves room for normal
    // work.
    EXPECT_LT(cpu, 0.5) << "seconds of CPU over more than a second at the limit";
}

TEST(SimNetwork, MbapGatewayDropsAStreamThatIsNotModbusTcp)
{
    SimProcess sim = Listening({"--framing", "mbap"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line rtu = Client(sim);
    // This is an RTU frame. Read as a Modbus TCP header, its third and fourth bytes, 02 00, are
    // the protocol number, which has to be 0.
    ASSERT_TRUE(rtu.Write(FromHex("FA 25 02 00 00 01 99 FE")));
    EXPECT_TRUE(ClosedByServer(rtu, kBound));
    // A new connection is answered as usual, so the bad stream costs its own client the connection
    // and not the server its service.
    Line mbap = Client(sim);
    ASSERT_TRUE(mbap.Write(kMbapQuery));
    EXPECT_EQ(ToHex(mbap.Read(13, kBound)), kMbapReply);
}

TEST(SimNetwork, NoiseReachesTheClient)
{
    // The line's noise goes on whether anyone is connected or not: unlimited
    // here, so that a client that connects late still hears some.
    SimProcess sim = Listening({"--noise", "--noise-rate", "2000", "--seed", "7"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line client = Client(sim);
    // Counts the bytes and ignores their values, since what the client hears depends on when it
    // connected.
    EXPECT_EQ(client.Read(16, kBound).size(), 16U);
}

TEST(SimNetwork, RefusesBadListenOptions)
{
    // The first seven are malformed addresses: no port, no host, a port above 65535, a port that
    // is no number, and IPv6 forms with missing, unclosed or empty brackets. The rest are an
    // unknown framing, network options without --listen, values out of range, --over-limit refuse
    // without a --connections limit, and options that do not go together, such as --bad-crc with
    // Modbus TCP, whose frames carry no checksum.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "localhost"},
        {"--listen", ":5020"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:port"},
        {"--listen", "::1:5020"},
        {"--listen", "[::1"},
        {"--listen", "[]:5020"},
        {"--listen", "127.0.0.1:0", "--framing", "ascii"},
        {"--framing", "mbap"},
        {"--segments", "2"},
        {"--late", "100"},
        {"--connections", "1"},
        {"--listen", "127.0.0.1:0", "--over-limit", "refuse"},
        {"--listen", "127.0.0.1:0", "--connections", "1", "--over-limit", "reset"},
        {"--listen", "127.0.0.1:0", "--segments", "0"},
        {"--listen", "127.0.0.1:0", "--connections", "0"},
        {"--listen", "127.0.0.1:0", "--strict-baud"},
        {"--listen", "127.0.0.1:0", "--framing", "mbap", "--bad-crc"},
        {"--listen", "127.0.0.1:0", "--framing", "mbap", "--echo"},
        {"--listen", "127.0.0.1:0", "--framing", "mbap", "--noise"},
        {"--listen", "127.0.0.1:0", "--device", "/dev/null"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto run = qz::test::RunSimToEnd(args);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        // Standard output is where the address is announced, so it must stay empty when nothing
        // listens.
        EXPECT_EQ(run.out, "") << "nothing announced";
        EXPECT_NE(run.err.find("qz7731r-sim: "), std::string::npos) << "a reason on stderr";
    }
}

TEST(SimNetwork, PortInUseIsExit1)
{
    SimProcess first = Listening({});
    ASSERT_TRUE(first.Running()) << first.Error();
    // Device() holds the port the first simulator really got, so the second asks for one that is
    // certainly taken.
    const auto second = qz::test::RunSimToEnd({"--listen", first.Device()});
    // Exit code 1 is for a failure at run time; options that are wrong in themselves give 2, as in
    // the test above.
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("cannot listen on " + first.Device()), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "") << "no address announced";
}

}  // namespace
