// Two masters on one line: a transparent device server (the simulator's
// RTU over TCP, which hands every reply to every connection) with the
// monitor and qz7731r-cli on it at once. Each reads only its own replies:
// the CLI reads from register 1, so that a reply taken from the other
// would show the humidity as the temperature.
#include "tests/cli/CliProcess.h"
#include "tests/monitor/Engines.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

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

TEST(OtherMaster, TheMonitorAndTheCliOnOneTransparentServerReadOnlyTheirOwnReplies)
{
    TempFolder folder;
    const int brokerPort = FreePort();
    Broker broker(brokerPort, folder.Path());
    ASSERT_TRUE(broker.Start()) << broker.Error();
    SimProcess sim({"--listen", "127.0.0.1:0", "--framing", "rtu", "--temperature", "23.45", "--humidity", "51.50"});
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
    for (const std::string& row : rows)
        EXPECT_NE(row.find(" 51.50 0.00"), std::string::npos) << row;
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
    for (const double t : published)
        EXPECT_DOUBLE_EQ(t, 23.45);
    monitor.Child().Signal(SIGTERM);
    EXPECT_EQ(ExitOf(monitor.Child()), 0) << monitor.Output();
}

}  // namespace
}  // namespace qz::test
