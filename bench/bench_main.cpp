// qz-bench: the tool's window side by side with libmodbus and mbpoll against
// the same module simulator, and the limits of the line. Prints one Markdown
// report (stdout, and --out FILE).
//
//   qz-bench [--quick] [--only roundtrip,cadence,paced,startup,cli] [--with-extras] [--out FILE]
#include "bench/Capture.h"
#include "bench/Peers.h"
#include "bench/cli_bench.h"
#include "bench/Stats.h"
#include "bench/WindowRig.h"

#include <modbus.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

using namespace qz::bench;
using namespace std::chrono_literals;

struct Counts {
    int backToBack;   // per master
    int spaced;       // per master, one every 50 ms
    int floor;
    int ticks;        // polling at 50 ms, per master
    int paced;        // per rate
    int startups;
    long cycles;      // memory growth
};

constexpr Counts kFull{2000, 400, 2000, 400, 200, 10, 100000};
constexpr Counts kQuick{300, 60, 300, 100, 30, 5, 10000};
constexpr int kBlocks = 4;  // the masters take turns, so that noise hits both alike
constexpr int kWarmUp = 5;  // exchanges per block that are not counted
constexpr auto kSpacing = 50ms;

std::string g_report;

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    g_report += buffer;
    std::fputs(buffer, stdout);
    std::fflush(stdout);
}

void Progress(const char* what) { std::fprintf(stderr, "qz-bench: %s\n", what); }

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string CpuModel()
{
    std::ifstream file("/proc/cpuinfo");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string Us(double v)
{
    char text[32];
    if (std::isnan(v))
        return "-";
    std::snprintf(text, sizeof text, v >= 1000 ? "%.0f" : v >= 100 ? "%.1f" : "%.2f", v);
    return text;
}

std::string Ms(double us)
{
    char text[32];
    if (std::isnan(us))
        return "-";
    std::snprintf(text, sizeof text, "%.3f", us / 1000.0);
    return text;
}

std::string Ratio(double a, double b)
{
    char text[32];
    if (std::isnan(a) || std::isnan(b) || b == 0)
        return "-";
    std::snprintf(text, sizeof text, "%.2f×", a / b);
    return text;
}

// A ratio close to 1, to three places.
std::string Fine(double a, double b)
{
    char text[32];
    if (std::isnan(a) || std::isnan(b) || b == 0)
        return "-";
    std::snprintf(text, sizeof text, "%.3f×", a / b);
    return text;
}

const char* Met(bool met) { return met ? "met" : "**not met**"; }

// ------------------------------------------------------------ goals

struct Goal {
    std::string what;
    std::string figure;
    bool met;
    const char* why = "";  // what stands in the way, from the profile, when missed
};

constexpr char kPaintAndDump[] =
    "Every exchange changes the lamp, the error counter and the dump box, so each cycle carries a "
    "paint pass of those controls and a layout of the dump text: in the callgrind table about half "
    "of a cycle's instructions are painting (chiefly the two counters' text shaped again on every "
    "pass; the groups under the rewritten controls are no longer repainted) and about a third the "
    "dump box, while the serial control, QSerialPort included, is under 1 %. libmodbus draws "
    "nothing. A control straight over termios would save a few system calls, not the gap, so "
    "QtSerialControl stays.";
std::vector<Goal> g_goals;

// ------------------------------------------------------------ 1. round trip

struct SideBySide {
    std::vector<double> ours, oursFromCall, peer;
    int failures = 0;
};

// Our window and a libmodbus master take turns on the same simulator.
SideBySide RoundTrips(WindowRig& rig, int count, bool spaced)
{
    SideBySide r;
    const int perBlock = std::max(1, count / kBlocks);
    auto next = Clock::now();
    auto pace = [&] {
        if (!spaced)
            return;
        next += kSpacing;
        WindowRig::IdleUntil(next);
    };
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = 0; i < perBlock + kWarmUp; ++i) {
            pace();
            const auto t = rig.Query();
            if (!t) {
                ++r.failures;
            } else if (i >= kWarmUp) {
                r.ours.push_back(t->fromWrite);
                r.oursFromCall.push_back(t->fromCall);
            }
        }
        rig.ReleasePort();
        {
            ModbusMaster master(rig.SimLink(), 9600);
            if (!master.ok()) {
                ++r.failures;
            } else {
                next = Clock::now();
                for (int i = 0; i < perBlock + kWarmUp; ++i) {
                    if (spaced) {
                        next += kSpacing;
                        std::this_thread::sleep_until(next);
                    }
                    const auto us = master.QueryMicros();
                    if (!us)
                        ++r.failures;
                    else if (i >= kWarmUp)
                        r.peer.push_back(*us);
                }
            }
        }
        if (!rig.RetakePort())
            ++r.failures;
        next = Clock::now();
    }
    return r;
}

