// qz-bench-memory [--out FILE] [--long CYCLES]: resident memory over long
// runs of back-to-back query/reply cycles, each run a process of its own
// (qz-bench-startup): the bare window, the tool as app/main.cpp builds it,
// and the same recording both the trend and the traffic log to files, for
// 100,000 cycles and for --long (default 1,000,000). Prints a section of
// bench/RESULTS.md and puts it into FILE in place of the one there before.
#include "bench/Capture.h"
#include "bench/Format.h"
#include "bench/Stats.h"
#include "tests/support/SimProcess.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


namespace {

using Clock = std::chrono::steady_clock;

// The slash in the closing marker keeps a search for the opening one from matching it. Both are
// HTML comments, so they stay invisible in rendered Markdown. Changing either text would stop main
// from finding a section written earlier, and it would append a second one.
constexpr char kBegin[] = "<!-- bench/memory -->";
constexpr char kEnd[] = "<!-- /bench/memory -->";

// What one child process reported. The figures are usable only when ok is true; -1 stands for a
// value that never arrived.
struct Run {
    bool ok = false;
    // In KiB: VmRSS and RssAnon at the end of start-up, then VmRSS after the warm-up cycles.
    long rss = -1, anon = -1, warm = -1;
    std::map<long, std::pair<long, long>> at;  // cycles -> VmRSS, RssAnon (KiB)
    double seconds = 0;
};

Run RunChild(const QString& programDir, long cycles, std::vector<std::string> flags)
{
    Run r;
    std::vector<std::string> args = {QZ_BENCH_STARTUP_PATH, programDir.toStdString(),
                                     std::to_string(cycles), "--every", "100000"};
    args.insert(args.end(), flags.begin(), flags.end());
    // The time limit grows with the work: 260 s for 100,000 cycles, 2,060 s for 1,000,000.
    const qz::bench::Captured child =
        qz::bench::RunCapturing(std::move(args), std::chrono::seconds(60 + cycles / 500));
    if (!child.started)
        return r;
    r.seconds = child.seconds;
    const int status = child.status;
    std::istringstream lines(child.out);
    // Reads word by word and passes over words it does not know. A line "rss_at 100000 52000
    // 31000" becomes at[100000] = {52000, 31000}. A number that cannot be parsed fails the stream
    // and ends the loop.
    for (std::string key; lines >> key;) {
        if (key == "rss") {
            lines >> r.rss;
        } else if (key == "rss_anon") {
            lines >> r.anon;
        } else if (key == "rss_warm") {
            lines >> r.warm;
        } else if (key == "rss_at") {
            long done = 0, rss = 0, anon = 0;
            lines >> done >> rss >> anon;
            r.at[done] = {rss, anon};
        }
    }
    // A clean exit is not enough: the reading at the final cycle must be there too, because Row
    // and the goal fetch it with at(), which throws on a missing key.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.at.count(cycles) == 1;
    return r;
}

// Counts newline bytes in blocks of 1 MiB, so a long recording is never held in memory whole. A
// last line without a newline is not counted, and -1 means the file could not be opened.
long LinesIn(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    long lines = 0;
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        lines += block.count('\n');
    }
    return lines;
}

using qz::bench::LoadAverage;
using qz::bench::Printf;

