// Section 2: the window's polling cadence at 50 ms beside mbpoll's, as the
// ticks fall and as the simulator sees the requests.
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "bench/WindowRig.h"
#include "tests/support/ChildProcess.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

// The figures of one row of the table. They stay NaN when there are too few stamps for a period,
// and a comparison with NaN is false, so a goal resting on them counts as missed.
struct Cadence {
    std::size_t periods = 0;
    double median = NAN;  // µs
    double p99Error = NAN;
    double driftPercent = NAN;
};

// Takes stamps in rising order, in microseconds. Stamps 0, 50,000 and 100,100 give periods of
// 50,000 and 50,100, so the median is 50,050, the errors are 0 and 100 with a p99 of 100, and the
// mean of 50,050 is a drift of +0.1 %.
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
    // The mean needs only the two ends: a tick that falls late lengthens one period and shortens
    // the next, so jitter in between cancels out and what remains is drift.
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

// Counts from the first tick to tick number ticksWanted + 1, since 100 periods need 101 stamps.
// CPU time and handled events are read at those two ticks, which keeps the start of the window and
// its first exchange out of the figures.
OurPolling PollOurs(int ticksWanted, const std::string& log, ExtrasLike extras)
{
    OurPolling r;
    double cpuAtFirst = 0, cpuAtLast = 0;
    long eventsAtFirst = 0, eventsAtLast = 0;
    Clock::time_point firstTick{}, lastTick{};
    {
        // The rig lives in this inner block so that it is destroyed before the simulator's log is
        // read below.
        WindowRig rig({"--log", log}, 9600, extras);
        if (!rig.ok()) {
            r.error = rig.Error();
            return r;
        }
        QEventLoop loop;
        // The loop is the context object, so the connection ends with it. It is made before
        // StartPolling(), or the first tick could be missed.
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
        // A guard against ticks that stop coming: 100 ticks take about 5 s and are given 20 s.
        // When it fires first, fewer ticks than wanted are on record and ok stays false.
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
    // The 20 ms of grace keep a request that the simulator reads shortly after the last tick,
    // while one belonging to a further tick, 50 ms on, is dropped.
    while (!r.seen.empty() && r.seen.back() > lastUs + 20'000)
        r.seen.pop_back();
    return r;
}

}  // namespace

Section CadenceSection(const Options& options)
{
    Section out;
    const int ticksWanted = options.quick ? 100 : 400;
    // Holds the logs of both masters and deletes them when it goes out of scope, so it has to
    // outlive both runs.
    QTemporaryDir scratchDir;
    const QString scratch = scratchDir.path();
    Progress("polling cadence, ours");
    const std::string peerLog = (scratch + "/mbpoll.log").toStdString();
    const OurPolling ours = PollOurs(ticksWanted, (scratch + "/ours.log").toStdString(),
                                     options.withExtras ? ExtrasLike::Open : ExtrasLike::Main);
    // Returning here adds no goals, so the report's table has no row for the cadence in that case.
    if (!ours.ok) {
        out.Say("\n## 2. Polling cadence\n\nNot run: %s\n", ours.error.c_str());
        return out;
    }
    const auto& ticks = ours.ticks;
    const long ourPolls = ours.polls;
    const auto& oursSeen = ours.seen;

    Progress("polling cadence, mbpoll");
    const std::string mbpoll = test::FindInPath("mbpoll");
    MbpollPolling peer;
    // Without mbpoll the peer keeps its defaults, and its row shows no periods. Otherwise it runs
    // for our measured span plus 25 ms, half a period, so that its end does not fall right on a
    // poll.
    if (!mbpoll.empty()) {
        test::SimProcess sim({"--log", peerLog});
        if (sim.Running())
            peer = PollWithMbpoll(mbpoll, sim.Link(), peerLog,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(ours.span) + 25ms);
    }
    const std::vector<long long>& peerSeen = peer.seen;

    const Cadence ourTicks = CadenceOf(ticks);
    const Cadence ourWire = CadenceOf(ToDoubles(oursSeen));
    const Cadence peerWire = CadenceOf(ToDoubles(peerSeen));

    out.Say("\n## 2. Polling cadence at 50 ms\n\n"
        "Ours: the window's `Timer2` started by `StartPolling()` with 50 in the interval box, %d ticks, "
        "each a query answered by the simulator. Peer: `mbpoll -l 50` on a simulator of its own for the "
        "same time. \"Seen by the simulator\": the monotonic times at which the simulator read each "
        "request (`--log`). Drift: mean period against 50 ms.\n\n",
        ticksWanted);
    out.Say("| Master | periods | period p50 (ms) | p99 \\|error\\| (ms) | mean drift |\n|---|---|---|---|---|\n");
    auto row = [&out](const char* who, const Cadence& c) {
        out.Say("| %s | %zu | %s | %s | %+.3f %% |\n", who, c.periods, Ms(c.median).c_str(),
            Ms(c.p99Error).c_str(), c.driftPercent);
    };
    row("ours, `Timer2` ticks", ourTicks);
    row("ours, seen by the simulator", ourWire);
    row("mbpoll, seen by the simulator", peerWire);
    if (ours.boxes)
        out.Say("\nMessage boxes during polling: %zu (should be none).\n", ours.boxes);

    if (ours.replies != ourPolls)
        out.Say("\nReplies handled by ours during the run: %ld of %ld polls.\n", ours.replies, ourPolls);
    if (ourPolls > 0)
        out.Say("\nCPU per poll over these ticks, in the same process (offscreen, instant pty%s): %s µs; "
                "mbpoll's over its run, less a one-shot run's %s µs: %s µs (section 3 has the CPU figures "
                "that count).\n",
            options.withExtras ? ", with the traffic log and trend windows open (`--with-extras`)" : "",
            Us(ours.cpu / static_cast<double>(ourPolls)).c_str(), Us(peer.onceCpu).c_str(),
            Us(peer.cpuPerPoll).c_str());

    // Both views have to hold: the ticks show the timer alone, the simulator's times also include
    // the way from the tick to the request's arrival.
    out.goals.push_back({"poll drift ≤ 0.1 % at 50 ms",
                         Printf("%+.3f %% (ticks), %+.3f %% (simulator)", ourTicks.driftPercent,
                                ourWire.driftPercent),
                         std::fabs(ourTicks.driftPercent) <= 0.1 && std::fabs(ourWire.driftPercent) <= 0.1, ""});
    // The errors are in microseconds, so 1000 is the 1 ms of the goal.
    out.goals.push_back({"poll p99 \\|error\\| ≤ 1 ms at 50 ms",
                         Printf("%s ms (ticks), %s ms (simulator)", Ms(ourTicks.p99Error).c_str(),
                                Ms(ourWire.p99Error).c_str()),
                         ourTicks.p99Error <= 1000 && ourWire.p99Error <= 1000, ""});
    return out;
}

}  // namespace qz::bench


