// Section 1: the window's round trip beside a libmodbus master on the same
// simulator and pty, and the bare pty's floor.
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "bench/WindowRig.h"

#include <algorithm>
#include <thread>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

// Times the window's queries and a libmodbus master's reads in alternating blocks on one
// simulator, first back to back and then one every 50 ms, and sets both beside a bare pty
// exchange. RoundTrips runs the blocks and passes the port from one side to the other, collecting
// raw times and a failure count in SideBySide. RoundTripSection calls it twice on the same rig,
// summarises the vectors and writes the tables. It sets no goals, so the figures are
// informational.
constexpr int kBlocks = 4;  // the masters take turns, so that noise hits both alike
constexpr int kWarmUp = 5;  // exchanges per block that are not counted
constexpr auto kSpacing = 50ms;

// The vectors ours and oursFromCall grow together, two timings of one exchange, while peer can
// differ in length when exchanges fail. Warm-up failures count in failures too, although warm-up
// times are dropped.
struct SideBySide {
    std::vector<double> ours, oursFromCall, peer;
    int failures = 0;
};

// Our window and a libmodbus master take turns on the same simulator.
SideBySide RoundTrips(WindowRig& rig, int count, bool spaced)
{
    SideBySide r;
    // Integer division: 300 gives 75 per block and 60 gives 15. A count below 4 still gives one
    // exchange per block.
    const int perBlock = std::max(1, count / kBlocks);
    auto next = Clock::now();
    auto pace = [&] {
        if (!spaced)
            return;
        // Stepping from the previous due time rather than from now keeps the 50 ms cadence from
        // drifting by the length of each exchange.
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
        // The two sides share one link, so the port changes hands twice per block. The inner scope
        // ends the master's life before RetakePort is called.
        rig.ReleasePort();
        {
            ModbusMaster master(rig.SimLink(), 9600);
            if (!master.ok()) {
                // A master that cannot open adds a single failure for its whole block.
                ++r.failures;
            } else {
                // Restarts the schedule after the hand-over. With the old due time, which our own
                // block left behind, the first exchanges could run without their spacing to catch
                // up.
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
        // Same reason as above, now for our side: the master's block took time that the schedule
        // must not try to make up.
        next = Clock::now();
    }
    return r;
}

}  // namespace

Section RoundTripSection(const Options& options)
{
    Section out;
    // Totals over all blocks, warm-up excluded. The spaced run is smaller because 400 exchanges at
    // 50 ms already take 20 s for each side.
    const int backToBack = options.quick ? 300 : 2000, spaced = options.quick ? 60 : 400,
              floorCount = options.quick ? 300 : 2000;
    Progress("round trip");
    WindowRig rig({}, 9600, options.withExtras ? ExtrasLike::Open : ExtrasLike::Main);
    if (!rig.ok()) {
        out.Say("\n## 1. Round trip\n\nNot run: %s\n", rig.Error().c_str());
        return out;
    }
    const SideBySide fast = RoundTrips(rig, backToBack, false);
    Progress("round trip, one every 50 ms");
    const SideBySide slow = RoundTrips(rig, spaced, true);

    std::vector<double> floor;
    {
        PtyFloor pty;
        // If the pty cannot be set up the loop does not run and floor stays empty.
        for (int i = 0; pty.ok() && i < floorCount + kWarmUp; ++i) {
            const auto us = pty.ExchangeMicros();
            if (us && i >= kWarmUp)
                floor.push_back(*us);
        }
    }
    const Summary f = Summarise(floor);

    out.Say("\n## 1. Round trip at 9600 (pty, no line pacing)\n\n"
        "Ours: `SingleQuery()` called on the shown window, timed from the frame's write (`FrameSent`, "
        "emitted once the control has handed the frame to the driver) to the end of the reply handling, "
        "by which both value boxes (emptied before each query) hold the decoded texts; the column "
        "\"from call\" times the same from the call of the handler. Peer: libmodbus "
        "`modbus_read_registers` (2 registers) plus formatting the two values, timed from its call. "
        "Same simulator process, same pty; the two take turns in %d blocks. Times in µs.\n\n",
        kBlocks);
    out.Say("| Load | n each | ours p50 | ours p99 | ours p50 from call | libmodbus p50 | libmodbus p99 "
        "| ours/peer p50 | ours/peer p99 | ours from call/peer p50 |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    const Summary fo = Summarise(fast.ours), fp = Summarise(fast.peer), fc = Summarise(fast.oursFromCall);
    const Summary so = Summarise(slow.ours), sp = Summarise(slow.peer), sc = Summarise(slow.oursFromCall);
    // All three summaries have the same type, so a swapped argument would compile unnoticed: the
    // order is ours, ours from the call, peer. The n column shows our sample count, not the
    // peer's.
    auto row = [&out](const char* load, const Summary& o, const Summary& c, const Summary& p) {
        out.Say("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s |\n", load, o.n, Us(o.median).c_str(),
            Us(o.p99).c_str(), Us(c.median).c_str(), Us(p.median).c_str(), Us(p.p99).c_str(),
            Ratio(o.median, p.median).c_str(), Ratio(o.p99, p.p99).c_str(), Ratio(c.median, p.median).c_str());
    };
    row("back to back", fo, fc, fp);
    row("one every 50 ms", so, sc, sp);
    // The floor is measured without spacing, so it is compared with the back-to-back median and
    // not with the spaced one.
    out.Say("\nRaw pty floor (8 bytes written, poll/read until 9 are back, a forked responder on the "
        "master, no Modbus): n %zu, p50 %s µs, p99 %s µs. Ours / floor p50: %s back to back.\n",
        f.n, Us(f.median).c_str(), Us(f.p99).c_str(), Ratio(fo.median, f.median).c_str());
    if (fast.failures + slow.failures)
        out.Say("\nFailed exchanges: %d (not counted).\n", fast.failures + slow.failures);
    out.Say("\nThese round trips are for information: a window that draws is not weighed against a library "
        "that draws nothing (the command-line tool carries the goals against libmodbus). The window's "
        "own goals are its CPU per poll on a real X server against a line paced as a real one (3), its "
        "paced round trip (4), its cadence (2) and its start-up and memory (5).\n");
    return out;
}

}  // namespace qz::bench