std::string Row(const char* what, const Run& r, long cycles)
{
    if (!r.ok)
        return Printf("| %s | %ld | failed | | | | |\n", what, cycles);
    // Any count other than the run's last must be one the child reported, or at() throws; the
    // 100,000 row of the recording run relies on --every 100000.
    const auto [rss, anon] = r.at.at(cycles);
    // Sizes are divided down to MiB while growth stays in KiB: 51,200 at start-up and 51,500 at
    // the end print as 50.0, 50.3 and +300.
    return Printf("| %s | %ld | %.1f | %.1f | %.1f | %+ld | %+ld | %+ld | %.0f |\n", what, cycles,
                  r.rss / 1024.0, r.warm / 1024.0, rss / 1024.0, rss - r.rss, rss - r.warm,
                  anon - r.anon, r.seconds);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QString outPath;
    long longRun = 1'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--out" && i + 1 < argc)
            outPath = QString::fromLocal8Bit(argv[++i]);
        else if (arg == "--long" && i + 1 < argc)
            longRun = std::atol(argv[++i]);
    }
    // A --long below 100,000 shortens all the runs: with 50,000 each does 50,000 cycles, and the
    // table leaves out the intermediate recording row.
    const long shortRun = std::min(100'000L, longRun);

    QTemporaryDir dir;
    QDir(dir.path()).mkpath("ports");
    QDir(dir.path()).mkpath("records");
    // Declared after dir, so it is destroyed first and the simulator is gone before the folder
    // holding its link is removed.
    qz::test::SimProcess sim({}, dir.filePath("ports/COM1").toStdString());
    {
        // The block closes comm.set, and so flushes it, before the first child starts.
        QFile commSet(dir.filePath("comm.set"));
        if (!sim.Running() || !commSet.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "qz-bench-memory: no simulator\n");
            return 1;
        }
        commSet.write("1,9600\r\n");
    }
    // Taken before the runs; the end value is read only when the text is put together, after the
    // last of them.
    const std::string loadBefore = LoadAverage();
    const QString date = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm 'UTC'");
    std::fprintf(stderr, "qz-bench-memory: the bare window, %ld cycles\n", shortRun);
    const Run bare = RunChild(dir.path(), shortRun, {"--bare"});
    std::fprintf(stderr, "qz-bench-memory: as app/main.cpp builds it, %ld cycles\n", shortRun);
    const Run attached = RunChild(dir.path(), shortRun, {});
    std::fprintf(stderr, "qz-bench-memory: recording to files, %ld cycles\n", longRun);
    const QString records = dir.filePath("records");
    // One process serves two table rows: its reading at 100,000 cycles gives the short one, its
    // last reading the long one.
    const Run recording = RunChild(dir.path(), longRun, {"--record", records.toStdString()});
    const long trendLines = LinesIn(records + "/trend.csv");
    const long logLines = LinesIn(records + "/log.csv");

    std::string s;
    s += kBegin;
    s += "\n## 9. Memory over long runs\n\n";
    s += Printf("`bench/memory` (`qz-bench-memory`), %s; load average at start %s, at the end %s "
                "(the machine is shared with other builds).\n\n",
                date.toUtf8().constData(), loadBefore.c_str(), LoadAverage().c_str());
    s += "Each row is one `qz-bench-startup` process, started as in 5 and then running back-to-back "
         "query/reply cycles through the query handler: the bare window; the tool as `app/main.cpp` "
         "builds it (traffic and trend recorders attached, no window of theirs open); and the same "
         "with both recorders recording to files (\"记录到文件…\") all the while. Resident memory "
         "is VmRSS, in MiB; growth in KiB, from the end of start-up and from the end of 1000 "
         "warm-up cycles; RssAnon is the process's own memory.\n\n";
    s += "| Build | cycles | after start-up | after 1000 | after all | growth | growth after "
         "warm-up | RssAnon growth | seconds |\n|---|---|---|---|---|---|---|---|---|\n";
    s += Row("bare window", bare, shortRun);
    s += Row("as `app/main.cpp` builds it", attached, shortRun);
    if (longRun > shortRun)
        s += Row("recording both to files (at 100,000)", recording, shortRun);
    s += Row("recording both to files", recording, longRun);
    // With a single reading this list would only repeat the table. The map is ordered by cycle
    // count, so growth reads in time order.
    if (recording.ok && recording.at.size() > 1) {
        s += "\nThe recording run, every 100,000 cycles (VmRSS growth from start-up, KiB): ";
        std::string sep;
        for (const auto& [done, kib] : recording.at) {
            s += Printf("%s%ld: %+ld", sep.c_str(), done, kib.first - recording.rss);
            sep = ", ";
        }
        s += ".\n";
    }
    s += Printf("\nLines in the files recorded: trend %ld (%ld points and the header), traffic log "
                "%ld (two rows a cycle and the header).\n",
                trendLines, longRun, logLines);
    // Without both runs there is nothing to judge, and the goal line is left out.
    if (attached.ok && recording.ok) {
        // Growth is in KiB and the limit in bytes, hence the factor of 1024: 976 KiB is 999,424
        // bytes and meets it, 977 KiB is 1,000,448 and does not.
        const long growth = attached.at.at(shortRun).first - attached.rss;
        const long longGrowth = recording.at.at(longRun).first - recording.rss;
        s += Printf("\nGoal: growth ≤ 1 MB (976 KiB) over 100,000 cycles with the recorders "
                    "attached, and no more over 1,000,000: %+ld KiB and %+ld KiB, %s.\n",
                    growth, longGrowth,
                    growth * 1024 <= 1'000'000 && longGrowth * 1024 <= 1'000'000 ? "met"
                                                                                 : "**not met**");
    }
    s += kEnd;
    s += "\n";
    std::fputs(s.c_str(), stdout);

    if (!outPath.isEmpty()) {
        QFile file(outPath);
        QByteArray text;
        // A file that does not exist yet leaves text empty, and the section then becomes its whole
        // content.
        if (file.open(QIODevice::ReadOnly))
            text = file.readAll();
        // The same QFile is opened again for writing below, which requires it to be closed first.
        file.close();
        const qsizetype begin = text.indexOf(kBegin);
        const qsizetype end = text.indexOf(kEnd);
        const QByteArray section = QByteArray::fromStdString(s);
        // Only a complete pair of markers in the right order is replaced; in any other case the
        // section is added at the end.
        if (begin >= 0 && end > begin) {
            // The section brings its own final newline, so the old one is removed with it.
            // Otherwise each run would leave one more blank line behind.
            qsizetype after = end + qsizetype(std::string_view(kEnd).size());
            if (after < text.size() && text[after] == '\n')
                ++after;
            text.replace(begin, after - begin, section);
        } else {
            // Puts one blank line before the new section: text ending without a newline gets two,
            // text ending in one gets one more.
            if (!text.isEmpty() && !text.endsWith("\n\n"))
                text += text.endsWith('\n') ? "\n" : "\n\n";
            text += section;
        }
        // The whole file is rewritten, and a short write counts as failure. The section has
        // already gone to stdout by then, so it is not lost.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
            std::fprintf(stderr, "qz-bench-memory: cannot write %s\n", qPrintable(outPath));
            return 1;
        }
    }
    // The exit code tells whether the three runs completed; a missed memory goal appears only in
    // the text.
    return bare.ok && attached.ok && recording.ok ? 0 : 1;
}
