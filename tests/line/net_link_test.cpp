// The network links against a scripted peer on loopback, for what no
// server we can run does on purpose: a Modbus TCP reply behind a stale
// one, an RTU reply on a Modbus TCP connection, an RTU reply that comes
// after its time-out and just before the next request's.
#include "line/NetLink.h"
#include "line/ReadReply.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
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

// One connection's far side, played by `script` on its own thread.
class Peer {
public:
    explicit Peer(std::function<void(int fd)> script)
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd >= 0) {
                script(fd);
                close(fd);
            }
        });
    }
    ~Peer()
    {
        thread_.join();
        close(listener_);
    }
    LineAddress Address(LineAddress::Kind kind) const
    {
        LineAddress a;
        a.kind = kind;
        a.host = "127.0.0.1";
        a.port = static_cast<std::uint16_t>(port_);
        return a;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

Bytes Take(int fd, std::size_t n)
{
    Bytes bytes(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, bytes.data() + got, n - got);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
}

void Send(int fd, const Bytes& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

// An MBAP reply carrying an RTU reply's PDU under transaction id `id`.
Bytes Mbap(std::uint16_t id, const Bytes& rtu)
{
    Bytes b{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0,
            static_cast<std::uint8_t>(rtu.size() - 2)};
    b.insert(b.end(), rtu.begin(), rtu.end() - 2);
    return b;
}

Bytes Exchange(qz::line::Link& link, Clock::duration timeout, Wait& wait)
{
    EXPECT_TRUE(link.Discard());
    EXPECT_TRUE(link.Write(kQuery));
    qz::ReplyReader reply(qz::ExpectQueryReply(kQuery));
    wait = qz::line::ReadReply(link, reply, Clock::now() + timeout);
    return reply.Bytes();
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

}  // namespace
