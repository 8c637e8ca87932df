// Port numbers and line names resolved once: each spelling of a line
// reaches the one address it stands for, and what names nothing says so.
#include "line/OpenLink.h"
#include "line/PortNumbers.h"
#include "tests/support/NetServers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qz::line::LineAddress;
using qz::line::ResolveLine;

// A scratch directory for one test, removed when the test ends. The process id in its name keeps
// test programs that run side by side apart, but two of these alive in one process would share the
// same path. Entries go into its "ports" subfolder, while the tests hand ResolveLine the folder
// above it.
struct Folder {
    fs::path path = fs::path(::testing::TempDir()) / ("qz7731r-ports-" + std::to_string(getpid()));
    Folder() { fs::create_directories(path / "ports"); }
    ~Folder() { fs::remove_all(path); }
    // Binary mode keeps "\r\n" in the content as given. The stream is a temporary, so it is
    // flushed and closed by the end of the statement and the entry can be resolved straight away.
    void File(const std::string& entry, const std::string& content) const
    {
        std::ofstream(path / "ports" / entry, std::ios::binary) << content;
    }
    // The target is stored as given and need not exist. A relative one would be read from inside
    // "ports", so the tests pass absolute paths.
    void Link(const std::string& entry, const fs::path& target) const
    {
        fs::create_symlink(target, path / "ports" / entry);
    }
};

TEST(ResolveLine, TwoSpellingsOfALineResolveToOneAddress)
{
    const Folder f;
    f.File("COM1", "tcp://[::1]:502\n");
    f.File("COM2", "  tcp://[::1]:502/ \r\n");
    // Not a COM name, so it takes no number itself and is reached through the link COM3 alone.
    f.File("held", "rtu+tcp://10.0.3.5:4001");
    f.Link("COM3", f.path / "ports" / "held");
    f.Link("COM4", "/dev/null");
    // Listed in reverse on purpose: COM5 must still be ttyUSB0 and COM6 ttyUSB1, so the numbering
    // has to follow the sorted names and not the order of the listing.
    const qz::line::DeviceLister present = [] { return std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}; };
    const struct {
        const char* one;
        const char* other;
    } cases[] = {
        {"COM1", "tcp://[::1]:502"},          // an entry file and the address it holds
        {"COM2", "com1"},                     // blanks and a closing slash; the name in any case
        {"COM3", "rtu+tcp://10.0.3.5:4001"},  // a link to a file that holds an address
        {"COM4", "/dev/null"},                // a link to a device and the device
        {"COM5", "/dev/ttyUSB0"},             // numbered after the entries, in order
        {"Com6", "/dev/ttyUSB1"},
    };
    for (const auto& c : cases) {
        const auto one = ResolveLine(c.one, f.path.string(), present);
        const auto other = ResolveLine(c.other, f.path.string(), present);
        // These two must stop the test, since the comparison below dereferences both addresses.
        ASSERT_TRUE(one.address) << c.one << ": " << one.error;
        ASSERT_TRUE(other.address) << c.other << ": " << other.error;
        EXPECT_EQ(*one.address, *other.address)
            << c.one << " " << one.address->Text() << " / " << c.other << " " << other.address->Text();
    }
}

TEST(ResolveLine, WhatNamesNothingSaysWhy)
{
    const Folder f;
    f.File("COM2", "gateway in cabinet 2\n");
    // The two flags tell three failures apart: a well-formed name with no device behind it, a text
    // that is no line name at all, and, with both flags false, an entry that exists but holds no
    // address.
    const struct {
        const char* name;
        bool badName;
        bool nothingThere;
        std::string error;  // its beginning
    } cases[] = {
        {"COM1", false, true, "COM1 没有对应的设备"},
        {"COM2", false, false, "端口文件 " + (f.path / "ports" / "COM2").string() + " 中没有网络地址"},
        {"udp://10.0.3.5:4001", true, false, "不支持的线路类型"},
        {"tcp://10.0.3.5", true, false, "网络地址缺少端口"},
        {"", true, false, "线路名称为空"},
    };
    for (const auto& c : cases) {
        const auto r = ResolveLine(c.name, f.path.string());
        EXPECT_FALSE(r.address) << c.name;
        EXPECT_EQ(r.badName, c.badName) << c.name;
        EXPECT_EQ(r.nothingThere, c.nothingThere) << c.name;
        // rfind from position 0 is a test for a prefix, so the message may go on after the
        // expected words.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
    }
}

TEST(ResolveLine, PortNumbersAreCom1ToCom16InAnyCase)
{
    // Zero stands for "not a port number". The range ends at 16, a leading zero is accepted, and
    // the whole name has to match, so a prefix as in /dev/COM1 or a tail as in COM1x gives 0.
    const struct {
        const char* name;
        int number;
    } cases[] = {{"COM1", 1}, {"com16", 16}, {"cOm7", 7},  {"COM01", 1},     {"COM0", 0}, {"COM17", 0},
                 {"COM", 0},  {"COM-1", 0},  {"COM1x", 0}, {"/dev/COM1", 0}, {"XCOM1", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(qz::line::PortNumberOf(c.name), c.number) << c.name;
}

TEST(OpenLink, AFailureIsToldInTheOperatorsWordsWithItsName)
{
    // A loopback port that nobody listens on.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(qz::test::FreeTcpPort());

    // With an empty name the message quotes the address itself. A name that is given takes its
    // place, as the second case shows for the same absent device.
    const struct {
        std::string line;
        std::string name;
        std::string failure;
    } cases[] = {
        {"/dev/qz7731r-absent", "", "设备不存在：/dev/qz7731r-absent（串口无法打开）"},
        {"/dev/qz7731r-absent", "COM3（/dev/qz7731r-absent）",
         "设备不存在：COM3（/dev/qz7731r-absent）（串口无法打开）"},
        {refused, "", "无法连接 " + refused + "：连接被拒绝"},
    };
    for (const auto& c : cases) {
        qz::line::LinkOptions options;
        options.name = c.name;
        const auto address = qz::line::ParseLineAddress(c.line).address;
        ASSERT_TRUE(address);
        const qz::line::OpenedLink opened = qz::line::OpenLink(*address, options);
        EXPECT_FALSE(opened.link) << c.line;
        EXPECT_EQ(opened.failure.rfind(c.failure, 0), 0u) << opened.failure;
    }
}

}  // namespace
