// qz-bench: the tool's window side by side with libmodbus and mbpoll against
// the same module simulator, and the limits of the line. Prints one Markdown
// report (stdout, and --out FILE).
//
//   qz-bench [--quick] [--only roundtrip,cadence,cpu,paced,startup,cli,station] [--with-extras] [--out FILE]
#include "bench/Capture.h"
#include "bench/Peers.h"
#include "bench/StationBench.h"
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
#include <map>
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

std::vector<Goal> g_goals;

// mbpoll's polling figures, from the cadence run, for the CPU table.
double g_mbpollCpuPerPoll = NAN, g_mbpollSeconds = NAN, g_mbpollOnce = NAN;
long g_mbpollPolls = 0;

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
    Say("\nThese round trips are for information: a window that draws is not weighed against a library "
        "that draws nothing (the command-line tool carries the goals against libmodbus). The window's "
        "own goals are its CPU per poll on a real X server (3), its paced round trip (4), its cadence "
        "(2) and its start-up and memory (5).\n");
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
    Progress("polling cadence, ours");
    const std::string peerLog = (scratch + "/mbpoll.log").toStdString();
    const OurPolling ours = PollOurs(n.ticks, (scratch + "/ours.log").toStdString(), true);
    if (!ours.ok) {
        Say("\n## 2. Polling cadence\n\nNot run: %s\n", ours.error.c_str());
        return;
    }
    const auto& ticks = ours.ticks;
    const long ourPolls = ours.polls;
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

    g_mbpollCpuPerPoll = peerCpuPerPoll;
    g_mbpollPolls = peerPolls;
    g_mbpollSeconds = peerSeconds;
    g_mbpollOnce = onceCpu;
    if (ours.replies != ourPolls)
        Say("\nReplies handled by ours during the run: %ld of %ld polls.\n", ours.replies, ourPolls);
    if (ourPolls > 0)
        Say("\nCPU per poll over these ticks, in the same process (offscreen%s): %s µs.\n",
            g_withExtras ? ", with the traffic log and trend windows open (`--with-extras`)" : "",
            Us(ours.cpu / static_cast<double>(ourPolls)).c_str());

    char figure[128];
    std::snprintf(figure, sizeof figure, "%+.3f %% (ticks), %+.3f %% (simulator)", ourTicks.driftPercent,
                  ourWire.driftPercent);
    g_goals.push_back({"poll drift ≤ 0.1 % at 50 ms", figure,
                       std::fabs(ourTicks.driftPercent) <= 0.1 && std::fabs(ourWire.driftPercent) <= 0.1});
    std::snprintf(figure, sizeof figure, "%s ms (ticks), %s ms (simulator)", Ms(ourTicks.p99Error).c_str(),
                  Ms(ourWire.p99Error).c_str());
    g_goals.push_back({"poll p99 \\|error\\| ≤ 1 ms at 50 ms", figure,
                       ourTicks.p99Error <= 1000 && ourWire.p99Error <= 1000});
}

// ------------------------------------------------------------ child runs of qz-bench-startup

// A temporary program folder as the tool finds it beside itself: comm.set
// "1,9600" and ports/COM1 linked to a running simulator.
struct ProgramFolder {
    QTemporaryDir dir;
    std::unique_ptr<qz::test::SimProcess> sim;

    ProgramFolder()
    {
        QDir(dir.path()).mkpath("ports");
        sim = std::make_unique<qz::test::SimProcess>(std::vector<std::string>{},
                                                     dir.filePath("ports/COM1").toStdString());
        QFile commSet(dir.filePath("comm.set"));
        commSet.open(QIODevice::WriteOnly);
        commSet.write("1,9600\r\n");
    }
    QString Path() const { return dir.path(); }
    bool Running() const { return sim->Running(); }
};

