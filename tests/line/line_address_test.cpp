// Line names as the user writes them: each network form read, each missing
// or bad part refused with a Chinese message that names it.
#include "line/LineAddress.h"
#include "line/PortEntry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qz::line::LineAddress;
using qz::line::ParseLineAddress;
using Kind = LineAddress::Kind;

// A row is a round trip: text is parsed, kind, host and port are compared, and back is what Text()
// must rebuild from them. It differs from text only where the parser drops something.
struct Good {
    const char* text;
    Kind kind;
    const char* host;
    int port;
    const char* back;  // Text() again
};

const Good kGood[] = {
    {"rtu+tcp://127.0.0.1:4001", Kind::RtuOverTcp, "127.0.0.1", 4001, "rtu+tcp://127.0.0.1:4001"},
    {"tcp://plc-7.example.org:502", Kind::ModbusTcp, "plc-7.example.org", 502, "tcp://plc-7.example.org:502"},
    {"tcp://[::1]:1502", Kind::ModbusTcp, "::1", 1502, "tcp://[::1]:1502"},
    {"rtu+tcp://[fe80::1%eth0]:20108", Kind::RtuOverTcp, "fe80::1%eth0", 20108, "rtu+tcp://[fe80::1%eth0]:20108"},
    {"tcp://localhost:65535/", Kind::ModbusTcp, "localhost", 65535, "tcp://localhost:65535"},
    {"rtu+tcp://GATEWAY:1", Kind::RtuOverTcp, "GATEWAY", 1, "rtu+tcp://GATEWAY:1"},
};

TEST(LineAddress, NetworkFormsAreRead)
{
    for (const Good& g : kGood) {
        const auto parsed = ParseLineAddress(g.text);
        // Stops the test when nothing was parsed, since the checks below dereference address.
        ASSERT_TRUE(parsed.address) << g.text << ": " << parsed.error;
        EXPECT_EQ(parsed.address->kind, g.kind) << g.text;
        EXPECT_EQ(parsed.address->host, g.host) << g.text;
        EXPECT_EQ(parsed.address->port, g.port) << g.text;
        EXPECT_EQ(parsed.address->Text(), g.back) << g.text;
        EXPECT_TRUE(parsed.address->IsNetwork());
    }
}

TEST(LineAddress, DevicePathsPassAsTheyAre)
{
    // None of these holds "://", so each is taken as a device, even a relative path or one with a
    // colon in it, and comes back unchanged.
    for (const char* path : {"/dev/ttyUSB0", "/dev/pts/3", "ports/COM3", "./tty:odd"}) {
        const auto parsed = ParseLineAddress(path);
        ASSERT_TRUE(parsed.address) << path;
        EXPECT_EQ(parsed.address->kind, Kind::Device);
        EXPECT_EQ(parsed.address->device, path);
    }
}

TEST(LineAddress, TheOtherFramingKeepsHostAndPort)
{
    // Brackets must survive the change of scheme, or the port could not be told from the IPv6
    // address. OtherText() gives the whole address, OtherScheme() just its new beginning.
    EXPECT_EQ(ParseLineAddress("tcp://[::1]:502").address->OtherText(), "rtu+tcp://[::1]:502");
    EXPECT_EQ(ParseLineAddress("rtu+tcp://h:4001").address->OtherText(), "tcp://h:4001");
    EXPECT_EQ(ParseLineAddress("rtu+tcp://h:4001").address->OtherScheme(), "tcp://");
}

struct Bad {
    const char* text;
    const char* said;  // a part of the message
};

