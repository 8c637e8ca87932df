// The command line (operands that look like negative numbers, values after
// = or as the next word, options a command does not take) and the output.
#include "tools/cli/Commands.h"
#include "tools/cli/Options.h"
#include "tools/cli/Output.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using qz::cli::ParseArgs;

qz::cli::Parsed Parse(std::vector<std::string_view> args)
{
    args.insert(args.begin(), "qz7731r-cli");
    return ParseArgs(args, qz::cli::Commands());
}

TEST(Options, NegativeValuesAreOperandsAndValues)
{
    const auto p = Parse({"calibrate", "temperature", "-80", "--port", "COM3", "--retries=2"});
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.operands, (std::vector<std::string>{"temperature", "-80"}));
    EXPECT_EQ(*p.options.port, "COM3");
    EXPECT_EQ(*p.options.retries, "2");
    const auto q = Parse({"read", "--t-correction", "-1.5"});
    ASSERT_EQ(q.error, "");
    EXPECT_EQ(q.options.tCorrection, "-1.5");
}

struct BadLine {
    std::vector<std::string_view> args;
    const char* error;
};

class BadLines : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLines, AreNamed)
{
    EXPECT_EQ(Parse(GetParam().args).error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadLines,
    ::testing::Values(BadLine{{}, "缺少命令"},
                      BadLine{{"frob"}, "未知命令 frob"},
                      BadLine{{"read", "--frob"}, "未知选项 --frob"},
                      BadLine{{"read", "--port"}, "选项 --port 缺少值"},
                      BadLine{{"read", "--csv=1"}, "选项 --csv 不带值"},
                      BadLine{{"read-address", "--interval", "5"}, "命令 read-address 不接受选项 --interval"},
                      BadLine{{"read", "7"}, "命令 read 不带参数：7"},
                      BadLine{{"set-address", "1"}, "用法：set-address 原地址 目标地址"},
                      BadLine{{"calibrate", "temperature"}, "用法：calibrate temperature|humidity 值"},
                      BadLine{{"read", "--csv", "--json"}, "--csv 与 --json 只能选一个"},
                      BadLine{{"poll", "--json", "--interval", "5", "--csv"}, "--csv 与 --json 只能选一个"},
                      BadLine{{"ports", "--port", "COM1"}, "命令 ports 不接受选项 --port"},
                      BadLine{{"ports", "--rs485"}, "命令 ports 不接受选项 --rs485"},
                      BadLine{{"read", "--addresses", "1-5"}, "命令 read 不接受选项 --addresses"},
                      BadLine{{"scan", "--csv"}, "命令 scan 不接受选项 --csv"},
                      BadLine{{"scan", "3"}, "命令 scan 不带参数：3"}));

TEST(Options, LineOptionsForEveryCommandThatOpensOne)
{
    for (const std::string_view command : {"read", "poll", "read-address", "find", "scan"}) {
        const auto p = Parse({command, "--echo", "on", "--rs485"});
        ASSERT_EQ(p.error, "") << command;
        EXPECT_EQ(*p.options.echo, "on");
        EXPECT_TRUE(p.options.rs485);
    }
    const auto scan = Parse({"scan", "--addresses=3-12", "--baud", "19200"});
    ASSERT_EQ(scan.error, "");
    EXPECT_EQ(*scan.options.addresses, "3-12");
    EXPECT_EQ(Parse({"ports", "--config-dir", "/tmp", "--json", "--verbose"}).error, "");
}

// The command table is the one list: each row parses with its operands,
// is refused without them with its own usage, and the help names it.
TEST(Options, EveryRowOfTheCommandTable)
{
    for (const qz::cli::Command& c : qz::cli::Commands()) {
        std::vector<std::string_view> args{c.name};
        for (std::size_t i = 0; i < c.operands; ++i)
            args.push_back("1");
        const auto p = Parse(args);
        EXPECT_EQ(p.error, "") << c.name;
        ASSERT_NE(p.command, nullptr) << c.name;
        EXPECT_EQ(p.command->name, c.name);
        EXPECT_NE(c.run, nullptr) << c.name;
        auto withLine = args;
        withLine.push_back("--rs485");
        EXPECT_EQ(Parse(withLine).error.empty(), c.opensLine) << c.name;
        args.push_back("extra");
        EXPECT_EQ(Parse(args).error, c.operands == 0 ? "命令 " + std::string(c.name) + " 不带参数：extra"
                                                     : "用法：" + std::string(c.usage))
            << c.name;
        EXPECT_NE(std::string(qz::cli::HelpText()).find("  " + std::string(c.name) + " "), std::string::npos)
            << c.name;
    }
}

TEST(Options, HelpAndVersionNeedNoCommand)
{
    EXPECT_TRUE(Parse({"--help"}).options.help);
    EXPECT_TRUE(Parse({"help"}).options.help);
    EXPECT_TRUE(Parse({"--version"}).options.version);
    EXPECT_EQ(Parse({"--version"}).error, "");
}

TEST(Options, WholeNumbers)
{
    EXPECT_EQ(qz::cli::WholeNumber("50", 0, 100), 50);
    EXPECT_FALSE(qz::cli::WholeNumber("5.5", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("101", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("", 0, 100));
    EXPECT_FALSE(qz::cli::WholeNumber("-1", 0, 100));
}

}  // namespace

namespace {

TEST(Output, RowsInTheThreeFormats)
{
    const qz::cli::Values both{std::string("25.00"), std::string("-2.00")};
    const qz::cli::Values first{std::string("0"), std::nullopt};
    using qz::cli::Format;
    EXPECT_EQ(qz::cli::Row(Format::Plain, "T", both), "T 25.00 -2.00\n");
    EXPECT_EQ(qz::cli::Row(Format::Plain, "", first), "0 -\n");
    EXPECT_EQ(qz::cli::Row(Format::Csv, "T", first), "T,0,\n");
    EXPECT_EQ(qz::cli::Row(Format::Json, "T", first), "{\"time\":\"T\",\"temperature\":0,\"humidity\":null}\n");
    EXPECT_EQ(qz::cli::Header(Format::Csv, true), "time,temperature,humidity\n");
    EXPECT_EQ(qz::cli::Header(Format::Json, true), "");
}

}  // namespace

TEST(Options, ConnectOptionsForEveryCommandThatOpensALine)
{
    for (const std::string_view command : {"read", "poll", "read-address", "find", "scan", "station"}) {
        const auto p = Parse({command, "--connect-timeout", "500", "--connect-delay=200"});
        ASSERT_EQ(p.error, "") << command;
        EXPECT_EQ(*p.options.connectTimeout, "500");
        EXPECT_EQ(*p.options.connectDelay, "200");
    }
    EXPECT_EQ(Parse({"ports", "--connect-delay", "200"}).error, "命令 ports 不接受选项 --connect-delay");
}
