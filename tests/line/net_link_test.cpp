// The network links against a scripted peer on loopback, for what no
// server we can run does on purpose: a Modbus TCP reply behind a stale
// one, an RTU reply on a Modbus TCP connection, an RTU reply that comes
// after its time-out and just before the next request's.
#include "line/NetLink.h"
#include "line/ReadReply.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"
#include "tests/support/Hex.h"
#include "tests/support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qz::line::Clock;
using qz::line::LineAddress;
using qz::line::Wait;
using qz::test::FromHex;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);
const Bytes kReply = FromHex("01 03 04 09 C4 17 70 B6 46");  // 25.00, 60.00
const Bytes kOther = FromHex("01 03 04 09 60 17 D6 77 DF");  // 24.00, 61.02

using Peer = qz::test::ScriptedPeer;
constexpr auto Take = &Peer::Take;
constexpr auto Send = &Peer::Send;
constexpr auto Mbap = &Peer::Mbap;

// The time-out starts before the Discard: whatever a link waits for there
// counts inside it.
Bytes Exchange(qz::line::Link& link, Clock::duration timeout, Wait& wait)
{
    const auto deadline = Clock::now() + timeout;
    EXPECT_TRUE(link.Discard());
    EXPECT_TRUE(link.Write(kQuery));
    qz::ReplyReader reply(qz::ExpectQueryReply(kQuery));
    wait = qz::line::ReadReply(link, reply, deadline);
    return {reply.Bytes().begin(), reply.Bytes().end()};
}

