// Section 3: the window's CPU per poll at 50 ms, as app/main.cpp builds it,
// on a real X server (an Xvfb) against a line paced as a real one at 9600:
// the goal. The instant pty and the offscreen platform are for information.
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/StartupChild.h"
#include "bench/Stats.h"
#include "tests/support/ChildProcess.h"

#include <QTemporaryDir>

#include <algorithm>

namespace qz::bench {

namespace {

// What one polling run of qz-bench-startup cost per poll.
struct PollCost {
    // Stays false when the child failed or counted no poll; the tables then leave the run out or
    // print "not run".
    bool ok = false;
    long polls = 0, replies = 0;
    double user = NAN, system = NAN, x = NAN;  // µs per poll; x: NAN offscreen
    double exact = NAN;                         // the scheduler's run time of all threads
    double wakeUps = NAN, xWakeUps = NAN;       // times each went to sleep, per poll
    std::string load;

    // Prefers the exact run time and falls back on user plus system: with 300 and 120 and no exact
    // figure it gives 420.
    double Program() const { return std::isnan(exact) ? user + system : exact; }
    // Offscreen there is no X server to add, and adding NaN would spoil the sum, so the program's
    // cost stands alone.
    double Total() const { return std::isnan(x) ? Program() : Program() + x; }
};

// How the far end answers.
struct Line {
    const char* name;
    std::vector<std::string> simArgs;
    // Only paced lines count toward the goal and appear in its figure.
    bool paced;
};

// At 9600 the query, the 3.5-character silence and the reply take 21.4 ms
// on the wire; a USB adapter's latency timer ticks every 16 ms by default.
const std::vector<Line>& Lines()
{
    // Built once, on first use, and returned by reference. The order is relied on:
    // WindowCpuSection takes entry 0 as the instant line and entry 2 as the whole reply, and the
    // goal's text names the paced ones in this order.
    static const std::vector<Line> lines{
        {"instant pty (for information)", {}, false},
        {"paced, the reply byte by byte as it lands", {"--pace", "--strict-gap"}, true},
        {"paced, the reply whole after the wire time", {"--delay", "21"}, true},
        {"paced, through an adapter's 16 ms latency timer", {"--adapter-latency", "16"}, true},
    };
    return lines;
}

// Does one polling run on a program folder of its own, made with the line's simulator options, so
// that runs do not share one. Totals from the child become costs per poll. A null x means
// offscreen, and the costs of the X server then stay NaN.
PollCost PollChild(const Line& line, int ticks, bool bare, const XServer* x)
{
    PollCost c;
    ProgramFolder folder(line.simArgs);
    if (!folder.Running())
        return c;
    std::vector<std::string> args{"0", "--poll", "50", std::to_string(ticks)};
    if (bare)
        args.push_back("--bare");
    std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
    if (x) {
        // The child needs the server's pid to read its run time from /proc over the same ticks as
        // its own.
        args.insert(args.end(), {"--xserver", std::to_string(x->pid)});
        env = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x->display};
    }
    // Read before the child starts, so that its own work is not in the figure.
    c.load = LoadAverage();
    // Polling itself takes 50 ms a tick, so 20 s for 400 ticks, where the limit is 60 + 80 = 140;
    // for 100 ticks it is 5 s and 80.
    const ChildReport r = RunStartupChild(folder.Path(), args, env, 60 + ticks / 5);
    const double polls = r.Figure("poll_ticks");
    // Written as !(polls > 0) and not as polls <= 0 so that NaN is caught as well as zero; both
    // would spoil the divisions below.
    if (!r.ok || !(polls > 0))
        return c;
    c.ok = true;
    c.polls = static_cast<long>(polls);
    c.replies = static_cast<long>(r.Figure("poll_replies"));
    c.user = r.Figure("poll_user_us") / polls;
    c.system = r.Figure("poll_system_us") / polls;
    c.exact = r.Figure("poll_exact_us") / polls;
    c.wakeUps = r.Figure("poll_wakeups") / polls;
    if (x) {
        // The scheduler's exact run time where the kernel has it, else clock ticks.
        const double exact = r.Figure("x_exact_us");
        c.x = (std::isnan(exact) ? r.Figure("x_user_us") + r.Figure("x_system_us") : exact) / polls;
        c.xWakeUps = r.Figure("x_wakeups") / polls;
    }
    return c;
}

// Takes its own copy, because it sorts. No values give "-", one stands alone, and 870, 940 and 910
// give the lowest and the highest, 870 and 940.
std::string Range(std::vector<double> v)
{
    if (v.empty())
        return "-";
    std::sort(v.begin(), v.end());
    return v.size() == 1 ? Us(v[0]) : Us(v.front()) + "–" + Us(v.back());
}

double Median(const std::vector<double>& v) { return Summarise(v).median; }

// The Qt 6 Modbus master's program and X server per poll on this machine,
// the same runs alternating with ours: instant pty and paced at 9600.
constexpr double kQtMasterInstant = 2660, kQtMasterPaced = 3160;
// In µs per poll. This one decides whether the goal is met; the two above are only printed.
constexpr double kGoalMicros = 1000;

}  // namespace

