// qz7731r-cli behind a third-party Modbus TCP gateway as the field has them
// (mbusd's way, played by the simulator's --gateway-wait): one request on
// the bus at a time, exception 0B after its own wait where no module
// answered, 04 to a function it does not pass; and a slow network.
#include "tests/cli/CliProcess.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using qz::test::CliRun;
using qz::test::RunCli;
using qz::test::SimProcess;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Server {
    std::unique_ptr<SimProcess> sim;
    std::string port;  // tcp://… or rtu+tcp://…
};

// The simulator's bus of modules 3 and 7 behind a gateway (mbap) or a
// transparent server (rtu), with `more` of its options.
Server Start(const std::string& framing, Args more, const std::string& log = {})
{
    Args args{"--listen", "127.0.0.1:0", "--framing", framing, "--bus", "3,7"};
    args.insert(args.end(), more.begin(), more.end());
    if (!log.empty())
        args.insert(args.end(), {"--log", log});
    Server s{std::make_unique<SimProcess>(args), {}};
    s.port = (framing == "mbap" ? "tcp://" : "rtu+tcp://") + s.sim->Device();
    return s;
}

struct GatewayCase {
    const char* name;
    const char* framing;
    Args server;     // the simulator's options beyond the bus
    Args command;    // the CLI's, without --port
    int exitCode;
    const char* out;  // stdout, with PORT for the server's address
    const char* says;  // a part of stderr ("" none)
    const char* never; // a part stderr must not hold ("" none)
};

class BehindAGateway : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(BehindAGateway, Answers)
{
    const GatewayCase& c = GetParam();
    const Server server = Start(c.framing, c.server);
    ASSERT_TRUE(server.sim->Running()) << server.sim->Error();
    Args args = c.command;
    args.insert(args.end(), {"--port", server.port});
    const CliRun run = RunCli(args, 60s);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    std::string out = c.out;
    for (auto at = out.find("PORT"); at != std::string::npos; at = out.find("PORT"))
        out.replace(at, 4, server.port);
    EXPECT_EQ(run.out, out) << run.err;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    if (*c.never) {
        EXPECT_FALSE(Has(run.err, c.never)) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, BehindAGateway,
    ::testing::Values(
        // 0B where no module is: nothing listed there, no collision, exit 0.
        GatewayCase{"ScanListsTheModulesAndNoCollision", "mbap", {"--gateway-wait", "300"},
                    {"scan", "--addresses", "1-8"}, 0, "PORT - 3 25.00 60.00\nPORT - 7 25.00 60.00\n", "",
                    "应答损坏"},
        GatewayCase{"ScanOfTheFieldsRangeMissesNone", "mbap", {"--gateway-wait", "300"},
                    {"scan", "--addresses", "3-7"}, 0, "PORT - 3 25.00 60.00\nPORT - 7 25.00 60.00\n", "", "应答损坏"},
        GatewayCase{"ScanOfNoModuleIsTheGatewaysWord", "mbap", {"--gateway-wait", "200"},
                    {"scan", "--addresses", "4-6"}, 0, "", "网关报告这些地址没有模块应答", "应答损坏"},
        GatewayCase{"ReadOfNoModuleIs3", "mbap", {"--gateway-wait", "200"}, {"read", "--address", "4"}, 3, "",
                    "网关报告该地址没有模块应答（异常码 0B）", ""},
        // A module behind a slow gateway is waited for, not missed.
        GatewayCase{"ASlowGatewaysReplyIsWaitedFor", "mbap", {"--gateway-wait", "2500", "--delay", "1500"},
                    {"read", "--address", "7"}, 0, "25.00 60.00\n", "", ""},
        GatewayCase{"ReadAddressRefusedNamesTheGateway", "mbap", {"--gateway-wait", "300", "--gateway-functions", "3,6"},
                    {"read-address"}, 4, "", "网关不转发模块的专用命令（功能码 25）", ""},
        GatewayCase{"ReadPassesWhereTheModulesOwnAreRefused", "mbap",
                    {"--gateway-wait", "300", "--gateway-functions", "3,6"}, {"read", "--address", "3"}, 0,
                    "25.00 60.00\n", "", ""},
        // A transparent server on a slow network: the late replies list their modules.
        GatewayCase{"ScanOverASlowNetworkListsTheModules", "rtu", {"--late", "150"}, {"scan", "--addresses", "1-8"}, 0,
                    "PORT - 3 25.00 60.00\nPORT - 7 25.00 60.00\n", "", "应答损坏"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check before a calibration asks read-address: refused by the gateway,
// no calibration frame goes out.
TEST(BehindAGateway, ACalibrationRefusedWritesNothing)
{
    char log[] = "/tmp/qz7731r-gateway-log-XXXXXX";
    const int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Args& calibrate : {Args{"calibrate", "temperature", "50"}, Args{"calibrate", "temperature", "50", "--all-modules"}}) {
        const Server server = Start("mbap", {"--gateway-wait", "300", "--gateway-functions", "3"}, log);
        ASSERT_TRUE(server.sim->Running()) << server.sim->Error();
        Args args = calibrate;
        args.insert(args.end(), {"--port", server.port});
        const CliRun run = RunCli(args, 30s);
        EXPECT_EQ(run.exitCode, 4) << run.err;
        EXPECT_TRUE(Has(run.err, "网关不转发模块的专用命令（功能码 25）")) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The gateway passed nothing of them to the bus.
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(Has(logged, "FA 06")) << logged;
    std::remove(log);
}

// A reply that comes after the wait is said; with --verbose, each one dropped.
TEST(BehindAGateway, AReplyAfterTheWaitIsSaid)
{
    const Server server = Start("mbap", {"--gateway-wait", "1000", "--delay", "400"});
    ASSERT_TRUE(server.sim->Running()) << server.sim->Error();
    const CliRun run = RunCli({"poll", "--address", "3", "--interval", "0", "--count", "4", "--timeout", "300",
                               "--verbose", "--port", server.port},
                              30s);
    EXPECT_EQ(run.exitCode, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(Has(run.err, "地址 3 的应答在等待 300 毫秒之后才到达，已丢弃")) << run.err;
    EXPECT_TRUE(Has(run.err, "丢弃迟到的应答：03 03 04")) << run.err;
}

}  // namespace