// 502 written with ten digits is refused though its value fits. 1.2.3 is not let through as a host
// name when it fails as an IPv4 address. ::1:502 needs brackets because its last colon could
// belong to the address or start the port.
const Bad kBad[] = {
    {"udp://127.0.0.1:502", "不支持的线路类型"},
    {"rtu://127.0.0.1:502", "不支持的线路类型"},
    {"tcp://", "缺少主机和端口"},
    {"tcp://:502", "缺少主机"},
    {"tcp://127.0.0.1", "缺少端口"},
    {"tcp://127.0.0.1:", "缺少端口"},
    {"rtu+tcp://[::1]", "缺少端口"},
    {"tcp://127.0.0.1:0", "端口有误"},
    {"tcp://127.0.0.1:65536", "端口有误"},
    {"tcp://127.0.0.1:5o2", "端口有误"},
    {"tcp://127.0.0.1:-1", "端口有误"},
    {"tcp://127.0.0.1:0000000502", "端口有误"},
    {"tcp://::1:502", "方括号"},
    {"tcp://[::1:502", "缺少 “]”"},
    {"tcp://[::g]:502", "IPv6 地址有误"},
    {"tcp://[]:502", "缺少主机"},
    {"tcp://[::1]x502", "“]” 后应为"},
    {"tcp://300.1.1.1:502", "主机有误"},
    {"tcp://1.2.3:502", "主机有误"},
    {"tcp://bad_host:502", "主机有误"},
    {"tcp://-lead.example:502", "主机有误"},
    {"tcp://a..b:502", "主机有误"},
    {"tcp://host name:502", "主机有误"},
    {"", "为空"},
};

TEST(LineAddress, MissingOrBadPartsAreNamed)
{
    for (const Bad& b : kBad) {
        const auto parsed = ParseLineAddress(b.text);
        EXPECT_FALSE(parsed.address) << b.text;
        EXPECT_NE(parsed.error.find(b.said), std::string::npos) << b.text << ": " << parsed.error;
    }
}

// A ports/COMn file as the window and the CLI both read it: the one address,
// or the fault with the window's short text and the CLI's sentence naming
// the file.
TEST(PortEntry, OneReaderForTheWindowAndTheCli)
{
    using Fault = qz::line::PortEntry::Fault;
    const struct {
        std::string content;
        Fault fault;
        const char* text;     // as shown
        const char* problem;  // in the window's tool tip
        const char* cli;      // in the CLI's message after the file's name
    } cases[] = {
        {"tcp://192.168.1.20:502\n", Fault::None, "tcp://192.168.1.20:502", "", ""},
        {"  rtu+tcp://[::1]:4001 \r\n", Fault::None, "rtu+tcp://[::1]:4001", "", ""},
        {"gateway in cabinet 2\n", Fault::NoAddress, "gateway in cabinet 2", "网络地址应写作", " 中没有网络地址（"},
        {"", Fault::NoAddress, "", "网络地址应写作", " 中没有网络地址（"},
        {"/dev/ttyUSB0\n", Fault::NoAddress, "/dev/ttyUSB0", "网络地址应写作", " 中没有网络地址（"},
        {"rtu+tcp://plc:\n", Fault::BadAddress, "rtu+tcp://plc:", "缺少端口", "：网络地址缺少端口"},
        {"tcp://a:1\ntcp://b:2\n", Fault::NotOneLine, "tcp://a:1\ntcp://b:2", "只有一行", "：文件应只有一行网络地址"},
        {"tcp://a:1\n" + std::string(2000, ' ') + "x", Fault::TooLong, "tcp://a:1", "过长", "：文件过长"},
    };
    // The process id keeps test programs that run at once from writing each other's file.
    const std::string path = ::testing::TempDir() + "qz7731r-port-entry-" + std::to_string(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 40));
        // The unnamed stream closes at the end of this statement, so the content is written out
        // before the reader opens the file; trunc clears the case before.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        const auto entry = qz::line::ReadPortEntry(path);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->fault, c.fault);
        EXPECT_EQ(entry->text, c.text);
        EXPECT_EQ(entry->address.has_value(), c.fault == Fault::None);
        // An empty string is found in any text, so a row without a fault passes here whatever is
        // said; the next check demands that nothing is.
        EXPECT_NE(entry->problem.find(c.problem), std::string::npos) << entry->problem;
        EXPECT_EQ(entry->problem.empty(), c.fault == Fault::None) << entry->problem;
        const auto cli = qz::line::AddressInFile(path);
        ASSERT_TRUE(cli);
        EXPECT_EQ(cli->address.has_value(), c.fault == Fault::None);
        if (c.fault == Fault::None) {
            EXPECT_EQ(cli->address->Text(), c.text);
            EXPECT_EQ(cli->error, "");
        } else {
            EXPECT_EQ(cli->error.rfind("端口文件 " + path + c.cli, 0), 0u) << cli->error;
        }
    }
    // Removed before the last check, which needs a path that names nothing.
    std::remove(path.c_str());
    // A device, or nothing at all, is no network entry.
    EXPECT_FALSE(qz::line::ReadPortEntry("/dev/null"));
    EXPECT_FALSE(qz::line::AddressInFile("/dev/null"));
    EXPECT_FALSE(qz::line::ReadPortEntry(path));
}