// Polls with the window on X for the goal, then offscreen, bare and with mbpoll for comparison,
// and prints it all. Without an X server the runs on X are skipped and the goal is reported as not
// run.
Section WindowCpuSection(const Options& options)
{
    Section out;
    const int ticks = options.quick ? 100 : 400;
    const int rounds = options.quick ? 1 : 3;
    const XServer x = XServerOfBench();
    const bool haveX = x.note.empty();
    const auto& lines = Lines();

    // Each round runs every line once, so that the machine's load weighs on all alike.
    std::vector<std::vector<PollCost>> onX(lines.size());
    // onX[i] belongs to lines[i] and is there for each line even without an X server, so the loops
    // below can index it freely. Three rounds over the four lines make 12 runs, in the order 0 1 2
    // 3, 0 1 2 3, 0 1 2 3.
    for (int round = 1; haveX && round <= rounds; ++round) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            Progress(Printf("CPU per poll on X, %s, round %d of %d", lines[i].name, round, rounds));
            onX[i].push_back(PollChild(lines[i], ticks, false, &x));
        }
    }
    const Line& whole = lines[2];
    Progress("CPU per poll, offscreen and without the extras");
    const PollCost offInstant = PollChild(lines[0], ticks, false, nullptr);
    const PollCost offPaced = PollChild(whole, ticks, false, nullptr);
    const PollCost barePaced = haveX ? PollChild(whole, ticks, true, &x) : PollCost{};

    Progress("CPU per poll, mbpoll");
    const std::string mbpoll = test::FindInPath("mbpoll");
    MbpollPolling peer[2];
    // Index 0 is the instant line and 1 the paced one, here and in the table below. dir is
    // declared before sim and so destroyed after it: the log's folder outlives the simulator that
    // writes there.
    for (int paced = 0; paced < 2 && !mbpoll.empty(); ++paced) {
        QTemporaryDir dir;
        const std::string log = dir.filePath("requests.log").toStdString();
        std::vector<std::string> simArgs = paced ? whole.simArgs : lines[0].simArgs;
        simArgs.insert(simArgs.end(), {"--log", log});
        test::SimProcess sim(simArgs);
        // mbpoll polls over the same span as the window does: 400 ticks of 50 ms are 20 s.
        if (sim.Running())
            peer[paced] = PollWithMbpoll(mbpoll, sim.Link(), log, std::chrono::milliseconds(50 * ticks));
    }

    out.Say("\n## 3. CPU per poll at 50 ms on a real X server, against a line paced as a real one\n\n"
            "`qz-bench-startup` starts the window as `app/main.cpp` does (shown, on a program folder whose "
            "`comm.set` opens `ports/COM1`, a simulator), types 50 into the interval box and starts polling "
            "as \"循环\" does; %d ticks are counted after 10 that are not. Program: the scheduler's run time of "
            "all its threads (`/proc/self/task/*/schedstat`), with user and system time from getrusage beside it "
            "(clock ticks, so they need not add up to it). Wake-ups: how often the program's threads and the X "
            "server went to sleep and were woken, per poll. X server: the Xvfb that `bench/run` starts (no window "
            "manager, `QT_QPA_PLATFORM=xcb`), the run time of all its threads over the same ticks "
            "(`/proc/PID/task/*/schedstat`). "
            "The simulator answers as a real line at 9600 does: a reply byte by byte as each stop bit lands "
            "(`--pace`), the whole reply after the 21.4 ms wire time of query, gap and reply (`--delay 21`, "
            "as a USB adapter hands a short reply over), or through an adapter's 16 ms latency timer "
            "(`--adapter-latency 16`). The instant pty answers at once, which no line does: it is printed "
            "for information. %d rounds, each running every line once in turn; medians over the rounds, "
            "the range beside them, times in µs per poll.\n\n",
            ticks, rounds);
    out.Say("| Line (window on Xvfb, as `app/main.cpp` builds it) | runs | program user | program system | "
            "program | X server | program + X server | its range | wake-ups, program + X server | load at the start "
            "of each run |\n"
            "|---|---|---|---|---|---|---|---|---|---|\n");
    std::vector<double> pacedTotals;
    std::string pacedFigures;
    // NaN until a paced line has been looked at, so it stays NaN in a run without X; infinity once
    // one of them gave no figure.
    double worst = NAN;
    for (std::size_t i = 0; i < lines.size() && haveX; ++i) {
        // Each column gets its own median, so a row need not add up. Program costs of 600, 700 and
        // 650 with server costs of 300, 200 and 280 make totals of 900, 900 and 930: the medians
        // are 650, 280 and 900.
        std::vector<double> user, system, program, server, total, wakeUps, xWakeUps;
        std::string loads;
        for (const PollCost& c : onX[i]) {
            if (!c.ok)
                continue;
            wakeUps.push_back(c.wakeUps);
            xWakeUps.push_back(c.xWakeUps);
            user.push_back(c.user);
            system.push_back(c.system);
            program.push_back(c.Program());
            server.push_back(c.x);
            total.push_back(c.Total());
            loads += (loads.empty() ? "" : "; ") + c.load;
        }
        if (total.empty()) {
            out.Say("| %s | not run | | | | | | | | |\n", lines[i].name);
            // A paced line without a figure must not let the others pass the goal alone: infinity
            // survives each later std::max and lies above the limit.
            if (lines[i].paced)
                worst = INFINITY;
            continue;
        }
        const double median = Median(total);
        const std::string shown = lines[i].paced ? "**" + Us(median) + "**" : Us(median);
        const double w = Median(wakeUps), xw = Median(xWakeUps);
        const std::string sleeps = std::isnan(w) || std::isnan(xw) ? "—" : Printf("%.1f + %.1f", w, xw);
        out.Say("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s |\n", lines[i].name, total.size(),
                Us(Median(user)).c_str(), Us(Median(system)).c_str(), Us(Median(program)).c_str(),
                Us(Median(server)).c_str(), shown.c_str(), Range(total).c_str(), sleeps.c_str(),
                loads.c_str());
        if (lines[i].paced) {
            // The first paced line sets the value, since std::max(NaN, median) would stay NaN;
            // after that the highest median is kept. Medians of 900, 780 and 1040 end at 1040,
            // over the 1000 allowed.
            worst = std::isnan(worst) ? median : std::max(worst, median);
            pacedFigures += (pacedFigures.empty() ? "" : ", ") + Us(median) + " (" + Range(total) + ")";
        }
    }
    if (!haveX)
        out.Say("| not run: %s | | | | | | | | | |\n", x.note.c_str());

    out.Say("\nFor information, one run each:\n\n| Window | Platform | line | program | X server | program + X "
            "server |\n|---|---|---|---|---|---|\n");
    const auto info = [&out](const char* window, const char* platform, const char* line, const PollCost& c) {
        if (!c.ok) {
            out.Say("| %s | %s | %s | not run | | |\n", window, platform, line);
            return;
        }
        out.Say("| %s | %s | %s | %s | %s | %s |\n", window, platform, line, Us(c.Program()).c_str(),
                std::isnan(c.x) ? "—" : Us(c.x).c_str(), Us(c.Total()).c_str());
    };
    info("as `app/main.cpp` builds it", "offscreen", "instant pty", offInstant);
    info("as `app/main.cpp` builds it", "offscreen", "paced, whole reply", offPaced);
    info("without the extras (`--bare`)", "xcb, Xvfb", "paced, whole reply", barePaced);
    for (int paced = 0; paced < 2; ++paced) {
        const MbpollPolling& p = peer[paced];
        out.Say("| mbpoll (prints a line, draws nothing) | terminal | %s | %s | — | %s |\n",
                paced ? "paced, whole reply" : "instant pty", p.ran ? Us(p.cpuPerPoll).c_str() : "not run",
                p.ran ? Us(p.cpuPerPoll).c_str() : "");
    }
    out.Say("\nmbpoll: `mbpoll -l 50` for as long as our run, wait4 of its process less a one-shot `mbpoll -1` "
            "(waited for to its end).\n");
    // The costs are divided by the polls, whatever became of the replies, so a run where the two
    // counts differ is named here; the goal is not changed by it.
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (const PollCost& c : onX[i])
            if (c.ok && c.replies != c.polls)
                out.Say("\n%s: %ld replies handled in %ld polls.\n", lines[i].name, c.replies, c.polls);

    out.Say("\nThe Qt 6 Modbus master that the goal is set against took %.0f µs per poll (program and X server) "
            "on the paced line and %.0f µs on the instant pty, measured on this machine beside today's window "
            "when the goal was set (it is not run here). Goal on the paced line: %.0f µs, about a third of it; "
            "the worst paced line counts.\n",
            kQtMasterPaced, kQtMasterInstant, kGoalMicros);

    out.goals.push_back(
        {"CPU per poll at 50 ms on Xvfb against a line paced at 9600, program + X server ≤ 1,000 µs "
         "(worst of the paced lines; median of the rounds, their range)",
         std::isnan(worst) ? "not run: " + x.note
                           : Printf("%s µs worst; byte by byte, whole, adapter: %s", Us(worst).c_str(),
                                    pacedFigures.c_str()),
         !std::isnan(worst) && worst <= kGoalMicros,
         "A poll on a real line is two paint passes, one for the query's yellow lamp and emptied dump and "
         "one for the reply, 21 ms apart; each wakes the program from cold caches and makes an X round trip "
         "(the backing store's sync before painting over what it last sent) and a shared-memory image "
         "put. The figures move by several hundred µs with the machine's load (see the load column and "
         "the range); the instruction counts under bench/profile do not."});
    return out;
}

}  // namespace qz::bench
