// Section 10: the monitor's Modbus TCP gateway on a bus paced as a real
// 9600 line: a round trip through it beside the same exchange on the line,
// four clients at full rate beside polling at --interval 0, and the
// instructions per gateway request.
#include "bench/Callgrind.h"
#include "bench/Peers.h"
#include "bench/Scrape.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "tests/monitor/Engines.h"
#include "tests/support/SimProcess.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <sstream>
#include <thread>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

constexpr long kRate = 9600;
// One exchange on the wire, as in section 9: query (8), the 3.5-character silence, reply (9).
constexpr double kExchangeSeconds = (8 + 3.5 + 9) * 10.0 / kRate;

// The gateway's port from the line that announces it; 0 until then.
int GatewayPort(const std::string& out)
{
    const auto end = out.find(" 提供 Modbus TCP 网关");
    return end == std::string::npos ? 0 : std::atoi(out.c_str() + out.rfind(':', end) + 1);
}

// Port 0 lets the system pick free ports for metrics and gateway, so both must be read back from
// the running monitor.
std::vector<std::string> MonitorArgs(const test::SimProcess& sim, const std::string& addresses,
                                     const std::string& interval)
{
    return {"--port", sim.Link(), "--addresses", addresses, "--interval", interval, "--metrics", "127.0.0.1:0",
            "--gateway", "127.0.0.1:0"};
}

int WaitGateway(test::MonitorProcess& m)
{
    // Both messages must appear, the gateway's and the one holding "已打开", each within its own 30
    // s. Otherwise the result is 0, which callers take as a sign to skip the measurement.
    if (!m.WaitFor(" 提供 Modbus TCP 网关", 30s) || !m.WaitFor("已打开", 30s))
        return 0;
    return GatewayPort(m.Output());
}

// `n` round trips of one libmodbus master, µs each.
std::vector<double> RoundTrips(ModbusMaster& master, int n)
{
    // A failed query adds nothing and is not repeated, so the result can hold fewer than n times,
    // or none.
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
        if (const auto t = master.QueryMicros())
            times.push_back(*t);
    }
    return times;
}

}  // namespace