TEST(MbapLink, AStaleTransactionIsDroppedAndTheRightReplyTaken)
{
    Peer peer([](int fd) {
        const Bytes request = Take(fd, 12);
        ASSERT_EQ(request.size(), 12u);
        const auto id = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
        EXPECT_EQ(Bytes(request.begin() + 2, request.end()), FromHex("00 00 00 06 01 03 00 00 00 02"));
        Bytes both = Mbap(static_cast<std::uint16_t>(id - 1), kOther);  // an earlier request's, late
        const Bytes mine = Mbap(id, kReply);
        both.insert(both.end(), mine.begin(), mine.end());
        Send(fd, both);
        Take(fd, 1);  // until the link closes
    });
    qz::line::MbapLink link(peer.Address(LineAddress::Kind::ModbusTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    Wait wait{};
    EXPECT_EQ(Exchange(link, 5s, wait), kReply);
    EXPECT_EQ(wait, Wait::Complete);
    EXPECT_EQ(link.StaleDropped(), 1);
    link.Close();
}

TEST(MbapLink, AnRtuReplyIsNamedAsTheOtherFraming)
{
    Peer peer([](int fd) {
        Take(fd, 12);
        Send(fd, kReply);
        Take(fd, 1);
    });
    qz::line::MbapLink link(peer.Address(LineAddress::Kind::ModbusTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    Wait wait{};
    Exchange(link, 300ms, wait);
    EXPECT_EQ(wait, Wait::TimedOut);
    EXPECT_EQ(link.OtherFraming(), "服务器按 RTU 应答，请使用 " + peer.Address(LineAddress::Kind::RtuOverTcp).Text());
    link.Close();
}

TEST(RtuTcpLink, AReplyAfterItsTimeOutIsNotTheNextOnesReply)
{
    Peer peer([](int fd) {
        Take(fd, 8);
        const timespec late{0, 150'000'000};  // after the link's 100 ms
        nanosleep(&late, nullptr);
        Send(fd, kReply);
        Take(fd, 8);
        Send(fd, kOther);  // at once: this is the second request's reply
        Take(fd, 1);
    });
    qz::line::RtuTcpLink link(peer.Address(LineAddress::Kind::RtuOverTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    Wait wait{};
    EXPECT_TRUE(Exchange(link, 100ms, wait).empty());
    EXPECT_EQ(wait, Wait::TimedOut);
    EXPECT_EQ(Exchange(link, 2s, wait), kOther);
    EXPECT_EQ(wait, Wait::Complete);
    link.Close();
}

// ------------------------------------------------------- hostile servers

// Sends junk without a pause until the link closes.
void Flood(int fd)
{
    const Bytes junk(4096, 0x55);
    while (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
}

// Drops the connection with a reset, not a close.
void Reset(int fd)
{
    const linger now{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The MBAP request's transaction id, taken off the wire.
std::uint16_t TakeMbapRequest(int fd)
{
    const Bytes request = Take(fd, 12);
    return request.size() == 12 ? static_cast<std::uint16_t>(request[0] << 8 | request[1]) : 0;
}

struct HostileCase {
    const char* name;
    LineAddress::Kind kind;
    std::function<void(int fd)> script;
    std::chrono::milliseconds timeout;
    bool stopSoon;         // the stop flag is set 200 ms into the exchange
    Wait wait;             // how the exchange ends
    Bytes reply;           // what was taken as the reply (empty: none whole)
    std::string fault;     // how FramingFault() begins (empty: none)
    bool otherFraming;     // whether the other framing is named
};

class HostileServers : public ::testing::TestWithParam<HostileCase> {};

// Every case ends by its deadline or its stop (the bound below is twenty
// times the stop's time and far below the flood's time-out), and takes no
// reply that is not one, as the table says.
TEST_P(HostileServers, EachReadIsBoundedAndNothingIsMisread)
{
    const HostileCase& c = GetParam();
    volatile std::sig_atomic_t stop = 0;
    Peer peer([&c](int fd) { c.script(fd); });
    qz::line::NetOptions options;
    options.stop = &stop;
    auto link = qz::line::MakeNetLink(peer.Address(c.kind), options);
    const auto start = Clock::now();
    ASSERT_TRUE(link->Connect()) << link->Describe();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        const auto at = Clock::now() + 200ms;
        while (c.stopSoon && !done && Clock::now() < at)
            std::this_thread::sleep_for(5ms);
        if (c.stopSoon)
            stop = 1;
    });
    Wait wait = Wait::LineLost;
    qz::ReplyStream reply(kQuery, qz::ExpectQueryReply(kQuery), qz::EchoMode::Off);
    if (link->Discard() && link->Write(kQuery))
        wait = qz::line::ReadReply(*link, reply, start + c.timeout, &stop);
    done = true;
    stopper.join();
    const auto took = Clock::now() - start;
    EXPECT_EQ(wait, c.wait);
    EXPECT_EQ(reply.Complete() ? Bytes(reply.Result().Bytes().begin(), reply.Result().Bytes().end()) : Bytes{}, c.reply);
    const std::string fault = link->FramingFault();
    if (c.fault.empty())
        EXPECT_EQ(fault, "");
    else
        EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
    EXPECT_EQ(!link->OtherFraming().empty(), c.otherFraming) << link->OtherFraming();
    EXPECT_LT(took, c.stopSoon ? 4s : c.timeout + 4s);
    EXPECT_LE(reply.Junk().size(), qz::ReplyStream::kJunkKept);
    link->Close();
}

const Bytes kShort = FromHex("01 03 02 09 C4 00 00");  // one register where two were asked
const Bytes kFromTwo = FromHex("02 03 04 09 60 17 D6 00 00");  // another module's, late

Bytes Sealed(Bytes b)
{
    const qz::Crc16Bytes crc = qz::Crc16(b, static_cast<int>(b.size()) - 3);
    b[b.size() - 2] = crc.HiByte;
    b[b.size() - 1] = crc.LoByte;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServers,
    ::testing::Values(
        HostileCase{"RtuFloodEndsAtTheStop", LineAddress::Kind::RtuOverTcp, Flood, 30s, true, Wait::Interrupted, {},
                    "", false},
        HostileCase{"MbapFloodEndsAtTheStop", LineAddress::Kind::ModbusTcp, Flood, 30s, true, Wait::Interrupted, {},
                    "MBAP 协议标识错误", false},
        HostileCase{"RtuFloodEndsAtTheDeadline", LineAddress::Kind::RtuOverTcp, Flood, 300ms, false,
                    Wait::TimedOut, {}, "", false},
        HostileCase{"MbapShortFrameIsNotGluedToTheNext", LineAddress::Kind::ModbusTcp,
                    [](int fd) {
                        const auto id = TakeMbapRequest(fd);
                        Send(fd, Cat(Mbap(id, Sealed(kShort)), Mbap(id, kOther)));
                        Take(fd, 1);
                    },
                    5s, false, Wait::TimedOut, {}, "MBAP 应答长度错误", false},
        HostileCase{"MbapProtocolIdIsTold", LineAddress::Kind::ModbusTcp,
                    [](int fd) {
                        Bytes b = Mbap(TakeMbapRequest(fd), kReply);
                        b[3] = 1;
                        Send(fd, b);
                        Take(fd, 1);
                    },
                    300ms, false, Wait::TimedOut, {}, "MBAP 协议标识错误", false},
        HostileCase{"MbapForeignTransactionIsTold", LineAddress::Kind::ModbusTcp,
                    [](int fd) {
                        TakeMbapRequest(fd);
                        Send(fd, Mbap(0x7777, kReply));
                        Take(fd, 1);
                    },
                    300ms, false, Wait::TimedOut, {}, "MBAP 事务号错误", false},
        HostileCase{"RtuEchoIsNoModbusTcp", LineAddress::Kind::RtuOverTcp,
                    [](int fd) {
                        Send(fd, Take(fd, 8));
                        Take(fd, 1);
                    },
                    300ms, false, Wait::TimedOut, {}, "", false},
        HostileCase{"RtuMbapReplyIsTheOtherFraming", LineAddress::Kind::RtuOverTcp,
                    [](int fd) {
                        const Bytes request = Take(fd, 8);
                        Send(fd, {request[0], request[1], 0, 0, 0, 3, request[6], 0x83, 0x01});
                        Take(fd, 1);
                    },
                    300ms, false, Wait::TimedOut, {}, "", true},
        HostileCase{"RtuLateReplyOfAnotherModuleIsNotTaken", LineAddress::Kind::RtuOverTcp,
                    [](int fd) {
                        Take(fd, 8);
                        Send(fd, Cat(Sealed(kFromTwo), kReply));
                        Take(fd, 1);
                    },
                    5s, false, Wait::Complete, kReply, "", false},
        HostileCase{"RtuResetInAReplyIsALostLine", LineAddress::Kind::RtuOverTcp,
                    [](int fd) {
                        Take(fd, 8);
                        Send(fd, Bytes(kReply.begin(), kReply.begin() + 4));
                        std::this_thread::sleep_for(50ms);
                        Reset(fd);
                    },
                    5s, false, Wait::LineLost, {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The monitor's case: module 2 absent beside a healthy 1, on one
// connection. The late reply's wait counts inside each request's time-out,
// so module 1 is answered within its own time, each time.
TEST(RtuTcpLink, AnAbsentModuleDoesNotMakeTheNextOneTimeOut)
{
    const auto queryTwo = qz::QueryFrame(2, 3, 0, 2);
    const Bytes toTwo(queryTwo.begin(), queryTwo.end());
    Peer peer([&](int fd) {
        for (;;) {
            const Bytes request = Take(fd, 8);
            if (request.size() < 8)
                return;
            if (request[0] == 1)
                Send(fd, kReply);
        }
    });
    qz::line::RtuTcpLink link(peer.Address(LineAddress::Kind::RtuOverTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    for (int round = 0; round < 3; ++round) {
        const auto two = Clock::now() + 150ms;
        ASSERT_TRUE(link.Discard() && link.Write(toTwo));
        qz::ReplyStream none(qz::QueryFrame(2, 3, 0, 2), qz::ExpectQueryReply(qz::QueryFrame(2, 3, 0, 2)),
                             qz::EchoMode::Off);
        EXPECT_EQ(qz::line::ReadReply(link, none, two), Wait::TimedOut);
        const auto one = Clock::now() + 150ms;  // started before the Discard, as the monitor does
        ASSERT_TRUE(link.Discard() && link.Write(kQuery));
        qz::ReplyStream reply(kQuery, qz::ExpectQueryReply(kQuery), qz::EchoMode::Off);
        EXPECT_EQ(qz::line::ReadReply(link, reply, one), Wait::Complete) << "round " << round;
    }
    link.Close();
}

// A request left unanswered when the connection dropped owes nothing on the
// next connection: its first request is read at once, not after a wait.
TEST(RtuTcpLink, NothingUnansweredSurvivesANewConnection)
{
    int connection = 0;
    Peer peer(
        [&](int fd) {
            Take(fd, 8);
            if (connection++ == 0)
                return;  // dropped unanswered
            Send(fd, kReply);
            Take(fd, 1);
        },
        2);
    qz::line::RtuTcpLink link(peer.Address(LineAddress::Kind::RtuOverTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    Wait wait{};
    Exchange(link, 2s, wait);
    EXPECT_EQ(wait, Wait::LineLost);
    // A wait for a late reply would take twice the 2 s: this one must be
    // answered within its own 1 s.
    EXPECT_EQ(Exchange(link, 1s, wait), kReply);
    EXPECT_EQ(wait, Wait::Complete);
    EXPECT_EQ(link.Connections(), 2);
    link.Close();
}

// A connection lost, and not made again because the server is gone: the
// loss is said with the failure, not replaced by it.
TEST(TcpLink, AConnectionLostAndNotMadeAgainIsSaidWithTheFailure)
{
    LineAddress address;
    std::optional<qz::line::RtuTcpLink> link;
    {
        Peer peer([](int fd) { Take(fd, 8); }, 1);  // takes the request and drops the connection
        address = peer.Address(LineAddress::Kind::RtuOverTcp);
        link.emplace(address, qz::line::NetOptions{});
        ASSERT_TRUE(link->Connect()) << link->Describe();
        Wait wait{};
        Exchange(*link, 2s, wait);
        EXPECT_EQ(wait, Wait::LineLost);
    }  // nobody listens there any more
    EXPECT_FALSE(link->Discard());
    const std::string said = link->Describe();
    EXPECT_EQ(said.find("连接断开：" + address.Text()), 0u) << said;
    EXPECT_NE(said.find("；无法连接 " + address.Text() + "：连接被拒绝"), std::string::npos) << said;
    link->Close();
}

TEST(TcpLink, ANameThatDoesNotResolveIsSaidWithHostAndPort)
{
    // In a network namespace of its own (this thread's only), where the
    // look-up cannot leave the machine.
    bool isolated = false;
    bool connected = true;
    std::string said;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0)
            return;
        isolated = true;
        LineAddress a;
        a.kind = LineAddress::Kind::ModbusTcp;
        a.host = "qz7731r-test.invalid";
        a.port = 502;
        qz::line::NetOptions options;
        options.connectTimeout = std::chrono::milliseconds(2000);
        qz::line::MbapLink link(a, options);
        connected = link.Connect();
        said = link.Describe();
    }).join();
    if (!isolated)
        GTEST_SKIP() << "a network namespace needs root; without one the look-up could leave loopback";
    EXPECT_FALSE(connected);
    EXPECT_EQ(said.rfind("无法连接 tcp://qz7731r-test.invalid:502：主机名", 0), 0u) << said;
}

// What the socket brings, read without waiting as an event loop reads it,
// until `n` bytes came up or the time is out.
Bytes ReadReadyUntil(qz::line::TcpLink& link, std::size_t n)
{
    Bytes up;
    const auto until = Clock::now() + 5s;
    while (up.size() < n && Clock::now() < until) {
        pollfd pfd{link.PollFd(), POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0 && !link.ReadReady(up))
            break;
    }
    return up;
}

TEST(MbapLink, AStaleReplyHalfInAtTheNextRequestIsDroppedWhole)
{
    Peer peer([](int fd) {
        const Bytes first = Take(fd, 12);
        const Bytes late = Mbap(static_cast<std::uint16_t>(first[0] << 8 | first[1]), kOther);
        Send(fd, Bytes(late.begin(), late.begin() + 4));
        const Bytes second = Take(fd, 12);
        Send(fd, Bytes(late.begin() + 4, late.end()));
        Send(fd, Mbap(static_cast<std::uint16_t>(second[0] << 8 | second[1]), kReply));
        Take(fd, 1);
    });
    qz::line::MbapLink link(peer.Address(LineAddress::Kind::ModbusTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    Wait wait{};
    EXPECT_TRUE(Exchange(link, 200ms, wait).empty());
    EXPECT_EQ(wait, Wait::TimedOut);
    // The next request's Discard comes with the late reply half in: its
    // rest is read as the stale reply it is, not as the start of a header.
    EXPECT_EQ(Exchange(link, 5s, wait), kReply);
    EXPECT_EQ(wait, Wait::Complete);
    EXPECT_EQ(link.StaleDropped(), 1);
    link.Close();
}

TEST(MbapLink, ReadReadyHandsUpRepliesInRtuFormAndWhatIsNoMbapAsItCame)
{
    Peer peer([](int fd) {
        // The reply in pieces, as a slow gateway sends it.
        Bytes request = Take(fd, 12);
        const Bytes reply = Mbap(static_cast<std::uint16_t>(request[0] << 8 | request[1]), kReply);
        for (std::size_t at = 0; at < reply.size(); at += 4) {
            Send(fd, Bytes(reply.begin() + static_cast<std::ptrdiff_t>(at),
                           reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + 4))));
            std::this_thread::sleep_for(10ms);
        }
        Take(fd, 12);
        Send(fd, kReply);  // the other framing
        request = Take(fd, 12);
        Send(fd, Mbap(static_cast<std::uint16_t>(request[0] << 8 | request[1]), kOther));
        Take(fd, 1);
    });
    qz::line::MbapLink link(peer.Address(LineAddress::Kind::ModbusTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    ASSERT_TRUE(link.Write(kQuery));
    EXPECT_EQ(ReadReadyUntil(link, kReply.size()), kReply);
    ASSERT_TRUE(link.DropReady());
    ASSERT_TRUE(link.Write(kQuery));
    EXPECT_EQ(ReadReadyUntil(link, kReply.size()), kReply);
    EXPECT_EQ(link.OtherFraming(), "服务器按 RTU 应答，请使用 " + peer.Address(LineAddress::Kind::RtuOverTcp).Text());
    // After a discard the stream is read as Modbus TCP again.
    ASSERT_TRUE(link.DropReady());
    ASSERT_TRUE(link.Write(kQuery));
    EXPECT_EQ(ReadReadyUntil(link, kOther.size()), kOther);
    EXPECT_EQ(link.OtherFraming(), "");
    link.Close();
}

// What is read after a discard and before the next request (an event loop
// reads whatever comes) belongs to no request: the request forgets it.
TEST(MbapLink, WhatComesBetweenADiscardAndTheNextRequestIsForgottenByIt)
{
    std::promise<void> discarded;
    Peer peer([done = discarded.get_future().share()](int fd) {
        // After the discard, which would otherwise take them first on a loaded machine.
        done.wait_for(10s);
        Send(fd, kReply);  // RTU bytes nobody asked for
        const Bytes request = Take(fd, 12);
        Send(fd, Mbap(static_cast<std::uint16_t>(request[0] << 8 | request[1]), kOther));
        Take(fd, 1);
    });
    qz::line::MbapLink link(peer.Address(LineAddress::Kind::ModbusTcp), {});
    ASSERT_TRUE(link.Connect()) << link.Describe();
    ASSERT_TRUE(link.DropReady());
    discarded.set_value();
    EXPECT_EQ(ReadReadyUntil(link, kReply.size()), kReply);
    EXPECT_FALSE(link.OtherFraming().empty());
    ASSERT_TRUE(link.Write(kQuery));
    EXPECT_EQ(link.OtherFraming(), "");
    EXPECT_EQ(ReadReadyUntil(link, kOther.size()), kOther);
    link.Close();
}

TEST(TcpLink, AConnectInStepsEndsConnectedOrSaysWhy)
{
    Peer listening([](int fd) { Take(fd, 1); });
    const int refusing = [] {
        Peer closed([](int) {});
        const int port = closed.Port();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // lets the peer's accept end
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
        return port;
    }();
    const struct {
        int port;
        bool connects;
    } cases[] = {{listening.Port(), true}, {refusing, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        LineAddress address = listening.Address(LineAddress::Kind::RtuOverTcp);
        address.port = static_cast<std::uint16_t>(c.port);
        qz::line::RtuTcpLink link(address, {});
        using Connecting = qz::line::TcpLink::Connecting;
        Connecting step = link.BeginConnect(qz::line::ResolveHost(address.host, address.port, Clock::now() + 5s));
        const auto until = Clock::now() + 5s;
        while (step == Connecting::Pending && Clock::now() < until) {
            pollfd pfd{link.PollFd(), POLLOUT, 0};
            poll(&pfd, 1, 50);
            step = link.ContinueConnect();
        }
        EXPECT_EQ(step, c.connects ? Connecting::Connected : Connecting::Failed);
        EXPECT_EQ(link.IsOpen(), c.connects);
        if (!c.connects) {
            EXPECT_EQ(link.Describe(), "无法连接 " + address.Text() + "：连接被拒绝（该端口没有程序监听）");
        }
        link.Close();
    }
}

}  // namespace