void RoundTripSection(const Counts& n)
{
    Progress("round trip");
    WindowRig rig({}, 9600);
    if (!rig.ok()) {
        Say("\n## 1. Round trip\n\nNot run: %s\n", rig.Error().c_str());
        return;
    }
    const SideBySide fast = RoundTrips(rig, n.backToBack, false);
    Progress("round trip, one every 50 ms");
    const SideBySide slow = RoundTrips(rig, n.spaced, true);

    std::vector<double> floor;
    {
        PtyFloor pty;
        for (int i = 0; pty.ok() && i < n.floor + kWarmUp; ++i) {
            const auto us = pty.ExchangeMicros();
            if (us && i >= kWarmUp)
                floor.push_back(*us);
        }
    }
    const Summary f = Summarise(floor);

    Say("\n## 1. Round trip at 9600 (pty, no line pacing)\n\n"
        "Ours: `SingleQuery()` called on the shown window, timed from the frame's write (`FrameSent`, "
        "emitted once the control has handed the frame to the driver) to the end of the reply handling, "
        "by which both value boxes (emptied before each query) hold the decoded texts; the column "
        "\"from call\" times the same from the call of the handler. Peer: libmodbus "
        "`modbus_read_registers` (2 registers) plus formatting the two values, timed from its call. "
        "Same simulator process, same pty; the two take turns in %d blocks. Times in µs.\n\n",
        kBlocks);
    Say("| Load | n each | ours p50 | ours p99 | ours p50 from call | libmodbus p50 | libmodbus p99 "
        "| ours/peer p50 | ours/peer p99 | ours from call/peer p50 |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    const Summary fo = Summarise(fast.ours), fp = Summarise(fast.peer), fc = Summarise(fast.oursFromCall);
    const Summary so = Summarise(slow.ours), sp = Summarise(slow.peer), sc = Summarise(slow.oursFromCall);
    auto row = [](const char* load, const Summary& o, const Summary& c, const Summary& p) {
        Say("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s |\n", load, o.n, Us(o.median).c_str(),
            Us(o.p99).c_str(), Us(c.median).c_str(), Us(p.median).c_str(), Us(p.p99).c_str(),
            Ratio(o.median, p.median).c_str(), Ratio(o.p99, p.p99).c_str(), Ratio(c.median, p.median).c_str());
    };
    row("back to back", fo, fc, fp);
    row("one every 50 ms", so, sc, sp);
    Say("\nRaw pty floor (8 bytes written, poll/read until 9 are back, a forked responder on the "
        "master, no Modbus): n %zu, p50 %s µs, p99 %s µs. Ours / floor p50: %s back to back.\n",
        f.n, Us(f.median).c_str(), Us(f.p99).c_str(), Ratio(fo.median, f.median).c_str());
    if (fast.failures + slow.failures)
        Say("\nFailed exchanges: %d (not counted).\n", fast.failures + slow.failures);

    g_goals.push_back({"round trip ≤ 1.0× libmodbus median (back to back)",
                       Ratio(fo.median, fp.median), fo.median <= fp.median, kPaintAndDump});
    g_goals.push_back({"round trip ≤ 1.0× libmodbus median (one every 50 ms)",
                       Ratio(so.median, sp.median), so.median <= sp.median,
                       "As back to back; waking from idle costs both sides alike, so the ratio is smaller."});
}

// ------------------------------------------------------------ 2, 3. cadence and CPU

std::vector<long long> LogTimes(const std::string& path, long long from)
{
    std::vector<long long> times;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const long long us = std::atoll(line.c_str());
        if (us >= from)
            times.push_back(us);
    }
    return times;
}

