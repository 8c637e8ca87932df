// Section 5: the window's start-up and resident memory, as app/main.cpp
// builds it, in child processes of qz-bench-startup.
#include "bench/Section.h"
#include "bench/StartupChild.h"
#include "bench/Stats.h"

#include <algorithm>
#include <map>

namespace qz::bench {

namespace {

// Runs one child for the given number of cycles, 0 for a start-up alone. It passes no environment,
// unlike ResidentAfterStart, which names the platform itself.
ChildReport RunStartup(const QString& programDir, long cycles, bool bare = false)
{
    std::vector<std::string> args{std::to_string(cycles)};
    if (bare)
        args.push_back("--bare");
    // The limit grows with the work, 60 plus one for each full 1,000 cycles: 60 for a start-up
    // alone, 70 for the quick run's 10,000 and 160 for 100,000.
    return RunStartupChild(programDir, args, {}, static_cast<int>(60 + cycles / 1000));
}

// Resident memory after start-up, by platform and build, with what it holds.
struct ResidentRow {
    std::string window, platform;
    std::vector<double> rss;
    // Keyed by the part's name without its prefix, such as "fonts" or "anon". ResidentTable looks
    // the same names up again, so a name changed on one side alone would print as 0.0.
    std::map<std::string, std::vector<double>> parts;
};

// Starts the window up to count times on one platform and collects what the children report. A
// null x means offscreen, otherwise the child draws on that X server. A failed start-up is
// dropped, not repeated, so rss may hold fewer than count values, or none.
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
        // Takes "rss_part_fonts" apart: rfind from position 0 matches only at the very start, and
        // the 9 characters of the prefix are cut, which leaves "fonts". Another prefix needs
        // another number in substr.
        for (const auto& [key, value] : r.figures)
            if (key.rfind("rss_part_", 0) == 0)
                row.parts[key.substr(9)].push_back(value);
    }
    return row;
}

// Prints one row for each pair of program and platform and hands back the median resident memory,
// in MiB, of the full window on X11, which StartupSection compares with its goal. NaN stands for
// no such figure, so the caller has to test for it.
double ResidentTable(Section& out, const ProgramFolder& folder, int startups)
{
    const XServer x = XServerOfBench();
    // An empty note means that a server is there; otherwise the note holds the reason, printed
    // below the table.
    const bool haveX = x.note.empty();
    std::vector<ResidentRow> rows;
    // The order matters: the return below reads rows[1], which is the full window on X only while
    // this row comes first and the X row second.
    rows.push_back(ResidentAfterStart(folder, startups, "as `app/main.cpp` builds it", false, nullptr));
    if (haveX)
        rows.push_back(ResidentAfterStart(folder, startups, "as `app/main.cpp` builds it", false, &x));
    rows.push_back(ResidentAfterStart(folder, startups, "without the extras linked (no Qt Charts)", true, nullptr));
    if (haveX)
        rows.push_back(ResidentAfterStart(folder, startups, "without the extras linked (no Qt Charts)", true, &x));
    out.Say("\nWhat the resident memory after start-up holds (p50 of %d start-ups each, MiB; from "
        "`/proc/self/smaps`). File-backed pages (the fonts, the libraries) are shared and stay in the page "
        "cache; two mappings of one font file count its common pages twice. \"Shared image\": the "
        "window's picture, shared with the X server (MIT-SHM).\n\n",
        startups);
    out.Say("| Window | Platform | resident | fonts | Qt Charts and Qt OpenGL | rest of Qt | shared image | "
        "anonymous | other libraries |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const ResidentRow& row : rows) {
        // A part that no child reported counts as 0.0; the others are medians in KiB brought to
        // MiB, so 9,216 becomes 9.0.
        auto mib = [&row](const char* part) {
            const auto it = row.parts.find(part);
            return Printf("%.1f", it == row.parts.end() ? 0.0 : Summarise(it->second).median / 1024.0);
        };
        if (row.rss.empty()) {
            out.Say("| %s | %s | not run | | | | | | |\n", row.window.c_str(), row.platform.c_str());
            continue;
        }
        out.Say("| %s | %s | %.1f | %s | %s | %s | %s | %s | %s |\n", row.window.c_str(), row.platform.c_str(),
            Summarise(row.rss).median / 1024.0, mib("fonts").c_str(), mib("charts").c_str(), mib("qt").c_str(),
            mib("shared_image").c_str(), mib("anon").c_str(), mib("other").c_str());
    }
    if (!haveX) {
        out.Say("\nNo run on a real X server: %s.\n", x.note.c_str());
        return NAN;
    }
    return rows[1].rss.empty() ? NAN : Summarise(rows[1].rss).median / 1024.0;
}

}  // namespace