struct ChildReport {
    bool ok = false;
    long long startedAt = 0;  // ns, CLOCK_MONOTONIC
    long long paintedAt = 0;
    long rss = -1, rssAnon = -1, rssWarm = -1, rssCycles = -1;
    long cycles = 0;
    std::map<std::string, double> figures;  // every "key value" line the child printed

    double Figure(const std::string& key) const
    {
        const auto it = figures.find(key);
        return it == figures.end() ? NAN : it->second;
    }
};

// Runs qz-bench-startup on the program folder with the given arguments after
// it and the given variables set in its environment (NAME=VALUE), and reads
// what it reports.
ChildReport RunStartupChild(const QString& programDir, std::vector<std::string> args,
                            const std::vector<std::string>& env = {}, int boundSeconds = 60,
                            std::string program = QZ_BENCH_STARTUP_PATH)
{
    ChildReport r;
    args.insert(args.begin(), {program, programDir.toStdString()});
    const qz::bench::Captured child =
        qz::bench::RunCapturing(std::move(args), std::chrono::seconds(boundSeconds), {.env = env});
    if (!child.started)
        return r;
    r.startedAt = child.spawnedAtNs;
    const int status = child.status;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key, value;
        if (!(fields >> key >> value) || key == "paints")
            continue;
        r.figures[key] = std::atof(value.c_str());
        if (key == "paint")
            r.paintedAt = std::atoll(value.c_str());
    }
    auto kib = [&r](const char* key) {
        const double v = r.Figure(key);
        return std::isnan(v) ? -1L : static_cast<long>(v);
    };
    r.rss = kib("rss");
    r.rssAnon = kib("rss_anon");
    r.rssWarm = kib("rss_warm");
    r.rssCycles = kib("rss_cycles");
    r.cycles = std::max(0L, kib("cycles"));
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.paintedAt > 0 && r.Figure("port") == 1;
    return r;
}

ChildReport RunStartup(const QString& programDir, long cycles, bool bare = false)
{
    std::vector<std::string> args{std::to_string(cycles)};
    if (bare)
        args.push_back("--bare");
    return RunStartupChild(programDir, args, {}, static_cast<int>(60 + cycles / 1000));
}

// ------------------------------------------------------------ 3. CPU per poll, offscreen and on X

// What one polling run of qz-bench-startup cost per poll.
struct PollCost {
    bool ok = false;
    bool x = false;
    long polls = 0, replies = 0;
    double seconds = NAN, user = NAN, system = NAN;  // µs per poll
    double xStat = NAN, xExact = NAN;                // µs per poll
    long rss = -1;                                   // KiB after start-up
    std::string load;

    double Program() const { return user + system; }
    double XServer() const { return std::isnan(xExact) ? xStat : xExact; }
    double Total() const { return x ? Program() + XServer() : Program(); }
};

// The X server the bench was given (bench/run starts an Xvfb): display and pid.
struct XServer {
    std::string display;
    long pid = 0;
    std::string note;  // why there is none
};

XServer XServerOfBench()
{
    XServer x;
    x.display = qEnvironmentVariable("QZ_BENCH_X_DISPLAY").toStdString();
    x.pid = qEnvironmentVariable("QZ_BENCH_X_PID").toLong();
    x.note = qEnvironmentVariable("QZ_BENCH_X_NOTE").toStdString();
    if (x.note.empty() && (x.display.empty() || x.pid <= 0))
        x.note = "no X server was given (bench/run starts Xvfb where it is installed)";
    return x;
}