long long MonotonicMicrosNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Cadence {
    std::size_t periods = 0;
    double median = NAN;  // µs
    double p99Error = NAN;
    double driftPercent = NAN;
};

Cadence CadenceOf(const std::vector<double>& stampsUs)
{
    Cadence c;
    if (stampsUs.size() < 2)
        return c;
    std::vector<double> periods, errors;
    for (std::size_t i = 1; i < stampsUs.size(); ++i) {
        const double p = stampsUs[i] - stampsUs[i - 1];
        periods.push_back(p);
        errors.push_back(std::fabs(p - 50'000.0));
    }
    c.periods = periods.size();
    c.median = Summarise(periods).median;
    c.p99Error = Summarise(errors).p99;
    const double mean = (stampsUs.back() - stampsUs.front()) / static_cast<double>(periods.size());
    c.driftPercent = (mean - 50'000.0) / 50'000.0 * 100.0;
    return c;
}

std::vector<double> ToDoubles(const std::vector<long long>& v) { return {v.begin(), v.end()}; }

// Our window polling at 50 ms: tick times, CPU between the first and the
// last counted tick, and the requests as the simulator saw them.
struct OurPolling {
    bool ok = false;
    std::string error;
    std::vector<double> ticks;
    std::vector<long long> seen;
    double cpu = NAN;
    double seconds = NAN;
    long polls = 0;
    long replies = 0;
    std::size_t boxes = 0;
    Clock::duration span{};
};

OurPolling PollOurs(int ticksWanted, const std::string& log, bool attachExtras)
{
    OurPolling r;
    double cpuAtFirst = 0, cpuAtLast = 0;
    long eventsAtFirst = 0, eventsAtLast = 0;
    Clock::time_point firstTick{}, lastTick{};
    {
        WindowRig rig({"--log", log}, 9600, attachExtras);
        if (!rig.ok()) {
            r.error = rig.Error();
            return r;
        }
        QEventLoop loop;
        QObject::connect(rig.Window().Timer2(), &QTimer::timeout, &loop, [&] {
            const auto now = Clock::now();
            r.ticks.push_back(Micros(now.time_since_epoch()));
            if (r.ticks.size() == 1) {
                cpuAtFirst = ProcessCpuMicros();
                eventsAtFirst = rig.EventsHandled();
                firstTick = now;
            }
            if (r.ticks.size() == static_cast<std::size_t>(ticksWanted) + 1) {
                cpuAtLast = ProcessCpuMicros();
                eventsAtLast = rig.EventsHandled();
                lastTick = now;
                loop.quit();
            }
        });
        QTimer::singleShot(ticksWanted * 100 + 10000, &loop, &QEventLoop::quit);
        rig.c().txtTimerSet->setText("50");
        rig.Window().StartPolling();
        loop.exec();
        rig.Window().StopPolling();
        r.boxes = rig.BoxesShown();
    }
    r.ok = r.ticks.size() == static_cast<std::size_t>(ticksWanted) + 1;
    r.span = lastTick - firstTick;
    r.seconds = std::chrono::duration<double>(r.span).count();
    r.polls = static_cast<long>(r.ticks.size()) - 1;
    r.cpu = cpuAtLast - cpuAtFirst;
    r.replies = eventsAtLast - eventsAtFirst;
    const auto firstUs = static_cast<long long>(Micros(firstTick.time_since_epoch()));
    const auto lastUs = static_cast<long long>(Micros(lastTick.time_since_epoch()));
    r.seen = LogTimes(log, firstUs);
    while (!r.seen.empty() && r.seen.back() > lastUs + 20'000)
        r.seen.pop_back();
    return r;
}

void CadenceSection(const Counts& n, const QString& scratch)
{
    Progress("polling cadence and CPU, ours");
    const std::string peerLog = (scratch + "/mbpoll.log").toStdString();
    const OurPolling ours = PollOurs(n.ticks, (scratch + "/ours.log").toStdString(), true);
    if (!ours.ok) {
        Say("\n## 2. Polling cadence\n\nNot run: %s\n", ours.error.c_str());
        return;
    }
#ifdef QZ_BENCH_HAVE_EXTRAS
    Progress("polling CPU, ours without the extras");
    const OurPolling bare = PollOurs(n.ticks, (scratch + "/bare.log").toStdString(), false);
#endif
    const auto& ticks = ours.ticks;
    const double seconds = ours.seconds;
    const long ourPolls = ours.polls;
    const double ourCpuPerPoll = ourPolls > 0 ? ours.cpu / ourPolls : NAN;
    const auto& oursSeen = ours.seen;

    Progress("polling cadence and CPU, mbpoll");
    const std::string mbpoll = FindInPath("mbpoll");
    std::vector<long long> peerSeen;
    double peerCpu = NAN, onceCpu = NAN, peerSeconds = NAN;
    if (!mbpoll.empty()) {
        qz::test::SimProcess sim({"--log", peerLog});
        if (sim.Running()) {
            const std::vector<std::string> common{"-m", "rtu", "-a", "1", "-b", "9600", "-P", "none",
                                                  "-t", "4", "-r", "1", "-c", "2", "-o", "1"};
            // What a start, one poll and the exit cost, to take off the polling run.
            {
                auto args = common;
                args.push_back("-1");
                args.push_back(sim.Link());
                ChildProgram once(mbpoll, args);
                std::this_thread::sleep_for(1500ms);
                onceCpu = once.StopAndCpuMicros().value_or(NAN);
            }
            const long long from = MonotonicMicrosNow();
            auto args = common;
            args.insert(args.end(), {"-l", "50", sim.Link()});
            ChildProgram polling(mbpoll, args);
            const auto start = Clock::now();
            std::this_thread::sleep_for(ours.span + 25ms);
            peerCpu = polling.StopAndCpuMicros().value_or(NAN);
            peerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            peerSeen = LogTimes(peerLog, from);
        }
    }
    const long peerPolls = static_cast<long>(peerSeen.size());
    const double peerCpuPerPoll =
        peerPolls > 1 ? (peerCpu - onceCpu) / static_cast<double>(peerPolls - 1) : NAN;

    const Cadence ourTicks = CadenceOf(ticks);
    const Cadence ourWire = CadenceOf(ToDoubles(oursSeen));
    const Cadence peerWire = CadenceOf(ToDoubles(peerSeen));

    Say("\n## 2. Polling cadence at 50 ms\n\n"
        "Ours: the window's `Timer2` started by `StartPolling()` with 50 in the interval box, %d ticks, "
        "each a query answered by the simulator. Peer: `mbpoll -l 50` on a simulator of its own for the "
        "same time. \"Seen by the simulator\": the monotonic times at which the simulator read each "
        "request (`--log`). Drift: mean period against 50 ms.\n\n",
        n.ticks);
    Say("| Master | periods | period p50 (ms) | p99 \\|error\\| (ms) | mean drift |\n|---|---|---|---|---|\n");
    auto row = [](const char* who, const Cadence& c) {
        Say("| %s | %zu | %s | %s | %+.3f %% |\n", who, c.periods, Ms(c.median).c_str(),
            Ms(c.p99Error).c_str(), c.driftPercent);
    };
    row("ours, `Timer2` ticks", ourTicks);
    row("ours, seen by the simulator", ourWire);
    row("mbpoll, seen by the simulator", peerWire);
    if (ours.boxes)
        Say("\nMessage boxes during polling: %zu (should be none).\n", ours.boxes);

    Say("\n## 3. CPU per poll at 50 ms\n\n"
        "Process CPU time (user + system, getrusage) over the polling run above. Ours: from the first to "
        "the last counted tick, in the same process (window shown, offscreen). mbpoll: wait4 of its "
        "process, less what a one-shot `mbpoll -1` costs (start, one poll, exit). \"Ours\" has the extras "
        "attached as `app/main.cpp` attaches them; the bare window is measured too, on a run of its own.\n\n");
    Say("| Master | polls | seconds | CPU per poll (µs) | share of one core |\n|---|---|---|---|---|\n");
    Say("| ours%s | %ld | %.1f | %s | %.3f %% |\n", g_withExtras ? ", traffic log and trend open" : "",
        ourPolls, seconds, Us(ourCpuPerPoll).c_str(), seconds > 0 ? ours.cpu / (seconds * 1e6) * 100.0 : NAN);
#ifdef QZ_BENCH_HAVE_EXTRAS
    if (bare.ok)
        Say("| ours without the extras | %ld | %.1f | %s | %.3f %% |\n", bare.polls, bare.seconds,
            Us(bare.cpu / bare.polls).c_str(), bare.cpu / (bare.seconds * 1e6) * 100.0);
#endif
    Say("| mbpoll | %ld | %.1f | %s | %.3f %% |\n", peerPolls, peerSeconds, Us(peerCpuPerPoll).c_str(),
        peerSeconds > 0 ? (peerCpu - onceCpu) / (peerSeconds * 1e6) * 100.0 : NAN);
    Say("\nOurs / mbpoll: %s. Replies handled by ours during the run: %ld of %ld polls. "
        "mbpoll one-shot run: %s µs CPU.\n",
        Ratio(ourCpuPerPoll, peerCpuPerPoll).c_str(), ours.replies, ourPolls, Us(onceCpu).c_str());
    if (g_withExtras)
        Say("\nRun with `--with-extras`.\n");

    char figure[128];
    std::snprintf(figure, sizeof figure, "%+.3f %% (ticks), %+.3f %% (simulator)", ourTicks.driftPercent,
                  ourWire.driftPercent);
    g_goals.push_back({"poll drift ≤ 0.1 % at 50 ms", figure,
                       std::fabs(ourTicks.driftPercent) <= 0.1 && std::fabs(ourWire.driftPercent) <= 0.1});
    std::snprintf(figure, sizeof figure, "%s ms (ticks), %s ms (simulator)", Ms(ourTicks.p99Error).c_str(),
                  Ms(ourWire.p99Error).c_str());
    g_goals.push_back({"poll p99 \\|error\\| ≤ 1 ms at 50 ms", figure,
                       ourTicks.p99Error <= 1000 && ourWire.p99Error <= 1000});
    g_goals.push_back({"CPU per poll ≤ 1.0× mbpoll", Ratio(ourCpuPerPoll, peerCpuPerPoll),
                       ourCpuPerPoll <= peerCpuPerPoll,
                       "At 50 ms a poll gets two paint passes, one after the query (yellow lamp, poll "
                       "counter, emptied dump box) and one after the reply (green lamp, error counter, "
                       "dump), besides the dump box's layout; mbpoll prints a line of text. See the "
                       "round trip above and the callgrind table."});
}

// ------------------------------------------------------------ 4. paced line

void PacedSection(const Counts& n)
{
    Say("\n## 4. At line speed (simulator `--pace`, 8N1)\n\n"
        "Round trip of ours as in 1, back to back, with the simulator keeping a real line's timing: it "
        "waits the request's wire time and the 3.5-character gap, then sends each reply byte once its "
        "stop bit would be in. Wire limit = (8 + 3.5 + 9) characters × 10 bits / rate.\n\n");
    Say("| Rate | n each | ours p50 (ms) | ours p99 (ms) | libmodbus p50 (ms) | wire limit (ms) | ours/limit p50 "
        "| ours/limit p99 | libmodbus/limit p50 | `readyRead` per reply | events per reply |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int rate : {4800, 9600, 19200}) {
        const std::string what = "paced round trip at " + std::to_string(rate);
        Progress(what.c_str());
        WindowRig rig({"--pace", "--baud", std::to_string(rate)}, rate);
        if (!rig.ok()) {
            Say("| %d | not run: %s |\n", rate, rig.Error().c_str());
            continue;
        }
        for (int i = 0; i < kWarmUp; ++i)
            rig.QueryMicros();
        const long reads0 = rig.ReadyReadSignals(), events0 = rig.EventsHandled();
        std::vector<double> samples;
        for (int i = 0; i < n.paced; ++i) {
            if (const auto us = rig.QueryMicros())
                samples.push_back(*us);
        }
        const double replies = static_cast<double>(n.paced);
        const double readsPerReply = static_cast<double>(rig.ReadyReadSignals() - reads0) / replies;
        const double eventsPerReply = static_cast<double>(rig.EventsHandled() - events0) / replies;
        // The same line and simulator under libmodbus, as a check on the simulator's own pacing.
        std::vector<double> peer;
        rig.ReleasePort();
        {
            ModbusMaster master(rig.SimLink(), rate);
            for (int i = 0; master.ok() && i < n.paced + kWarmUp; ++i) {
                const auto us = master.QueryMicros();
                if (us && i >= kWarmUp)
                    peer.push_back(*us);
            }
        }
        const double limit = 20.5 * 10.0 / rate * 1e6;
        const Summary s = Summarise(samples);
        const Summary p = Summarise(peer);
        Say("| %d | %zu | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n", rate, s.n, Ms(s.median).c_str(),
            Ms(s.p99).c_str(), Ms(p.median).c_str(), Ms(limit).c_str(), Fine(s.median, limit).c_str(),
            Fine(s.p99, limit).c_str(), Fine(p.median, limit).c_str(), readsPerReply, eventsPerReply);
        if (rate == 9600)
            g_goals.push_back({"paced round trip ≤ 1.02× wire limit at 9600", Fine(s.median, limit),
                               s.median <= 1.02 * limit,
                               "The simulator's own pacing already takes part of the margin (libmodbus "
                               "column); the rest is the reply handling after the last byte."});
    }
}

// ------------------------------------------------------------ 5. start-up and memory

struct ChildReport {
    bool ok = false;
    long long startedAt = 0;  // ns, CLOCK_MONOTONIC
    long long paintedAt = 0;
    long rss = -1, rssAnon = -1, rssWarm = -1, rssCycles = -1;
    long cycles = 0;
};

ChildReport RunStartup(const QString& programDir, long cycles, bool bare = false)
{
    ChildReport r;
    std::vector<std::string> args = {QZ_BENCH_STARTUP_PATH, programDir.toStdString(),
                                     std::to_string(cycles)};
    if (bare)
        args.emplace_back("--bare");
    const qz::bench::Captured child =
        qz::bench::RunCapturing(std::move(args), std::chrono::seconds(60 + cycles / 1000));
    if (!child.started)
        return r;
    r.startedAt = child.spawnedAtNs;
    const int status = child.status;
    std::istringstream lines(child.out);
    int port = 0;
    for (std::string key; lines >> key;) {
        if (key == "paint")
            lines >> r.paintedAt;
        else if (key == "rss")
            lines >> r.rss;
        else if (key == "rss_anon")
            lines >> r.rssAnon;
        else if (key == "rss_warm")
            lines >> r.rssWarm;
        else if (key == "rss_cycles")
            lines >> r.rssCycles;
        else if (key == "cycles")
            lines >> r.cycles;
        else if (key == "port")
            lines >> port;
    }
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.paintedAt > 0 && port == 1;
    return r;
}

void StartupSection(const Counts& n)
{
    Progress("start-up and memory");
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("ports");
    qz::test::SimProcess sim({}, dir.filePath("ports/COM1").toStdString());
    {
        QFile commSet(dir.filePath("comm.set"));
        commSet.open(QIODevice::WriteOnly);
        commSet.write("1,9600\r\n");
    }
    std::vector<double> startups;
    std::vector<double> rss, anon;
    int failed = 0;
    for (int i = 0; i < n.startups && sim.Running(); ++i) {
        const ChildReport r = RunStartup(dir.path(), 0);
        if (!r.ok) {
            ++failed;
            continue;
        }
        startups.push_back(static_cast<double>(r.paintedAt - r.startedAt) / 1000.0);
        rss.push_back(static_cast<double>(r.rss));
        anon.push_back(static_cast<double>(r.rssAnon));
    }
    Progress("memory over many cycles");
    const ChildReport cycles = sim.Running() ? RunStartup(dir.path(), n.cycles) : ChildReport{};
#ifdef QZ_BENCH_HAVE_EXTRAS
    const ChildReport bareCycles = sim.Running() ? RunStartup(dir.path(), n.cycles, true) : ChildReport{};
#endif
    const Summary s = Summarise(startups);
    const Summary m = Summarise(rss);
    const Summary a = Summarise(anon);

    Say("\n## 5. Start-up and memory\n\n"
        "`qz-bench-startup`: a bench program that builds exactly what `app/main.cpp` builds (PortMap, "
        "QtSerialControl, QtMessageBoxes, frmMain) on a temporary program folder with `comm.set` "
        "`1,9600` and `ports/COM1` to a running simulator, offscreen. Start-up: from just before "
        "`posix_spawn` in this process to the end of the window's first paint pass (an event filter "
        "on the window's first `QEvent::Paint`, then a zero timer), both on CLOCK_MONOTONIC. The port "
        "is open by then. Resident memory: VmRSS.\n\n");
    Say("| Figure | n | p50 | p99 (max) |\n|---|---|---|---|\n");
    Say("| start-up to first paint (ms) | %zu | %s | %s |\n", s.n, Ms(s.median).c_str(), Ms(s.p99).c_str());
    Say("| resident after start-up (MiB) | %zu | %.1f | %.1f |\n", m.n, m.median / 1024.0, m.p99 / 1024.0);
    Say("| of which anonymous, RssAnon (MiB) | %zu | %.1f | %.1f |\n", a.n, a.median / 1024.0, a.p99 / 1024.0);
    if (failed)
        Say("\nStart-ups that failed: %d.\n", failed);
    if (cycles.ok && cycles.rssCycles > 0) {
        Say("\nOne process, %ld back-to-back query/reply cycles after start-up: resident %.1f MiB after "
            "start-up, %.1f MiB after 1000 cycles, %.1f MiB after all; growth over the cycles %+ld KiB "
            "(%+ld KiB after the first 1000).\n",
            cycles.cycles, cycles.rss / 1024.0, cycles.rssWarm / 1024.0, cycles.rssCycles / 1024.0,
            cycles.rssCycles - cycles.rss, cycles.rssCycles - cycles.rssWarm);
    } else {
        Say("\nThe run of %ld cycles failed.\n", n.cycles);
    }
#ifdef QZ_BENCH_HAVE_EXTRAS
    if (bareCycles.ok && bareCycles.rssCycles > 0)
        Say("\nThe same without the extras that `app/main.cpp` attaches (traffic and trend recorders, "
            "context menus): %.1f MiB after start-up, %.1f MiB after all; growth %+ld KiB (%+ld KiB after "
            "the first 1000).\n",
            bareCycles.rss / 1024.0, bareCycles.rssCycles / 1024.0, bareCycles.rssCycles - bareCycles.rss,
            bareCycles.rssCycles - bareCycles.rssWarm);
#endif
    g_goals.push_back({"start-up ≤ 200 ms", Ms(s.median) + " ms", s.median <= 200'000});
    const double peakMiB = std::max(m.p99, static_cast<double>(cycles.rssCycles)) / 1024.0;
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.1f MiB", peakMiB);
    g_goals.push_back({"resident memory ≤ 40 MB", figure, cycles.ok && peakMiB * 1.048576 <= 40,
                       "VmRSS counts shared, file-backed pages: the Qt libraries and the memory-mapped "
                       "Noto CJK font files (about 9 MiB of them); the process's own memory is RssAnon "
                       "above."});
    std::snprintf(figure, sizeof figure, "%+ld KiB over %ld cycles", cycles.rssCycles - cycles.rss, cycles.cycles);
    g_goals.push_back({"memory growth ≤ 1 MB over 100,000 cycles", figure,
                       cycles.ok && cycles.cycles >= 100000 && (cycles.rssCycles - cycles.rss) * 1024 <= 1'000'000,
                       cycles.cycles < 100000 ? "Fewer cycles than the goal names (--quick)."
                                              : "The growth comes with the extras that app/main.cpp "
                                                "attaches (their recorders keep every exchange); the "
                                                "bare window's growth is printed above."});
}

}  // namespace

int main(int argc, char* argv[])
{
    // The window is real but needs no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    bool quick = false;
    std::string out;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--with-extras") {
            g_withExtras = true;
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                only.insert(item);
        } else {
            std::fprintf(stderr,
                         "usage: qz-bench [--quick] [--only roundtrip,cadence,paced,startup,cli] "
                         "[--with-extras] [--out FILE]\n");
            return 2;
        }
    }
    auto wanted = [&](const char* section) { return only.empty() || only.count(section); };
    const Counts& n = quick ? kQuick : kFull;

    QTemporaryDir scratch;
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
    const std::string loadBefore = LoadAverage();
    const std::string mbpoll = FindInPath("mbpoll");

    Say("# Benchmark results\n\n");
    Say("| | |\n|---|---|\n");
    Say("| date | %s |\n| run | %s%s |\n", date, quick ? "`bench/run --quick` (smaller counts)" : "`bench/run` (full counts)",
        g_withExtras ? ", `--with-extras`" : "");
    Say("| machine | %u cores, %s |\n", std::thread::hardware_concurrency(), CpuModel().c_str());
    Say("| load average at start (1, 5, 15 min) | %s |\n", loadBefore.c_str());
    Say("| build | Release, g++ %d.%d, Qt %s, libmodbus %s, %s |\n", __GNUC__, __GNUC_MINOR__, qVersion(),
        LIBMODBUS_VERSION_STRING, mbpoll.empty() ? "no mbpoll" : FirstLineOf(mbpoll, {"-V"}).c_str());
    Say("\nFigures are medians (p50) and 99th percentiles (p99, nearest rank) over the stated number of "
        "samples n. The machine is shared: absolute times move from run to run, the ratios less so.\n");

    if (wanted("roundtrip"))
        RoundTripSection(n);
    if (wanted("cadence"))
        CadenceSection(n, scratch.path());
    if (wanted("paced"))
        PacedSection(n);
    if (wanted("startup"))
        StartupSection(n);
    if (wanted("cli")) {
        // Line by line: Say formats into a buffer of its own size.
        const auto say = [](const std::string& text) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);)
                Say("%s\n", line.c_str());
        };
        for (const CliGoal& goal : CliSection(quick, say))
            g_goals.push_back({goal.what, goal.figure, goal.met, goal.why});
    }

    Say("\n## Goals\n\n| Goal | Figure | |\n|---|---|---|\n");
    for (const Goal& goal : g_goals)
        Say("| %s | %s | %s |\n", goal.what.c_str(), goal.figure.c_str(), Met(goal.met));
    bool missed = false;
    for (const Goal& goal : g_goals) {
        if (goal.met || !*goal.why)
            continue;
        if (!missed)
            Say("\nWhat stands between us and the goals missed in this run:\n\n");
        missed = true;
        Say("- %s: %s\n", goal.what.c_str(), goal.why);
    }
    Say("\nLoad average at the end: %s.\n", LoadAverage().c_str());

    if (!out.empty()) {
        std::ofstream file(out, std::ios::trunc);
        file << g_report;
        if (!file)
            std::fprintf(stderr, "qz-bench: cannot write %s\n", out.c_str());
    }
    return 0;
}
