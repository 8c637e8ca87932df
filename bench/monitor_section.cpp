// Section 9: the plant monitor on a bus of five modules paced as a real
// 9600 line: bus use, scrapes while polling, CPU per exchange beside the
// CLI's poll, memory over many exchanges, a broker outage, and eight such
// lines in one monitor (their scaling, instructions and memory per module).
#include "bench/Callgrind.h"
#include "bench/Capture.h"
#include "bench/Peers.h"
#include "bench/Scrape.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "tests/monitor/Engines.h"
#include "tests/support/SimProcess.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <sys/wait.h>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

constexpr long kRate = 9600;
// One exchange back to back on the wire, as Modbus RTU allows it: the
// silence before the request (3.5 characters of 11 bits, the rule the tools
// keep), the query (8), the module's turnaround (the simulated module
// answers 3.5 characters of 10 bits after the query: the silence before the
// reply) and the reply (9); a byte is 10 bits. A rate above it is a fault.
constexpr double kSilenceBits = 3.5 * 11;
// That is 205 bits of characters plus 38.5 of silence, 243.5 bit times in all: about 25.36 ms an
// exchange, or 39.4 exchanges/s. Both the bus goals and the lengths of several runs come from this
// value, so a change here moves pass limits as well as durations.
constexpr double kExchangeWireSeconds = ((8 + 3.5 + 9) * 10.0 + kSilenceBits) / kRate;

