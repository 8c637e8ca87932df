// Line names as the user writes them: each network form read, each missing
// or bad part refused with a Chinese message that names it.
#include "line/LineAddress.h"

#include <gtest/gtest.h>

namespace {

using qz::line::LineAddress;
using qz::line::ParseLineAddress;
using Kind = LineAddress::Kind;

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
    for (const char* path : {"/dev/ttyUSB0", "/dev/pts/3", "ports/COM3", "./tty:odd"}) {
        const auto parsed = ParseLineAddress(path);
        ASSERT_TRUE(parsed.address) << path;
        EXPECT_EQ(parsed.address->kind, Kind::Device);
        EXPECT_EQ(parsed.address->device, path);
    }
}

TEST(LineAddress, TheOtherFramingKeepsHostAndPort)
{
    EXPECT_EQ(ParseLineAddress("tcp://[::1]:502").address->OtherText(), "rtu+tcp://[::1]:502");
    EXPECT_EQ(ParseLineAddress("rtu+tcp://h:4001").address->OtherText(), "tcp://h:4001");
    EXPECT_EQ(ParseLineAddress("rtu+tcp://h:4001").address->OtherScheme(), "tcp://");
}

struct Bad {
    const char* text;
    const char* said;  // a part of the message
};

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

}  // namespace