TEST(PortEntry, FramingsAreNamed)
{
    EXPECT_EQ(qz::line::FramingText(Kind::ModbusTcp), "Modbus TCP 服务器，单元标识为模块地址");
    EXPECT_EQ(qz::line::FramingText(Kind::RtuOverTcp), "串口服务器，RTU 帧经 TCP 原样传送");
}

}  // namespace

namespace {

// HOST:PORT as the monitor's listen address and broker and the simulator's
// --listen take it (port 0 allowed), and as a line's address does (from 1).
TEST(HostPort, OneReadingForEveryProgram)
{
    using Fault = qz::line::SplitHost::Fault;
    const struct {
        const char* text;
        int lowestPort;
        Fault fault;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:9731", 0, Fault::None, "127.0.0.1", 9731},
        {"[::1]:0", 0, Fault::None, "::1", 0},
        {"[fe80::1%eth0]:502", 1, Fault::None, "fe80::1%eth0", 502},
        {"broker.example.org:1883", 1, Fault::None, "broker.example.org", 1883},
        {"localhost:65535", 1, Fault::None, "localhost", 65535},
        {"localhost:0", 1, Fault::BadPort, "", 0},
        {"localhost:65536", 0, Fault::BadPort, "", 0},
        {"localhost:+80", 0, Fault::BadPort, "", 0},
        {"localhost:", 0, Fault::NoPort, "", 0},
        {"localhost", 0, Fault::NoPort, "", 0},
        {":9731", 0, Fault::NoHost, "", 0},
        {"[]:9731", 0, Fault::NoHost, "", 0},
        {"[::1:9731", 0, Fault::NoClosingBracket, "", 0},
        {"[::1]9731", 0, Fault::NoColonAfterBracket, "", 0},
        {"::1:9731", 0, Fault::Unbracketed, "", 0},
        {"[10.0.0.1]:1", 0, Fault::BadIPv6, "", 0},
        {"999.1.1.1:1", 0, Fault::BadHost, "", 0},
        {"under_score:1", 0, Fault::BadHost, "", 0},
        {"", 0, Fault::NoHost, "", 0},
    };
    for (const auto& c : cases) {
        const auto split = qz::line::SplitHostPort(c.text, c.lowestPort);
        EXPECT_EQ(split.fault, c.fault) << c.text;
        EXPECT_EQ(split.hostPort.has_value(), c.fault == Fault::None) << c.text;
        // Both functions must agree on each row, so a caller that does not need the reason gets
        // the same verdict.
        EXPECT_EQ(qz::line::ParseHostPort(c.text, c.lowestPort).has_value(), c.fault == Fault::None) << c.text;
        // Empty on a fault, which keeps the fillers from being compared.
        if (split.hostPort) {
            EXPECT_EQ(split.hostPort->host, c.host) << c.text;
            EXPECT_EQ(split.hostPort->port, c.port) << c.text;
        }
    }
}

}  // namespace