// Resident memory of another process, KiB.
long ResidentOf(pid_t pid)
{
    // A process that has exited but is not yet reaped has no VmRSS line, and a reaped one has no
    // file, so both give -1. Callers therefore read the memory before they signal the monitor.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // atol starts after the six characters of the label, skips blanks and stops at the unit,
        // so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

std::vector<std::string> Args(const test::SimProcess& sim, const std::string& interval, std::vector<std::string> more)
{
    // Port 0 lets the kernel choose a free port for /metrics, so callers have to learn the real
    // one from MetricsPort() before they can scrape.
    std::vector<std::string> args = {"--port", sim.Link(), "--addresses", "1-5", "--interval", interval,
                                     "--metrics", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool WaitExchanges(int port, double at, std::chrono::seconds bound = 60s)
{
    // `at` is compared with the monitor's running total since it started, not with the exchanges
    // since this call: waiting for 2,000 and then for 20,000 waits for 18,000 more. The bound is
    // checked only between scrapes, and running out of it returns false.
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (Total(Scrape(port), "qz7731r_requests_total") >= at)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A monitor run at --interval 0 for about `exchanges`, ended by SIGTERM: its
// CPU (wait4) and its exchanges.
struct Run {
    // NAN marks a value that was not measured. It carries through the caller's subtractions and
    // divisions, and a comparison with it is false, so a failed run cannot pass a goal judged by
    // wait4's CPU.
    double cpu = NAN;
    double exchanges = NAN;
    double seconds = NAN;
};
Run MonitorRun(const test::SimProcess& sim, double exchanges)
{
    Run r;
    test::MonitorProcess m(Args(sim, "0", {}));
    const int port = m.MetricsPort();
    const auto start = Clock::now();
    // Waited out by the clock: scrapes would cost the monitor CPU of their own.
    if (port <= 0)
        return r;
    // For 1000 exchanges this is about 25.4 s, for 100 about 2.5 s. The monitor need not do
    // exactly that many, so the caller divides by the scraped count and not by the number asked
    // for.
    std::this_thread::sleep_for(std::chrono::duration<double>(exchanges * kExchangeWireSeconds));
    // One scrape counts them; at most the exchange under way follows it.
    r.exchanges = Total(Scrape(port), "qz7731r_requests_total");
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.Child().Signal(SIGTERM);
    // The wait that reaps the child fills this in, so it covers the whole life of the process,
    // start-up and shutdown included. MonitorSection removes that fixed part by subtracting a
    // short run from a long one. A failed exit leaves cpu at NAN although exchanges and seconds
    // are already set.
    rusage usage{};
    const auto status = m.Child().Wait(30s, &usage);
    if (!status || test::ChildProcess::ExitCode(*status) != 0)
        return r;
    r.cpu = CpuMicros(usage);
    return r;
}

Run CliRun(const test::SimProcess& sim, int count)
{
    Run r;
    const auto start = Clock::now();
    // --count ends the run by itself, so the number of exchanges is known without a scrape or a
    // signal, unlike in MonitorRun. That holds only if the CLI exits with 0; otherwise all three
    // fields stay NAN.
    const Captured c = RunCapturing({QZ_BENCH_CLI_PATH, "poll", "--interval", "0", "--count", std::to_string(count),
                                     "--port", sim.Link(), "--timeout", "300"},
                                    600s, {"\n", true, true, {}});
    if (!c.started || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0)
        return r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu = CpuMicros(c.usage);
    r.exchanges = count;
    return r;
}


// The wire time of `exchanges` on one line, and a second to start in.
std::chrono::duration<double> WireTime(double exchanges)
{
    // 100 exchanges give about 3.5 s and 1000 about 26.4 s. The length need not be exact, since
    // MonitorInstructions also returns how many exchanges were really made.
    return std::chrono::duration<double>(exchanges * kExchangeWireSeconds) + 1s;
}

// The monitor under callgrind with `args` for `run` once it serves: its
// instructions and its exchanges.
std::pair<double, double> MonitorInstructions(std::vector<std::string> args, std::chrono::duration<double> run,
                                              const std::string& folder)
{
    // Runs in the same folder share this file name, so a result has to be read before the next run
    // starts. The function does so by returning the number and not the path.
    const std::string file = folder + "/monitor.callgrind";
    args.insert(args.begin(), test::MonitorProcess::Program());
    test::ChildOptions options;
    // Folding stderr into stdout lets Read find the ready message whichever of the two streams
    // carries it.
    options.err = test::ChildOptions::Stream::ToStdout;
    test::ChildProcess m(Callgrind(file, args), options);
    if (!m.Read(60s, [](const std::string& o) { return o.find("/metrics 提供读数") != std::string::npos; }))
        return {NAN, NAN};
    const auto end = m.Out().find("/metrics 提供读数");
    const int port = std::atoi(m.Out().c_str() + m.Out().rfind(':', end) + 1);
    std::this_thread::sleep_for(run);
    // The order matters: the scrape needs the monitor still serving, and callgrind writes its
    // totals when the program ends, so the monitor has to be stopped before the file is read. The
    // cost of shutting down falls in both runs of a pair and largely cancels in their difference.
    const double n = Total(Scrape(port), "qz7731r_requests_total");
    m.Stop(SIGTERM, 60s);
    return {Instructions(file), n};
}

double CliInstructions(const test::SimProcess& sim, int count, const std::string& folder)
{
    const std::string file = folder + "/cli.callgrind";
    test::ChildOptions options;
    options.out = test::ChildOptions::Stream::Discard;
    options.err = test::ChildOptions::Stream::Discard;
    test::ChildProcess c(Callgrind(file, {QZ_BENCH_CLI_PATH, "poll", "--interval", "0", "--count",
                                          std::to_string(count), "--port", sim.Link(), "--timeout", "300"}),
                         options);
    // A wait that runs out leaves the status empty and gives NAN, as does a non-zero exit, so the
    // profile of an incomplete run is not used.
    const auto status = c.Wait(600s);
    return status && test::ChildProcess::ExitCode(*status) == 0 ? Instructions(file) : NAN;
}

// A configuration of one line of five modules per simulator, the first
// `count` of them, all at interval 0, /metrics on a free port.
std::string LinesConfig(const std::vector<std::unique_ptr<test::SimProcess>>& sims, std::size_t count,
                        const std::string& folder)
{
    // `count` must not exceed sims.size(), as the index is not checked. The sections are named
    // from l1 upwards because MeasureLines looks its series up by those names.
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += Printf("[line l%zu]\nport = %s\nbaud = %ld\naddresses = 1-5\ninterval = 0\n\n", i + 1,
                       sims[i]->Link().c_str(), kRate);
    text += "[metrics]\nlisten = 127.0.0.1:0\n";
    const std::string path = folder + "/lines-" + std::to_string(count) + ".conf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a monitor is given its path. The count in the name lets the one-line and the
    // eight-line file share a folder.
    std::ofstream(path) << text;
    return path;
}

// One monitor over `lines` lines: good exchanges/s in all and on its slowest
// and fastest line over `window` after a warm-up, and its resident memory then.
struct LinesRun {
    double good = NAN, slowest = NAN, fastest = NAN;
    long rss = -1;
};
LinesRun MeasureLines(const std::string& config, std::size_t lines, std::chrono::seconds window)
{
    LinesRun r;
    test::MonitorProcess m({"--config", config});
    const int port = m.MetricsPort();
    // The warm-up: about a second of every line, every module read.
    if (port > 0 && WaitExchanges(port, 40.0 * static_cast<double>(lines))) {
        const std::string a = Scrape(port);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        const std::string b = Scrape(port);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::string ok = "result=\"ok\"}";
        // Only the growth between the two scrapes counts, so the warm-up drops out: 40 good
        // replies before and 820 after a 20 s window give 39 a second.
        r.good = (Total(b, "qz7731r_requests_total{", ok) - Total(a, "qz7731r_requests_total{", ok)) / seconds;
        // These are the starting values for a minimum and a maximum: the first line sets both, and
        // with a single line slowest and fastest end up equal.
        r.slowest = INFINITY;
        r.fastest = 0;
        for (std::size_t i = 1; i <= lines; ++i) {
            // The closing quote is part of the match; without it l1 would also take in the series
            // of a line named l10.
            const std::string series = "qz7731r_requests_total{line=\"l" + std::to_string(i) + "\"";
            const double one = (Total(b, series, ok) - Total(a, series, ok)) / seconds;
            r.slowest = std::min(r.slowest, one);
            r.fastest = std::max(r.fastest, one);
        }
        r.rss = ResidentOf(m.Child().Pid());
    }
    m.Child().Signal(SIGTERM);
    m.Child().Wait(30s);
    return r;
}

}  // namespace

// Runs the measurements one after another and adds the text, tables and goals of each to the
// section. Several of them share the simulator `sim`, and each monitor lives in a block or
// function of its own, so it has ended before the next program opens the same pty. Later parts
// reuse earlier results: the instructions per exchange of one line become the baseline for eight.
// If the shared simulator does not start, the section ends early without goals.
Section MonitorSection(const Options& options)
{
    Section out;
    const bool quick = options.quick;
    out.Say("\n## 9. Plant monitor (`qz7731r-monitor`)\n\n");
    out.Say("Five modules on one line (`qz7731r-sim --bus 1,2,3,4,5 --pace --strict-gap`, 9600 8N1, each byte at "
            "its wire time, each reply after the request's wire time and the module's 3.5-character turnaround; a "
            "request that follows the line's last byte within 3.5 characters is glued to it and not answered). "
            "Wire limit of one exchange, with Modbus RTU's silence before each request: (8 + 3.5 + 9) characters "
            "× 10 bits + 3.5 × 11 bits = %.1f bit times / 9600 = %.2f ms, %.2f exchanges/s. A figure above 1.0× "
            "of it is a fault (frames closer than the rule), not a result.\n\n",
            kExchangeWireSeconds * kRate, kExchangeWireSeconds * 1000, 1 / kExchangeWireSeconds);

    test::SimProcess sim({"--bus", "1,2,3,4,5", "--pace", "--strict-gap", "--baud", std::to_string(kRate)});
    if (!sim.Running()) {
        out.Say("The simulator did not start: %s\n", sim.Error().c_str());
        return out;
    }

    // ------------------------------------------------ bus use at --interval 0
    Progress("monitor: bus use at --interval 0");
    double rate = NAN, okShare = NAN;
    {
        test::MonitorProcess m(Args(sim, "0", {}));
        const int port = m.MetricsPort();
        if (port > 0 && WaitExchanges(port, 20)) {
            const std::string a = Scrape(port);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(quick ? 5s : 20s);
            const std::string b = Scrape(port);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            // Failed requests count here too, since they occupy the bus as well. Their share shows
            // in okShare, which covers the whole run up to the second scrape, warm-up included.
            const double n = Total(b, "qz7731r_requests_total") - Total(a, "qz7731r_requests_total");
            rate = n / seconds;
            double ok = 0;
            for (int address = 1; address <= 5; ++address)
                ok += Total(b, "qz7731r_requests_total{line=\"COM1\",address=\"" + std::to_string(address) +
                                   "\",result=\"ok\"}");
            okShare = ok / Total(b, "qz7731r_requests_total");
        }
        m.Child().Signal(SIGTERM);
        m.Child().Wait(30s);
    }
    // ------------------------------------------------ the CLI back to back
    Progress("monitor: the CLI's poll --interval 0 on the same kind of line");
    double cliRate = NAN, cliGlued = NAN;
    bool cliAllGood = false;
    {
        // The folder is declared before the simulator that logs into it, so it is destroyed after
        // it.
        test::TempFolder folder;
        const std::string log = folder.Path() + "/requests.log";
        test::SimProcess one({"--pace", "--strict-gap", "--baud", std::to_string(kRate), "--log", log});
        const int count = quick ? 100 : 400;
        const Captured c = RunCapturing({QZ_BENCH_CLI_PATH, "poll", "--interval", "0", "--count", std::to_string(count),
                                         "--port", one.Link(), "--timeout", "300"},
                                        600s, {"\n", true, true, {}});
        cliAllGood = c.started && WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
        const std::vector<long long> times = LogTimes(log);
        // With 400 logged requests, times[5] is the sixth, and from there to the last there are
        // 394 intervals, hence size − 6. The times are in microseconds, so 1e6 turns the span into
        // seconds. With ten entries or fewer cliRate stays NAN and the goal fails.
        if (times.size() > 10)  // the first few left out: the program's start
            cliRate = static_cast<double>(times.size() - 6) / (static_cast<double>(times.back() - times[5]) / 1e6);
        std::ifstream in(log);
        cliGlued = 0;
        for (std::string line; std::getline(in, line);)
            cliGlued += line.find(" glued ") != std::string::npos;
    }
    // About 39.4 exchanges/s, so the two goals below accept rates from about 37.5 up to 39.4.
    const double limit = 1 / kExchangeWireSeconds;
    out.Say("| | exchanges/s | of the wire limit | good replies |\n|---|---|---|---|\n");
    out.Say("| `qz7731r-monitor --interval 0`, 5 modules | %.2f | %s | %.2f %% |\n", rate, Ratio(rate, limit).c_str(),
            okShare * 100);
    out.Say("| `qz7731r-cli poll --interval 0`, 1 module | %.2f | %s | %s (%.0f requests glued) |\n\n", cliRate,
            Ratio(cliRate, limit).c_str(), cliAllGood ? "all" : "not all", cliGlued);
    out.goals.push_back({"monitor: bus use at --interval 0 within 0.95× to 1.0× the wire limit with silences (5 "
                         "modules, paced 9600)",
                         Ratio(rate, limit), rate >= 0.95 * limit && rate <= limit, ""});
    out.goals.push_back({"CLI poll --interval 0 ≥ 0.95× (and ≤ 1.0×) the wire limit with silences (paced 9600)",
                         Ratio(cliRate, limit), cliRate >= 0.95 * limit && cliRate <= limit && cliAllGood, ""});

    // ------------------------------------------------ a silent module among five
    Progress("monitor: a silent module among five at --interval 0");
    // A retry costs one 300 ms time-out, under 1 % of a 35 s window, so a monitor that leaves the
    // silent module alone in between stays well inside the 0.9× goal. The quick window is shorter
    // than the 30 s between retries.
    const auto window = quick ? 10s : 35s;  // the full one holds a retry
    double withoutIt = NAN, withIt = NAN, neverOffline = NAN;
    {
        // Addresses 1-4 answer; 5 is asked too in the second run and never answers.
        test::SimProcess four({"--bus", "1,2,3,4", "--pace", "--baud", std::to_string(kRate)});
        // Runs a fresh monitor on the same simulator and gives the rate of good replies from 1-4
        // only. Address 5 has no part in the sum, so what it costs shows purely as time taken from
        // the others. NAN comes back if the monitor does not serve or settle.
        const auto othersRate = [&](const std::string& addresses, const std::string& offlineAfter) {
            test::MonitorProcess m({"--port", four.Link(), "--addresses", addresses, "--interval", "0", "--metrics",
                                    "127.0.0.1:0", "--offline-after", offlineAfter});
            const int port = m.MetricsPort();
            double r = NAN;
            // Measured once the silent one is offline (its three time-outs are a start-up cost).
            const bool settled = addresses == "1-4" || offlineAfter != "3" ? WaitExchanges(port, 20)
                                                                           : m.WaitFor("地址 5 的模块", 60s);
            // Waiting for the message about address 5 suits only the run where it soon goes
            // offline. With 1-4 no module is silent, and 1000 time-outs of 300 ms take 300 s, far
            // beyond the 60 s bound, so those two runs wait for 20 exchanges instead.
            if (port > 0 && settled) {
                const auto ok = [&] {
                    const std::string metrics = Scrape(port);
                    double sum = 0;
                    for (int address = 1; address <= 4; ++address)
                        sum += Total(metrics, "qz7731r_requests_total{line=\"COM1\",address=\"" +
                                                  std::to_string(address) + "\",result=\"ok\"}");
                    return sum;
                };
                const double a = ok();
                const auto t0 = Clock::now();
                std::this_thread::sleep_for(window);
                r = (ok() - a) / std::chrono::duration<double>(Clock::now() - t0).count();
            }
            m.Child().Signal(SIGTERM);
            m.Child().Wait(30s);
            return r;
        };
        if (four.Running()) {
            withoutIt = othersRate("1-4", "3");
            withIt = othersRate("1-5", "3");
            // Four good exchanges take about 101 ms and one time-out another 300 ms, so about 10
            // good exchanges/s can be expected here, a quarter of the rate without the silent
            // module.
            neverOffline = othersRate("1-5", "1000");  // as before: asked at every turn
        }
    }
    out.Say("A silent module among five: addresses 1-4 answer, 5 never does (`--offline-after 3`, `--offline-retry "
            "30`, the defaults; time-out 300 ms), at `--interval 0` on the same paced line, over %lld s once 5 is "
            "offline; beside the same monitor asking only 1-4:\n\n",
            static_cast<long long>(window.count()));
    out.Say("| | good exchanges/s of 1-4 |\n|---|---|\n| asking 1-4 | %.1f |\n| asking 1-5, 5 silent | %.1f (%s) "
            "|\n| asking 1-5, 5 silent, `--offline-after 1000` (never offline: 5 asked at every turn) | %.1f (%s) |\n\n",
            withoutIt, withIt, Ratio(withIt, withoutIt).c_str(), neverOffline, Ratio(neverOffline, withoutIt).c_str());
    out.goals.push_back({"monitor: a silent module among five leaves the others ≥ 0.9× their rate without it",
                         Ratio(withIt, withoutIt), withIt >= 0.9 * withoutIt,
                         "an offline module costs one time-out per retry"});

    // ------------------------------------------------ scrapes while polling
    Progress("monitor: scrapes while polling");
    const int scrapes = 1000;
    constexpr auto kScrapeEvery = 10ms;
    Summary scrapeTimes;
    long long polls = -1, good = -1, expected = -1;
    {
        test::TempFolder folder;
        // A round of five modules needs about 127 ms of line time (5 × 25.36 ms) out of every 200
        // ms, so the wire itself leaves room for all the polls that are due.
        test::MonitorProcess m(Args(sim, "200", {"--textfile", folder.Path()}));
        const int port = m.MetricsPort();
        if (port > 0 && WaitExchanges(port, 5)) {
            const double before = Total(Scrape(port), "qz7731r_requests_total");
            const auto t0 = Clock::now();
            std::vector<double> times;
            for (int i = 0; i < scrapes; ++i) {
                const auto s = Clock::now();
                if (Scrape(port).empty())
                    break;
                times.push_back(Micros(Clock::now() - s));
                // Each deadline is counted from t0, so a slow scrape does not push back the ones
                // after it: if the first takes 15 ms, the second starts at once and the third is
                // back on time at 20 ms. A thousand scrapes thus span about 10 s.
                std::this_thread::sleep_until(t0 + kScrapeEvery * (i + 1));
            }
            // Polls due in that time: every module every 200 ms.
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            const std::string after = Scrape(port);
            polls = static_cast<long long>(Total(after, "qz7731r_requests_total") - before);
            // Only whole rounds count as due, since one just begun may not be finished: 10.05 s
            // hold 50 rounds, so 250 polls are expected. More than that is accepted by the goal,
            // fewer is a loss.
            expected = static_cast<long long>(5 * std::floor(seconds / 0.2));
            // The ok series run from the monitor's start, so they are summed first and the total
            // from before the scrapes is then taken off: 255 good replies less 5 earlier requests
            // give 250.
            good = 0;
            for (int address = 1; address <= 5; ++address)
                good += static_cast<long long>(Total(after, "qz7731r_requests_total{line=\"COM1\",address=\"" +
                                                                std::to_string(address) + "\",result=\"ok\"}"));
            good -= static_cast<long long>(before);  // all the earlier ones were good
            scrapeTimes = Summarise(times);
            // The loop stops at the first empty scrape, which leaves fewer times than planned. The
            // percentile of the remaining ones would hide that, so it becomes NAN and the goal
            // fails.
            if (times.size() != static_cast<std::size_t>(scrapes))
                scrapeTimes.p99 = NAN;
        }
        m.Child().Signal(SIGTERM);
        m.Child().Wait(30s);
    }
    out.Say("%d scrapes of `/metrics`, one every 10 ms (a new connection each), while the monitor polls the five "
            "modules every 200 ms:\n\n",
            scrapes);
    out.Say("| scrape p50 (ms) | scrape p99 (ms) | polls made | polls due (5 × ⌊t / 200 ms⌋) | good |\n"
            "|---|---|---|---|---|\n| %s | %s | %lld | %lld | %lld |\n\n",
            Ms(scrapeTimes.median).c_str(), Ms(scrapeTimes.p99).c_str(), polls, expected, good);
    out.goals.push_back({"monitor: scrape p99 ≤ 5 ms while polling", Ms(scrapeTimes.p99) + " ms",
                         scrapeTimes.p99 <= 5000, ""});
    out.goals.push_back({"monitor: 1,000 scrapes lose no poll", Printf("%lld of %lld due, %lld good", polls, expected, good),
                         polls >= expected && good == polls, ""});

    // ------------------------------------------------ CPU per exchange
    Progress("monitor: CPU per exchange beside the CLI's poll");
    const int shortN = quick ? 40 : 100, longN = quick ? 200 : 1000;
    const Run mShort = MonitorRun(sim, shortN), mLong = MonitorRun(sim, longN);
    const Run cShort = CliRun(sim, shortN), cLong = CliRun(sim, longN);
    // Start-up and shutdown cost about the same in both runs and cancel: if a run costs s + c × n,
    // the difference divided by the extra exchanges leaves c. The monitor's n is scraped, the
    // CLI's is the count it was given.
    const double monitorCpu = (mLong.cpu - mShort.cpu) / (mLong.exchanges - mShort.exchanges);
    const double cliCpu = (cLong.cpu - cShort.cpu) / (cLong.exchanges - cShort.exchanges);
    out.Say("CPU (user + system, wait4) per exchange at `--interval 0` on the same paced line: the difference of a "
            "run of about %d and one of about %d exchanges, over the difference of their exchanges (the "
            "monitor's counted by one scrape just before its end); the CLI is `qz7731r-cli poll --interval 0 --count N`, "
            "stdout to /dev/null.\n\n",
            shortN, longN);
    out.Say("| | exchanges (short, long) | CPU per exchange (µs) |\n|---|---|---|\n");
    out.Say("| qz7731r-monitor | %.0f, %.0f | %s |\n| qz7731r-cli poll | %.0f, %.0f | %s |\n\n", mShort.exchanges,
            mLong.exchanges, Us(monitorCpu).c_str(), cShort.exchanges, cLong.exchanges, Us(cliCpu).c_str());
    // Instructions, which the shared machine does not blur, where valgrind is there.
    double monitorIr = NAN, cliIr = NAN;
    // Without valgrind both figures stay NAN; the text then says so, and the goal falls back on
    // wait4's CPU time.
    if (!test::FindInPath("valgrind").empty()) {
        Progress("monitor: instructions per exchange (callgrind)");
        test::TempFolder folder;
        // The monitor is given a time and not a count, and callgrind slows it down, so the
        // division below uses the exchanges it reported.
        const auto [irShort, nShort] = MonitorInstructions(Args(sim, "0", {}), WireTime(shortN), folder.Path());
        const auto [irLong, nLong] = MonitorInstructions(Args(sim, "0", {}), WireTime(longN), folder.Path());
        monitorIr = (irLong - irShort) / (nLong - nShort);
        // Both calls write the same cli.callgrind, but each reads its result before it returns, so
        // it does not matter which of them is evaluated first.
        cliIr = (CliInstructions(sim, longN, folder.Path()) - CliInstructions(sim, shortN, folder.Path())) /
                (longN - shortN);
    }
    out.Say("Instructions per exchange (callgrind, all threads, the same difference of two runs): qz7731r-monitor "
            "%s, qz7731r-cli poll %s (%s).\n\n",
            Us(monitorIr).c_str(), Us(cliIr).c_str(),
            std::isnan(monitorIr) ? "valgrind is not installed" : Ratio(monitorIr, cliIr).c_str());
    const bool byInstructions = !std::isnan(monitorIr) && !std::isnan(cliIr);
    out.goals.push_back({"monitor: CPU per exchange ≤ the CLI's poll",
                         byInstructions ? Ratio(monitorIr, cliIr) + " (instructions)" : Ratio(monitorCpu, cliCpu),
                         byInstructions ? monitorIr <= cliIr : monitorCpu <= cliCpu,
                         "wait4's CPU of a few hundred exchanges moves with the machine's load"});

    // ------------------------------------------------ memory over many exchanges
    Progress("monitor: memory over many exchanges (instant pty)");
    const double many = quick ? 20'000 : 1'000'000;
    long rssStart = -1, rssEnd = -1;
    double done = NAN;
    {
        test::SimProcess fast({"--bus", "1,2,3,4,5"});
        // An instant pty has no wire to keep a silence on; memory does not depend on it.
        test::MonitorProcess m(Args(fast, "0", {"--frame-gap", "0"}));
        const int port = m.MetricsPort();
        // Starting at 2,000 exchanges keeps start-up allocations out of the growth. The second
        // wait goes by the same running total, so a full run covers 998,000 more, which have to
        // average about 555 a second to finish within 1,800 s.
        if (fast.Running() && port > 0 && WaitExchanges(port, 2000, 120s)) {
            rssStart = ResidentOf(m.Child().Pid());
            if (WaitExchanges(port, many, 1800s)) {
                rssEnd = ResidentOf(m.Child().Pid());
                done = Total(Scrape(port), "qz7731r_requests_total");
            }
        }
        m.Child().Signal(SIGTERM);
        m.Child().Wait(30s);
    }
    // A full run divides by about 998,000 and hardly scales the growth. A quick one divides by
    // about 18,000, which multiplies it by about 56: 20 KiB more already read as some 1,100 KiB,
    // over the limit.
    const double growthPerMillion = (rssEnd - rssStart) / (done - 2000) * 1e6;
    out.Say("Resident memory (VmRSS) after 2,000 exchanges and after %.0f, on the instant pty (the count a paced line "
            "would take six hours for; memory does not depend on the pace): %ld KiB, then %ld KiB; growth scaled to "
            "10⁶ exchanges: %.0f KiB.\n\n",
            done, rssStart, rssEnd, growthPerMillion);
    out.goals.push_back({"monitor: memory growth ≤ 1 MB over 10⁶ exchanges", Printf("%.0f KiB", growthPerMillion),
                         rssStart > 0 && rssEnd > 0 && growthPerMillion <= 1024, ""});

    // ------------------------------------------------ broker outage
    Progress("monitor: broker outage");
    const auto outage = quick ? 10s : 30s;
    long long delivered = -1, read = -1, duplicates = -1;
    {
        test::TempFolder folder;
        const int brokerPort = test::FreePort();
        test::Broker broker(brokerPort, folder.Path());
        if (broker.Start()) {
            // The subscriber is set up before the monitor starts, because what it receives is
            // compared with all readings since that start; a later subscription would make the
            // first ones look lost.
            test::Subscriber sub(brokerPort, {"qz7731r/+/+/+/state"}, "bench-outage");
            test::TempFolder textfile;
            test::MonitorProcess m(Args(sim, "1000", {"--mqtt", "mqtt://127.0.0.1:" + std::to_string(brokerPort),
                                                      "--name", "bench", "--textfile", textfile.Path()}));
            const int port = m.MetricsPort();
            if (port > 0 && WaitExchanges(port, 10)) {
                broker.Stop();
                std::this_thread::sleep_for(outage);
                // The broker has to return on the same port, the one the monitor and the
                // subscriber were given. The monitor is ended only after it reports the
                // reconnection and its queue is empty, or the bounds run out; at 5 readings a
                // second a 30 s outage leaves about 150 to send.
                broker.Start();
                m.WaitFor("已重新连接", 60s);
                const auto until = Clock::now() + 60s;
                while (Clock::now() < until && Total(Scrape(port), "qz7731r_mqtt_queued_readings") > 0)
                    std::this_thread::sleep_for(50ms);
                m.Child().Signal(SIGTERM);
                m.Child().Wait(30s);
                // The file outlives the monitor, while /metrics goes with it, so the totals are
                // read here once they can no longer move. A scrape taken before the end could miss
                // the last readings.
                std::ifstream in(textfile.Path() + "/qz7731r.prom");
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                read = 0;
                for (int address = 1; address <= 5; ++address)
                    read += static_cast<long long>(Total(text, "qz7731r_requests_total{line=\"COM1\",address=\"" +
                                                                   std::to_string(address) + "\",result=\"ok\"}"));
                sub.WaitFor([&](const std::vector<std::string>& lines) { return static_cast<long long>(lines.size()) >= read; },
                            30s);
                std::vector<std::string> lines = sub.Lines();
                const auto all = static_cast<long long>(lines.size());
                // unique drops only equal neighbours, hence the sort. Of 200 lines with 2 repeats,
                // delivered is 198 and duplicates 2. This relies on different readings having
                // different text; equal ones would be taken for a resend.
                std::sort(lines.begin(), lines.end());
                lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
                delivered = static_cast<long long>(lines.size());
                duplicates = all - delivered;
            }
        }
    }
    out.Say("A broker outage of %lld s (Debian's mosquitto stopped and started again on its port) while the five "
            "modules are read once a second each: %lld readings read, %lld delivered (distinct), %lld sent twice "
            "(QoS 1 resends of what the broker had taken as it went), %lld lost.\n\n",
            static_cast<long long>(outage.count()), read, delivered, duplicates, read - delivered);
    // read > 0 is needed because both counts start at -1 and would pass as equal if the outage run
    // did not take place.
    out.goals.push_back({Printf("monitor: a %lld s broker outage at 1 reading/s per module loses 0 readings",
                                static_cast<long long>(outage.count())),
                         Printf("%lld lost", read - delivered), read > 0 && delivered == read, ""});
    // ------------------------------------------------ lines in parallel
    Progress("monitor: 8 paced lines of 5 modules in one monitor");
    constexpr std::size_t kLines = 8;
    std::vector<std::unique_ptr<test::SimProcess>> sims;
    bool simsUp = true;
    for (std::size_t i = 0; i < kLines; ++i) {
        sims.push_back(std::make_unique<test::SimProcess>(
            std::vector<std::string>{"--bus", "1,2,3,4,5", "--pace", "--strict-gap", "--baud", std::to_string(kRate)}));
        simsUp = simsUp && sims.back()->Running();
    }
    const auto linesWindow = quick ? 5s : 20s;
    LinesRun one, all;
    // One line of five modules at interval 0 was already measured above, so its figure is reused;
    // it is NAN where valgrind is absent.
    double oneIr = monitorIr, allIr = NAN;
    std::pair<double, double> allIrRuns{NAN, NAN};  // their exchanges over all lines
    test::TempFolder configs;
    if (simsUp) {
        const std::string oneConfig = LinesConfig(sims, 1, configs.Path());
        const std::string allConfig = LinesConfig(sims, kLines, configs.Path());
        one = MeasureLines(oneConfig, 1, linesWindow);
        all = MeasureLines(allConfig, kLines, linesWindow);
        if (!test::FindInPath("valgrind").empty()) {
            Progress("monitor: instructions per exchange over 8 lines (callgrind)");
            test::TempFolder folder;
            // The time is that of one line, because the eight work side by side, while the scraped
            // count covers them all: a short run of 100 a line comes to about 800 if every line
            // keeps its pace.
            const auto [irShort, nShort] =
                MonitorInstructions({"--config", allConfig}, WireTime(shortN), folder.Path());
            const auto [irLong, nLong] = MonitorInstructions({"--config", allConfig}, WireTime(longN), folder.Path());
            allIr = (irLong - irShort) / (nLong - nShort);
            allIrRuns = {nShort, nLong};
        }
    } else {
        out.Say("A simulator for the 8 lines did not start.\n\n");
    }
    // Eight lines that do not hinder each other would give 8×, so the goal of 7.5× allows a loss
    // of about 6 %. A failed run leaves NAN here, and the goal fails.
    const double scaling = all.good / one.good;
    out.Say(
        "%zu lines of five modules each in one monitor (`[line]` sections of one configuration, every line its "
        "own `qz7731r-sim --bus 1,2,3,4,5 --pace --strict-gap` at 9600, all at `interval 0`), beside the same "
        "monitor with only the first line; good exchanges over %lld s after a warm-up of about a second a line, "
        "resident memory (VmRSS) at the end; instructions per exchange by callgrind (all threads, the difference of a "
        "run of about %d and one of about %d exchanges a line, counted by one scrape: %.0f and %.0f over all lines; "
        "1 line's from the instruction row above):\n\n",
        kLines, static_cast<long long>(linesWindow.count()), shortN, longN, allIrRuns.first, allIrRuns.second);
    out.Say("| | modules | good exchanges/s | a line: slowest, fastest | instructions per exchange | VmRSS (KiB) |\n"
            "|---|---|---|---|---|---|\n");
    out.Say("| 1 line | 5 | %.1f | %.1f | %s | %ld |\n", one.good, one.good, Us(oneIr).c_str(), one.rss);
    out.Say("| %zu lines | %zu | %.1f (%s) | %.1f, %.1f | %s | %ld |\n\n", kLines, kLines * 5, all.good,
            Ratio(all.good, one.good).c_str(), all.slowest, all.fastest, Us(allIr).c_str(), all.rss);
    // The difference takes out what the process needs whatever the number of lines. Seven more
    // lines of five are 35 modules, so 700 KiB more would be 20 KiB each.
    const double perModule = static_cast<double>(all.rss - one.rss) / (static_cast<double>(kLines - 1) * 5);
    out.Say("Memory per module: (%ld − %ld) KiB / %zu more modules = %.1f KiB (a line's thread, its link and "
            "its five modules' state and series, shared out).\n\n",
            all.rss, one.rss, (kLines - 1) * 5, perModule);
    out.goals.push_back({"monitor: 8 paced lines of 5 give ≥ 7.5× one line's good exchanges/s",
                         Ratio(all.good, one.good), scaling >= 7.5, ""});
    return out;
}

}  // namespace qz::bench