PollCost PollChild(const QString& programDir, int ticks, bool bare, const XServer* x)
{
    PollCost c;
    c.x = x != nullptr;
    std::vector<std::string> args{"0", "--poll", "50", std::to_string(ticks)};
    if (bare)
        args.push_back("--bare");
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
    if (x) {
        args.insert(args.end(), {"--xserver", std::to_string(x->pid)});
        env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x->display};
    }
    c.load = LoadAverage();
    const ChildReport r = RunStartupChild(programDir, args, env, 60 + ticks / 5);
    const double polls = r.Figure("poll_ticks");
    if (!r.ok || !(polls > 0))
        return c;
    c.ok = true;
    c.polls = static_cast<long>(polls);
    c.replies = static_cast<long>(r.Figure("poll_replies"));
    c.seconds = r.Figure("poll_seconds");
    c.user = r.Figure("poll_user_us") / polls;
    c.system = r.Figure("poll_system_us") / polls;
    c.xStat = (r.Figure("x_user_us") + r.Figure("x_system_us")) / polls;
    c.xExact = r.Figure("x_exact_us") / polls;
    c.rss = r.rss;
    return c;
}

// The X server's goal: a quarter of what a popular open-source Qt 6 Modbus
// master was seen to spend on this kind of machine (about 4,200 µs, program
// and X server), doing the same work.
constexpr double kPeerXMicros = 4200.0;
constexpr double kXGoalMicros = 1000.0;
double g_xRssKiB = NAN;

