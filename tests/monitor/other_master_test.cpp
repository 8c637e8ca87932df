// Two masters on one line: a transparent device server (the simulator's
// RTU over TCP, which hands every reply to every connection) with the
// monitor and qz7731r-cli on it at once. Each reads only its own replies:
// the CLI reads from register 1, so that a reply taken from the other
// would show the humidity as the temperature. The server is instant, or
// paced as a 9600 line, where the other's reply can come first and ours a
// whole exchange behind it; or so paced and hearing frames as a module
// does, where ours, sent while the other's exchange is on the line, is lost.
#include "tests/cli/CliProcess.h"
#include "tests/monitor/Engines.h"
#include "tests/support/Emulation.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

namespace qz::test {
namespace {

using namespace std::chrono_literals;

int ExitOf(ChildProcess& child, std::chrono::milliseconds bound = 20s)
{
    const auto status = child.Wait(bound);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

// The temperatures of the state messages received for one topic.
std::vector<double> Temperatures(const std::vector<std::string>& lines, const std::string& topic)
{
    static const std::regex temperature("\"temperature\":(-?[0-9.]+)");
    std::vector<double> values;
    for (const std::string& l : lines) {
        std::smatch m;
        if (l.rfind(topic + " ", 0) == 0 && std::regex_search(l, m, temperature))
            values.push_back(std::stod(m[1]));
    }
    return values;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Server {
    const char* name;
    std::vector<std::string> options;  // beside --listen and --framing rtu
};

class OtherMaster : public ::testing::TestWithParam<Server> {};

TEST_P(OtherMaster, TheMonitorAndTheCliOnOneTransparentServerReadOnlyTheirOwnReplies)
{
    // Under qemu-user every process runs translated: the monitor's polls
    // come further apart than the CLI's listen before its first request,
    // and that request's reply cannot be placed in time before the line's
    // timing is known (one exchange), so the first row can be the other's.
    // A sanitizer's build runs each process some times slower, with the same effect.
    if (!GetParam().options.empty() && (BuiltForEmulator() || kSanitized))
        GTEST_SKIP() << "a paced line's first exchange cannot be placed in time under an emulator or a sanitizer";
    TempFolder folder;
    const int brokerPort = FreePort();
    Broker broker(brokerPort, folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    std::vector<std::string> simArgs{"--listen", "127.0.0.1:0", "--framing", "rtu", "--temperature", "23.45",
                                     "--humidity", "51.50"};
    simArgs.insert(simArgs.end(), GetParam().options.begin(), GetParam().options.end());
    SimProcess sim(simArgs);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string port = "rtu+tcp://" + sim.Device();
    const std::string line = "127.0.0.1_" + sim.Device().substr(sim.Device().rfind(':') + 1);
    Subscriber sub(brokerPort, {"qz7731r/#"}, "test-other-master");
    MonitorProcess monitor({"--port", port, "--addresses", "1", "--interval", "20", "--metrics", "127.0.0.1:0",
                            "--mqtt", "mqtt://127.0.0.1:" + std::to_string(brokerPort), "--name", "om"});
    const int metrics = monitor.MetricsPort();
    ASSERT_GT(metrics, 0) << monitor.Output();
    const std::string topic = "qz7731r/om/" + line + "/1/state";
    ASSERT_TRUE(sub.WaitFor([&](const auto& l) { return !Temperatures(l, topic).empty(); })) << monitor.Output();

    const CliRun cli = RunCli({"poll", "--port", port, "--start", "1", "--interval", "10", "--count", "200"}, 60s);
    // Every reading the CLI printed is its own (registers 1 and 2: 51.50, 0.00).
    const auto rows = Lines(cli.out);
    EXPECT_GT(rows.size(), 0u) << cli.err;
    const auto wrongRows = std::count_if(rows.begin(), rows.end(),
                                         [](const std::string& row) { return row.find(" 51.50 0.00") == std::string::npos; });
    EXPECT_EQ(wrongRows, 0) << "of " << rows.size() << " rows\n" << cli.out << cli.err << monitor.Output();
    EXPECT_NE(cli.err.find("线路上还有另一个主站"), std::string::npos) << cli.err;
    // A reading dropped as another master's is exit 4; one run without any, 0.
    EXPECT_EQ(cli.exitCode, rows.size() == 200 ? 0 : 4) << cli.err;

    ASSERT_TRUE(monitor.WaitFor("线路上还有另一个主站")) << monitor.Output();
    const HttpReply scrape = HttpGet(metrics, "/metrics");
    EXPECT_GT(Sample(scrape.body, "qz7731r_other_master_frames_total{line=\"" + line + "\"}").value_or(0), 0)
        << scrape.body;
    // The monitor published only its own readings: never the humidity as the temperature.
    EXPECT_TRUE(sub.WaitFor([&](const auto& l) { return Temperatures(l, topic).size() > 3; })) << monitor.Output();
    const auto published = Temperatures(sub.Lines(), topic);
    const auto wrongPublished = std::count_if(published.begin(), published.end(), [](double t) { return t != 23.45; });
    EXPECT_EQ(wrongPublished, 0) << "of " << published.size() << " published";
    // Another master's polls take none of the module's answers away: it stays online.
    EXPECT_EQ(monitor.Output().find("已离线"), std::string::npos) << monitor.Output();
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

INSTANTIATE_TEST_SUITE_P(Servers, OtherMaster,
                         ::testing::Values(Server{"Instant", {}}, Server{"Paced", {"--pace"}},
                                           Server{"PacedStrictGap", {"--pace", "--strict-gap"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qz::test