Section GatewaySection(const Options& options)
{
    Section out;
    const bool quick = options.quick;
    const int n = quick ? 100 : 500;
    out.Say("\n## 10. The monitor's Modbus TCP gateway\n\n");
    out.Say("`qz7731r-monitor --gateway 127.0.0.1:0` in front of the simulator's bus paced as a real line "
            "(`--pace`, 9600 8N1); the clients are libmodbus's `modbus_new_tcp` (`modbus_read_registers` of the "
            "two registers of module 1). Wire limit of one exchange as in section 9: %.2f ms, %.1f exchanges/s.\n\n",
            kExchangeSeconds * 1000, 1 / kExchangeSeconds);

    // ------------------------------------------------ round trip
    Progress("gateway: round trip beside the line");
    // Both are taken against the same simulator, one after the other, so the two table rows differ
    // only in the path to the module.
    Summary direct, through;
    {
        test::SimProcess sim({"--address", "1", "--pace", "--baud", std::to_string(kRate)});
        if (sim.Running()) {
            {
                // The inner block destroys this master before the monitor opens the same link; a
                // Modbus serial line has room for one master at a time.
                ModbusMaster master(sim.Link(), static_cast<int>(kRate));
                if (master.ok())
                    direct = Summarise(RoundTrips(master, n));
            }
            // At one poll a second, only about one in 46 back-to-back requests can meet a poll.
            // That barely moves the median but can show in the p99.
            test::MonitorProcess m(MonitorArgs(sim, "1", "1000"));
            if (const int port = WaitGateway(m)) {
                ModbusMaster master(ModbusMaster::Tcp{"127.0.0.1", port});
                if (master.ok())
                    through = Summarise(RoundTrips(master, n));
            }
            m.Child().Signal(SIGTERM);
            m.Child().Wait(30s);
        }
    }
    out.Say("%d round trips, back to back, on one module paced at 9600: libmodbus on the line itself "
            "(`modbus_new_rtu` on the pty), then libmodbus's TCP client through the gateway while the monitor "
            "polls the module at its interval (1000 ms).\n\n",
            n);
    out.Say("| | p50 (ms) | p99 (ms) | mean (ms) |\n|---|---|---|---|\n");
    out.Say("| on the line (`modbus_new_rtu`) | %s | %s | %s |\n", Ms(direct.median).c_str(), Ms(direct.p99).c_str(),
            Ms(direct.mean).c_str());
    out.Say("| through the gateway (`modbus_new_tcp`) | %s | %s | %s |\n\n", Ms(through.median).c_str(),
            Ms(through.p99).c_str(), Ms(through.mean).c_str());
    // The comparison uses medians: with 22 ms on the line, the gateway passes up to 23.1 ms.
    out.goals.push_back({"gateway: round trip p50 ≤ 1.05× the same exchange on the line, paced 9600, polls at interval",
                         Ratio(through.median, direct.median), through.median <= 1.05 * direct.median,
                         "a request that finds a poll on the bus waits for it"});

    // ------------------------------------------------ four clients and polling
    Progress("gateway: four clients at full rate beside polling at --interval 0");
    constexpr int kClients = 4;
    // NaN marks a figure that was not measured. Comparisons with NaN are false, so the bus-use
    // goal counts as missed if this part never runs.
    double busUse = NAN, polled = NAN, passed = NAN;
    std::vector<Summary> waits(kClients);
    {
        test::SimProcess sim({"--bus", "1,2,3,4,5", "--pace", "--baud", std::to_string(kRate)});
        test::MonitorProcess m(MonitorArgs(sim, "1-5", "0"));
        // Checking the simulator first avoids sitting out WaitGateway's timeouts with no line to
        // open, and the metrics port is asked for only once the gateway is up.
        const int port = sim.Running() ? WaitGateway(m) : 0;
        const int metrics = port ? m.MetricsPort() : 0;
        if (metrics > 0) {
            std::atomic<bool> measuring{false}, done{false};
            // Sized before the threads start, so the outer vector never moves. Each client appends
            // only to its own element, and the main thread reads them after the joins, which is
            // why no lock is needed.
            std::vector<std::vector<double>> times(kClients);
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                // The index is captured by value because the loop changes it. Everything else is
                // captured by reference, which holds because the threads are joined before these
                // variables go out of scope.
                clients.emplace_back([&, c] {
                    ModbusMaster master(ModbusMaster::Tcp{"127.0.0.1", port});
                    while (master.ok() && !done) {
                        const auto t = master.QueryMicros();
                        if (t && measuring)
                            times[c].push_back(*t);
                    }
                });
            }
            std::this_thread::sleep_for(1s);  // all four connected and going
            // The counters are running totals, so subtracting this first scrape removes whatever
            // was counted during connection and warm-up.
            const std::string a = Scrape(metrics);
            measuring = true;
            // The clock is read just after each scrape returns, so the span matches the distance
            // between the two counts.
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(quick ? 5s : 20s);
            const std::string b = Scrape(metrics);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // Recording stops before the clients are told to leave; otherwise round trips from the
            // wind-down, when fewer clients compete for the bus, would shorten the waits.
            measuring = false;
            done = true;
            // Each client finishes the query it is in before it sees the flag. Destroying a thread
            // that is still joinable would end the program.
            for (auto& t : clients)
                t.join();
            polled = (Total(b, "qz7731r_requests_total") - Total(a, "qz7731r_requests_total")) / seconds;
            passed = (Total(b, "qz7731r_gateway_requests_total") - Total(a, "qz7731r_gateway_requests_total")) / seconds;
            // For example, 9.2 polls and 37 gateway requests a second make 46.2 × 0.02135 s, a bus
            // use of about 0.987.
            busUse = (polled + passed) * kExchangeSeconds;
            // A request's wait: its round trip less its own exchange, in exchanges.
            for (int c = 0; c < kClients; ++c) {
                std::vector<double> w;
                // Microseconds become seconds, then exchanges, less the request's own one: 106,771
                // µs is 5 exchanges in all, so a wait of 4.
                for (const double t : times[c])
                    w.push_back(t / 1e6 / kExchangeSeconds - 1);
                waits[c] = Summarise(w);
            }
        }
        m.Child().Signal(SIGTERM);
        m.Child().Wait(30s);
    }
    out.Say("Four libmodbus TCP clients, each asking again as soon as its reply is in, while the monitor polls five "
            "modules at `--interval 0` on the same paced line; bus use is the exchanges of both (from /metrics) "
            "times the wire time of one, over the time; a request's wait is its round trip less one exchange's wire "
            "time, in exchanges.\n\n");
    out.Say("| polls/s | gateway requests/s | bus use (of the wire limit) |\n|---|---|---|\n| %.1f | %.1f | %.3f× |\n\n",
            polled, passed, busUse);
    out.Say("| client | requests | wait p50 (exchanges) | wait p99 (exchanges) |\n|---|---|---|---|\n");
    // The goal takes the worst client, so one that is starved cannot hide behind the others. The
    // first p99 has to replace the NaN explicitly, since std::max with NaN as its first argument
    // would return NaN each time.
    double worstP99 = NAN;
    for (int c = 0; c < kClients; ++c) {
        out.Say("| %d | %zu | %.2f | %.2f |\n", c + 1, waits[c].n, waits[c].median, waits[c].p99);
        worstP99 = std::isnan(worstP99) ? waits[c].p99 : std::max(worstP99, waits[c].p99);
    }
    out.Say("\n");
    out.goals.push_back({"gateway: four clients at full rate plus polling at interval 0: bus use ≥ 0.9× the wire limit",
                         Printf("%.3f×", busUse), busUse >= 0.9, ""});
    out.goals.push_back({"gateway: each client's p99 wait ≤ 5 exchanges", Printf("%.2f worst", worstP99),
                         worstP99 <= 5, ""});

    // ------------------------------------------------ instructions per request
    double perRequest = NAN;
    if (!test::FindInPath("valgrind").empty()) {
        Progress("gateway: instructions per request (callgrind)");
        // Holds the callgrind output of both runs and must outlive them, because the counts are
        // read from files in it.
        test::TempFolder folder;
        test::SimProcess sim({"--address", "1", "--pace", "--baud", std::to_string(kRate)});
        // Polls an hour apart: after the first, the line carries the gateway's requests only.
        const auto measure = [&](int requests) -> std::pair<double, double> {
            // The request count in the name keeps the second run from overwriting the first one's
            // profile.
            const std::string file = folder.Path() + "/gateway-" + std::to_string(requests) + ".callgrind";
            std::vector<std::string> args = MonitorArgs(sim, "1", "3600000");
            args.insert(args.begin(), test::MonitorProcess::Program());
            test::ChildOptions o;
            // With stderr merged into stdout, the wait below and GatewayPort see the announcements
            // whichever stream they are written to.
            o.err = test::ChildOptions::Stream::ToStdout;
            test::ChildProcess m(Callgrind(file, args), o);
            // A monitor that does not get this far within 60 s yields NaN, which carries through
            // the subtraction and division into perRequest.
            if (!m.Read(60s, [](const std::string& s) { return s.find("已打开") != std::string::npos &&
                                                              s.find(" 提供 Modbus TCP 网关") != std::string::npos; }))
                return {NAN, NAN};
            // Counts answered requests only, so the divisor is the work really done and not the
            // number asked for.
            int done = 0;
            {
                ModbusMaster master(ModbusMaster::Tcp{"127.0.0.1", GatewayPort(m.Out())});
                for (int i = 0; i < requests && master.ok(); ++i)
                    done += master.QueryMicros().has_value();
            }
            // Callgrind writes its totals when the program ends, so the monitor has to be stopped
            // before Instructions reads the file.
            m.Stop(SIGTERM, 60s);
            return {Instructions(file), done};
        };
        const int small = quick ? 50 : 200;
        const auto [irSmall, nSmall] = measure(small);
        const auto [irLarge, nLarge] = measure(2 * small);
        // Start-up, first poll and shutdown cost about the same in both runs and cancel out. If
        // 200 requests took 60 million instructions and 400 took 64 million, the result would be 4
        // million / 200 = 20,000.
        perRequest = (irLarge - irSmall) / (nLarge - nSmall);
    }
    out.Say("Instructions per gateway request (callgrind, all the monitor's threads: the gateway's, the line's; the "
            "difference of a run of N and one of 2N requests of one libmodbus client, polls an hour apart): %s "
            "(section 9's monitor: about 17,000 per poll of its own).\n\n",
            std::isnan(perRequest) ? "valgrind is not installed" : Us(perRequest).c_str());
    return out;
}

}  // namespace qz::bench