void CpuSection(const Counts& n)
{
    ProgramFolder folder;
    const XServer x = XServerOfBench();
    struct Row {
        const char* window;
        const char* platform;
        PollCost cost;
    };
    std::vector<Row> rows;
    auto run = [&](const char* window, bool bare, bool onX) {
        const std::string what = std::string("CPU per poll, ") + window + (onX ? ", on X" : ", offscreen");
        Progress(what.c_str());
        rows.push_back({window, onX ? "xcb, Xvfb" : "offscreen",
                        folder.Running() ? PollChild(folder.Path(), n.ticks, bare, onX ? &x : nullptr) : PollCost{}});
    };
    const bool haveX = x.note.empty();
    run("as `app/main.cpp` builds it", false, false);
    if (haveX)
        run("as `app/main.cpp` builds it", false, true);
#ifdef QZ_BENCH_HAVE_EXTRAS
    run("without the extras", true, false);
    if (haveX)
        run("without the extras", true, true);
#endif

    Say("\n## 3. CPU per poll at 50 ms, offscreen and on a real X server\n\n"
        "`qz-bench-startup` starts the window as `app/main.cpp` does (shown, on a program folder whose "
        "`comm.set` opens `ports/COM1`, a simulator), types 50 into the interval box and starts polling "
        "as \"循环\" does; %d ticks are counted after 10 that are not. Program: its own user and system "
        "time apart (getrusage, all its threads). X server: an Xvfb that `bench/run` starts, no window "
        "manager, `QT_QPA_PLATFORM=xcb`; its CPU over the same ticks from `/proc/PID/stat` (user + system, "
        "in clock ticks of 10 ms) and from `/proc/PID/schedstat` (the scheduler's exact run time), which "
        "the total uses. The load average is the one at the start of each run. Times in µs per poll.\n\n",
        n.ticks);
    Say("| Window | Platform | polls | program user | program system | program | X server (stat) | X server "
        "(exact) | program + X server | share of one core | load |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows) {
        const PollCost& c = row.cost;
        if (!c.ok) {
            Say("| %s | %s | not run | | | | | | | | |\n", row.window, row.platform);
            continue;
        }
        Say("| %s | %s | %ld | %s | %s | %s | %s | %s | %s | %.3f %% | %s |\n", row.window, row.platform, c.polls,
            Us(c.user).c_str(), Us(c.system).c_str(), Us(c.Program()).c_str(), c.x ? Us(c.xStat).c_str() : "—",
            c.x ? Us(c.xExact).c_str() : "—", Us(c.Total()).c_str(), c.Total() / 50'000.0 * 100.0,
            c.load.c_str());
    }
    if (!std::isnan(g_mbpollCpuPerPoll))
        Say("| mbpoll (prints a line, draws nothing) | terminal | %ld | | | %s | — | — | %s | %.3f %% | |\n",
            g_mbpollPolls, Us(g_mbpollCpuPerPoll).c_str(), Us(g_mbpollCpuPerPoll).c_str(),
            g_mbpollCpuPerPoll / 50'000.0 * 100.0);
    if (!haveX)
        Say("\nNo run on a real X server: %s.\n", x.note.c_str());
    for (const Row& row : rows)
        if (row.cost.ok && row.cost.replies != row.cost.polls)
            Say("\n%s, %s: %ld replies handled in %ld polls.\n", row.window, row.platform, row.cost.replies,
                row.cost.polls);
    if (!std::isnan(g_mbpollCpuPerPoll))
        Say("\nmbpoll: `mbpoll -l 50` over the cadence run of 2, wait4 of its process less a one-shot "
            "`mbpoll -1` (%s µs).\n", Us(g_mbpollOnce).c_str());

    if (!haveX || !rows[1].cost.ok) {
        g_goals.push_back({"CPU per poll at 50 ms on Xvfb, program + X server ≤ 1,000 µs",
                           haveX ? "the run failed" : "not run: no X server", false,
                           "See the note under 3."});
        return;
    }
    const PollCost& onX = rows[1].cost;
    g_xRssKiB = static_cast<double>(onX.rss);
    Say("\nAgainst the popular open-source Qt 6 Modbus master, whose program and X server took about "
        "%.0f µs per poll doing the same work on this kind of machine (measured beside ours when the "
        "goal was set; it is not run here): %.2f× on the X server, goal 0.25× (about %.0f µs).\n",
        kPeerXMicros, onX.Total() / kPeerXMicros, kXGoalMicros);
    char figure[160];
    std::snprintf(figure, sizeof figure, "%s µs (program %s, X server %s), %.2f× the master's", Us(onX.Total()).c_str(),
                  Us(onX.Program()).c_str(), Us(onX.XServer()).c_str(), onX.Total() / kPeerXMicros);
    g_goals.push_back({"CPU per poll at 50 ms on Xvfb, program + X server ≤ 1,000 µs (a quarter of the "
                       "Qt Modbus master's ~4.2 ms)",
                       figure, onX.Total() <= kXGoalMicros,
                       "A timed figure on a shared machine: see the load column, and the instruction "
                       "counts of the callgrind table, which do not move with the load."});
}

// ------------------------------------------------------------ 4. paced line

// One paced run at `rate`: ours, then libmodbus on the same line; the median
// of ours against the wire limit, NAN when it did not run.
double PacedRun(const Counts& n, int rate, const std::string& label)
{
    const std::string what = "paced round trip at " + label;
    Progress(what.c_str());
    WindowRig rig({"--pace", "--baud", std::to_string(rate)}, rate);
    if (!rig.ok()) {
        Say("| %s | not run: %s |\n", label.c_str(), rig.Error().c_str());
        return NAN;
    }
    for (int i = 0; i < kWarmUp; ++i)
        rig.Query();
    const long reads0 = rig.ReadyReadSignals(), events0 = rig.EventsHandled();
    std::vector<double> samples, afterLast;
    for (int i = 0; i < n.paced; ++i) {
        if (const auto t = rig.Query()) {
            samples.push_back(t->fromWrite);
            afterLast.push_back(t->afterLastRead);
        }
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
    const Summary l = Summarise(afterLast);
    Say("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n", label.c_str(), s.n,
        Ms(s.median).c_str(), Ms(s.p99).c_str(), Ms(p.median).c_str(), Ms(limit).c_str(),
        Fine(s.median, limit).c_str(), Fine(s.p99, limit).c_str(), Fine(p.median, limit).c_str(),
        Us(l.median).c_str(), readsPerReply, eventsPerReply);
    return s.median / limit;
}

void PacedSection(const Counts& n)
{
    Say("\n## 4. At line speed (simulator `--pace`, 8N1)\n\n"
        "Round trip of ours as in 1, back to back, with the simulator keeping a real line's timing: it "
        "waits the request's wire time and the 3.5-character gap, then sends each reply byte once its "
        "stop bit would be in (to the microsecond: it sleeps to just before, then watches the clock). "
        "Wire limit = (8 + 3.5 + 9) characters × 10 bits / rate. libmodbus on the same simulator and "
        "line shows what the line itself adds (the pseudo-terminal's hand-over and waking the reader). "
        "\"After the last byte\": from the port's last `readyRead` to the end of our reply handling. "
        "9600 runs three times in a row.\n\n");
    Say("| Rate | n each | ours p50 (ms) | ours p99 (ms) | libmodbus p50 (ms) | wire limit (ms) | ours/limit p50 "
        "| ours/limit p99 | libmodbus/limit p50 | ours after the last byte p50 (µs) | `readyRead` per reply "
        "| events per reply |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    PacedRun(n, 4800, "4800");
    std::string figures;
    bool met = true;
    for (int run = 1; run <= 3; ++run) {
        const double ratio = PacedRun(n, 9600, "9600, run " + std::to_string(run));
        char text[32];
        std::snprintf(text, sizeof text, "%s%.3f×", run > 1 ? ", " : "", ratio);
        figures += text;
        met = met && ratio <= 1.02;
    }
    PacedRun(n, 19200, "19200");
    g_goals.push_back({"paced round trip ≤ 1.02× wire limit at 9600, three runs in a row", figures, met,
                       "Compare the libmodbus column: what the line itself adds on this machine at the "
                       "time, with the reply handling after the last byte (its own column) on top."});
}

// ------------------------------------------------------------ 5. start-up and memory

// Resident memory after start-up, by platform and build, with what it holds.
struct ResidentRow {
    std::string window, platform;
    std::vector<double> rss;
    std::map<std::string, std::vector<double>> parts;
};

ResidentRow ResidentAfterStart(const ProgramFolder& folder, int count, const std::string& window, bool noCharts,
                               const XServer* x)
{
    ResidentRow row{window, x ? "xcb, Xvfb" : "offscreen", {}, {}};
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
    if (x)
        env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x->display};
    for (int i = 0; i < count && folder.Running(); ++i) {
        const ChildReport r = RunStartupChild(folder.Path(), {"0"}, env, 60,
                                              noCharts ? QZ_BENCH_STARTUP_NOCHARTS_PATH : QZ_BENCH_STARTUP_PATH);
        if (!r.ok)
            continue;
        row.rss.push_back(static_cast<double>(r.rss));
        for (const auto& [key, value] : r.figures)
            if (key.rfind("rss_part_", 0) == 0)
                row.parts[key.substr(9)].push_back(value);
    }
    return row;
}

double g_xResidentMiB = NAN;

void ResidentTable(const ProgramFolder& folder, const Counts& n)
{
    const XServer x = XServerOfBench();
    const bool haveX = x.note.empty();
    std::vector<ResidentRow> rows;
    rows.push_back(ResidentAfterStart(folder, n.startups, "as `app/main.cpp` builds it", false, nullptr));
    if (haveX)
        rows.push_back(ResidentAfterStart(folder, n.startups, "as `app/main.cpp` builds it", false, &x));
    rows.push_back(ResidentAfterStart(folder, n.startups, "without the extras linked (no Qt Charts)", true, nullptr));
    if (haveX)
        rows.push_back(ResidentAfterStart(folder, n.startups, "without the extras linked (no Qt Charts)", true, &x));
    Say("\nWhat the resident memory after start-up holds (p50 of %d start-ups each, MiB; from "
        "`/proc/self/smaps`). File-backed pages (the fonts, the libraries) are shared and stay in the page "
        "cache; two mappings of one font file count its common pages twice. \"Shared image\": the "
        "window's picture, shared with the X server (MIT-SHM).\n\n",
        n.startups);
    Say("| Window | Platform | resident | fonts | Qt Charts and Qt OpenGL | rest of Qt | shared image | "
        "anonymous | other libraries |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const ResidentRow& row : rows) {
        auto mib = [&row](const char* part) {
            const auto it = row.parts.find(part);
            char text[32];
            std::snprintf(text, sizeof text, "%.1f",
                          it == row.parts.end() ? 0.0 : Summarise(it->second).median / 1024.0);
            return std::string(text);
        };
        if (row.rss.empty()) {
            Say("| %s | %s | not run | | | | | | |\n", row.window.c_str(), row.platform.c_str());
            continue;
        }
        Say("| %s | %s | %.1f | %s | %s | %s | %s | %s | %s |\n", row.window.c_str(), row.platform.c_str(),
            Summarise(row.rss).median / 1024.0, mib("fonts").c_str(), mib("charts").c_str(), mib("qt").c_str(),
            mib("shared_image").c_str(), mib("anon").c_str(), mib("other").c_str());
    }
    if (!haveX) {
        Say("\nNo run on a real X server: %s.\n", x.note.c_str());
        return;
    }
    if (!rows[1].rss.empty())
        g_xResidentMiB = Summarise(rows[1].rss).median / 1024.0;
}

void StartupSection(const Counts& n)
{
    Progress("start-up and memory");
    ProgramFolder folder;
    const QString programDir = folder.Path();
    std::vector<double> startups;
    std::vector<double> rss, anon;
    int failed = 0;
    for (int i = 0; i < n.startups && folder.Running(); ++i) {
        const ChildReport r = RunStartup(programDir, 0);
        if (!r.ok) {
            ++failed;
            continue;
        }
        startups.push_back(static_cast<double>(r.paintedAt - r.startedAt) / 1000.0);
        rss.push_back(static_cast<double>(r.rss));
        anon.push_back(static_cast<double>(r.rssAnon));
    }
    Progress("memory over many cycles");
    const ChildReport cycles = folder.Running() ? RunStartup(programDir, n.cycles) : ChildReport{};
#ifdef QZ_BENCH_HAVE_EXTRAS
    const ChildReport bareCycles = folder.Running() ? RunStartup(programDir, n.cycles, true) : ChildReport{};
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
    Progress("resident memory by platform");
    ResidentTable(folder, n);
    g_goals.push_back({"start-up ≤ 200 ms", Ms(s.median) + " ms", s.median <= 200'000});
    {
        char figure[96];
        std::snprintf(figure, sizeof figure, "%.1f MiB (%.1f MB)", g_xResidentMiB, g_xResidentMiB * 1.048576);
        g_goals.push_back({"resident memory on X11 after start-up < 43.5 MB (the Qt Modbus master's)",
                           std::isnan(g_xResidentMiB) ? "not run: no X server" : figure,
                           g_xResidentMiB * 1.048576 < 43.5,
                           "What is ours in it is the two Noto CJK font families (the fonts column above) "
                           "and, less, Qt Charts with Qt OpenGL, loaded with the extras before any chart "
                           "is opened (the rows without them); the rest is Qt itself and the process's "
                           "own memory. The fonts carry the window's look, so they stay."});
    }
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
                                              : "The growth is the traffic log filling up to its 10,000 "
                                                "rows and the trend's summaries filling up to their "
                                                "buckets, and the heap around them; it levels off "
                                                "(bench/memory follows it to 1,000,000 cycles). The "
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
                         "usage: qz-bench [--quick] [--only roundtrip,cadence,cpu,paced,startup,cli,station] "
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
    if (wanted("cadence") || wanted("cpu"))
        CpuSection(n);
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
    if (wanted("station")) {
        const StationBench station = StationSection(quick);
        std::istringstream lines(station.markdown);
        for (std::string line; std::getline(lines, line);)
            Say("%s\n", line.c_str());
        g_goals.push_back({station.goal, station.figure, station.met, station.why});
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