// Runs the plain start-ups first, then the long cycle runs, then the platform table, all on one
// program folder, and judges the figures at the end. Once the folder stops running, the remaining
// children are skipped.
Section StartupSection(const Options& options)
{
    Section out;
    const int startCount = options.quick ? 5 : 10;
    const long cycleCount = options.quick ? 10000 : 100000;
    Progress("start-up and memory");
    ProgramFolder folder;
    const QString programDir = folder.Path();
    std::vector<double> startups;
    std::vector<double> rss, anon;
    int failed = 0;
    for (int i = 0; i < startCount && folder.Running(); ++i) {
        const ChildReport r = RunStartup(programDir, 0);
        if (!r.ok) {
            ++failed;
            continue;
        }
        // The stamps are nanoseconds of one clock that both processes share, so they can be
        // subtracted. Divided by 1000 they are microseconds, the unit of the 200'000 in the goal
        // below: a start of 150,000,000 ns is kept as 150,000.
        startups.push_back(static_cast<double>(r.paintedAt - r.startedAt) / 1000.0);
        rss.push_back(static_cast<double>(r.rss));
        anon.push_back(static_cast<double>(r.rssAnon));
    }
    Progress("memory over many cycles");
    const ChildReport cycles = folder.Running() ? RunStartup(programDir, cycleCount) : ChildReport{};
#ifdef QZ_BENCH_HAVE_EXTRAS
    const ChildReport bareCycles = folder.Running() ? RunStartup(programDir, cycleCount, true) : ChildReport{};
#endif
    const Summary s = Summarise(startups);
    const Summary m = Summarise(rss);
    const Summary a = Summarise(anon);

    out.Say("\n## 5. Start-up and memory\n\n"
        "`qz-bench-startup`: a bench program that builds exactly what `app/main.cpp` builds (PortMap, "
        "QtSerialControl, QtMessageBoxes, frmMain) on a temporary program folder with `comm.set` "
        "`1,9600` and `ports/COM1` to a running simulator, offscreen. Start-up: from just before "
        "`posix_spawn` in this process to the end of the window's first paint pass (an event filter "
        "on the window's first `QEvent::Paint`, then a zero timer), both on CLOCK_MONOTONIC. The port "
        "is open by then. Resident memory: VmRSS.\n\n");
    out.Say("| Figure | n | p50 | p99 (max) |\n|---|---|---|---|\n");
    out.Say("| start-up to first paint (ms) | %zu | %s | %s |\n", s.n, Ms(s.median).c_str(), Ms(s.p99).c_str());
    out.Say("| resident after start-up (MiB) | %zu | %.1f | %.1f |\n", m.n, m.median / 1024.0, m.p99 / 1024.0);
    out.Say("| of which anonymous, RssAnon (MiB) | %zu | %.1f | %.1f |\n", a.n, a.median / 1024.0, a.p99 / 1024.0);
    if (failed)
        out.Say("\nStart-ups that failed: %d.\n", failed);
    if (cycles.ok && cycles.rssCycles > 0) {
        out.Say("\nOne process, %ld back-to-back query/reply cycles after start-up: resident %.1f MiB after "
            "start-up, %.1f MiB after 1000 cycles, %.1f MiB after all; growth over the cycles %+ld KiB "
            "(%+ld KiB after the first 1000).\n",
            cycles.cycles, cycles.rss / 1024.0, cycles.rssWarm / 1024.0, cycles.rssCycles / 1024.0,
            cycles.rssCycles - cycles.rss, cycles.rssCycles - cycles.rssWarm);
    } else {
        out.Say("\nThe run of %ld cycles failed.\n", cycleCount);
    }
#ifdef QZ_BENCH_HAVE_EXTRAS
    if (bareCycles.ok && bareCycles.rssCycles > 0)
        out.Say("\nThe same without the extras that `app/main.cpp` attaches (traffic and trend recorders, "
            "context menus): %.1f MiB after start-up, %.1f MiB after all; growth %+ld KiB (%+ld KiB after "
            "the first 1000).\n",
            bareCycles.rss / 1024.0, bareCycles.rssCycles / 1024.0, bareCycles.rssCycles - bareCycles.rss,
            bareCycles.rssCycles - bareCycles.rssWarm);
#endif
    Progress("resident memory by platform");
    const double xResidentMiB = ResidentTable(out, folder, startCount);
    out.goals.push_back({"start-up ≤ 200 ms", Ms(s.median) + " ms", s.median <= 200'000, ""});
    {
        // The goal is in MB and 1 MiB is 1.048576 MB: 41.4 MiB is 43.41 MB and meets it, 41.5 MiB
        // is 43.52 MB and does not. A comparison with NaN is false, so a missing figure leaves the
        // goal unmet.
        const std::string figure = Printf("%.1f MiB (%.1f MB)", xResidentMiB, xResidentMiB * 1.048576);
        out.goals.push_back({"resident memory on X11 after start-up < 43.5 MB (the Qt Modbus master's)",
                           std::isnan(xResidentMiB) ? "not run: no X server" : figure,
                           xResidentMiB * 1.048576 < 43.5,
                           "What is ours in it is the two Noto CJK font families (the fonts column above) "
                           "and, less, Qt Charts with Qt OpenGL, loaded with the extras before any chart "
                           "is opened (the rows without them); the rest is Qt itself and the process's "
                           "own memory. The fonts carry the window's look, so they stay."});
    }
    // The higher of the start-ups' p99 and the long run's last value, both in KiB, so that the
    // goal covers the end of the cycles as well as the start. A failed long run leaves it unmet.
    const double peakMiB = std::max(m.p99, static_cast<double>(cycles.rssCycles)) / 1024.0;
    out.goals.push_back({"resident memory ≤ 40 MB", Printf("%.1f MiB", peakMiB),
                         cycles.ok && peakMiB * 1.048576 <= 40,
                       "VmRSS counts shared, file-backed pages: the Qt libraries and the memory-mapped "
                       "Noto CJK font files (about 9 MiB of them); the process's own memory is RssAnon "
                       "above."});
    // The growth is in KiB and the limit in bytes: 976 KiB is 999,424 bytes and passes, 977 KiB is
    // 1,000,448 and does not. A quick run asks for 10,000 cycles, so it cannot meet this goal
    // whatever its growth.
    out.goals.push_back({"memory growth ≤ 1 MB over 100,000 cycles",
                         Printf("%+ld KiB over %ld cycles", cycles.rssCycles - cycles.rss, cycles.cycles),
                       cycles.ok && cycles.cycles >= 100000 && (cycles.rssCycles - cycles.rss) * 1024 <= 1'000'000,
                       cycles.cycles < 100000 ? "Fewer cycles than the goal names (--quick)."
                                              : "The growth is the traffic log filling up to its 10,000 "
                                                "rows and the trend's summaries filling up to their "
                                                "buckets, and the heap around them; it levels off "
                                                "(bench/memory follows it to 1,000,000 cycles). The "
                                                "bare window's growth is printed above."});
    return out;
}

}  // namespace qz::bench
