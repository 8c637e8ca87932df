// Section 4: the window's round trip on a line paced as a real one, against
// the wire time and a libmodbus master on the same line.
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "bench/WindowRig.h"

namespace qz::bench {

namespace {

// Measures the window's query round trip against a simulator that keeps serial line timing, at
// three rates, and writes a Markdown table with one row per run. PacedRun sets up its own rig,
// times our queries, hands the port to a libmodbus master for the same number of exchanges, prints
// the row and returns our median over the wire limit. PacedSection prints the heading first, since
// the runs append rows beneath it, then turns the three 9600 ratios into the section's goal.
constexpr int kWarmUp = 5;

// One paced run at `rate`: ours, then libmodbus on the same line; the median
// of ours against the wire limit, NAN when it did not run.
double PacedRun(Section& out, int count, ExtrasLike extras, int rate, const std::string& label)
{
    const std::string what = "paced round trip at " + label;
    Progress(what.c_str());
    // The rate goes in twice, once for the simulator's pacing and once for the window's side, and
    // both must agree.
    WindowRig rig({"--pace", "--strict-gap", "--baud", std::to_string(rate)}, rate, extras);
    if (!rig.ok()) {
        out.Say("| %s | not run: %s |\n", label.c_str(), rig.Error().c_str());
        // NAN compares false with everything, so a run that could not start fails the caller's
        // limit check without a separate flag.
        return NAN;
    }
    for (int i = 0; i < kWarmUp; ++i)
        rig.Query();
    // Read after the warm-up, so the differences taken below cover the counted queries alone.
    const long reads0 = rig.ReadyReadSignals(), events0 = rig.EventsHandled();
    std::vector<double> samples, afterLast;
    for (int i = 0; i < count; ++i) {
        // A query without a reply adds to neither vector, so the n column can be lower than count.
        if (const auto t = rig.Query()) {
            samples.push_back(t->fromWrite);
            afterLast.push_back(t->afterLastRead);
        }
    }
    const double replies = static_cast<double>(count);
    const double readsPerReply = static_cast<double>(rig.ReadyReadSignals() - reads0) / replies;
    const double eventsPerReply = static_cast<double>(rig.EventsHandled() - events0) / replies;
    // The same line and simulator under libmodbus, as a check on the simulator's own pacing.
    std::vector<double> peer;
    // The master opens the same simulator link, so our side must let go of it first. The rig is
    // not used for queries after this.
    rig.ReleasePort();
    {
        ModbusMaster master(rig.SimLink(), rate);
        for (int i = 0; master.ok() && i < count + kWarmUp; ++i) {
            const auto us = master.QueryMicros();
            if (us && i >= kWarmUp)
                peer.push_back(*us);
        }
    }
    // In microseconds, like the samples: at 9600, 205 bits / 9600 give about 21354 µs, or 21.35
    // ms.
    const double limit = 20.5 * 10.0 / rate * 1e6;
    const Summary s = Summarise(samples);
    const Summary p = Summarise(peer);
    const Summary l = Summarise(afterLast);
    out.Say("| %s | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %.2f |\n", label.c_str(), s.n,
        Ms(s.median).c_str(), Ms(s.p99).c_str(), Ms(p.median).c_str(), Ms(limit).c_str(),
        Ratio(s.median, limit).c_str(), Ratio(s.p99, limit).c_str(), Ratio(p.median, limit).c_str(),
        Us(l.median).c_str(), readsPerReply, eventsPerReply);
    return s.median / limit;
}

}  // namespace

Section PacedSection(const Options& options)
{
    Section out;
    const int count = options.quick ? 30 : 200;
    const ExtrasLike extras = options.withExtras ? ExtrasLike::Open : ExtrasLike::Main;
    out.Say("\n## 4. At line speed (simulator `--pace`, 8N1)\n\n"
        "Round trip of ours as in 1, back to back, with the simulator keeping a real line's timing: it "
        "waits the request's wire time and the 3.5-character gap, then sends each reply byte once its "
        "stop bit would be in (to the microsecond: it sleeps to just before, then watches the clock). "
        "Wire limit = (8 + 3.5 + 9) characters × 10 bits / rate. libmodbus on the same simulator and "
        "line shows what the line itself adds (the pseudo-terminal's hand-over and waking the reader). "
        "\"After the last byte\": from the port's last `readyRead` to the end of our reply handling. "
        "9600 runs three times in a row.\n\n");
    out.Say("| Rate | n each | ours p50 (ms) | ours p99 (ms) | libmodbus p50 (ms) | wire limit (ms) | ours/limit p50 "
        "| ours/limit p99 | libmodbus/limit p50 | ours after the last byte p50 (µs) | `readyRead` per reply "
        "| events per reply |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    PacedRun(out, count, extras, 4800, "4800");
    std::string figures;
    bool met = true;
    for (int run = 1; run <= 3; ++run) {
        const double ratio = PacedRun(out, count, extras, 9600, "9600, run " + std::to_string(run));
        figures += Printf("%s%.3f×", run > 1 ? ", " : "", ratio);
        // The run has already happened by this point, so a miss does not skip the later ones. At
        // 9600 the bound is about 21.78 ms, and one miss keeps met false.
        met = met && ratio <= 1.02;
    }
    PacedRun(out, count, extras, 19200, "19200");
    out.goals.push_back({"paced round trip ≤ 1.02× wire limit at 9600, three runs in a row", figures, met,
                       "Compare the libmodbus column: what the line itself adds on this machine at the "
                       "time, with the reply handling after the last byte (its own column) on top."});
    return out;
}

}  // namespace qz::bench


