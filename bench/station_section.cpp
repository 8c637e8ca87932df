// Section 7: the production-line station's own time per module, the real
// qz7731r-cli station against the simulator's bench of modules paced as a
// 9600-baud line.
#include "bench/Section.h"
#include "bench/Stats.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimProcess.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kFull = 20;
constexpr int kQuick = 5;
constexpr double kGoalMs = 300.0;

struct Run {
    // -1 stands both for a station that did not start and for one that gave no status in time.
    int exitCode = -1;
    std::string err;
};

// The station to its end (or the bound), its stderr kept.
Run RunStation(std::vector<std::string> args, std::chrono::seconds bound)
{
    args.insert(args.begin(), QZ_BENCH_CLI_PATH);
    test::ChildProcess station(std::move(args), {.out = test::ChildOptions::Stream::Discard,
                                                 .err = test::ChildOptions::Stream::Capture,
                                                 .env = {}});
    Run run;
    if (!station.Started())
        return run;
    // Reading comes before waiting: a child whose stderr pipe is full blocks in its write and
    // would not end.
    station.Read(bound);
    const auto status = station.Wait(std::chrono::seconds(5));
    run.exitCode = status ? test::ChildProcess::ExitCode(*status) : -1;
    run.err = station.Err();
    return run;
}

// Names the file system under folder from the magic number that statfs gives, because the cost of
// fsync in the disk column depends on it. A failed call gives "unknown", and a type outside the
// list is printed in hexadecimal.
std::string FileSystemOf(const std::string& folder)
{
    struct statfs fs {};
    if (statfs(folder.c_str(), &fs) != 0)
        return "unknown";
    switch (fs.f_type) {
    case EXT4_SUPER_MAGIC: return "ext4";
    case TMPFS_MAGIC: return "tmpfs (fsync costs nothing there)";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlayfs";
    default: break;
    }
    return Printf("type 0x%lx", static_cast<unsigned long>(fs.f_type));
}

std::string Fixed(double v, const char* format = "%.1f") { return Printf(format, v); }

// One batch on one kind of line: the station's per-module lines of --verbose.
struct Batch {
    std::vector<double> total, wire, waits, disk, rest;
    std::string failure;  // why it could not be measured
};

// Runs one batch on a simulator of its own and reads the times from the station's stderr. Success
// means as many parsed lines as modules; otherwise failure is set and the vectors are short or
// empty.
Batch MeasureBatch(int modules, const std::vector<std::string>& lineArgs, const std::string& report)
{
    Batch batch;
    // Modules plugged one after another at address 1, each given an address
    // from 2 up, so that every one is sent its change.
    std::vector<std::string> simArgs{"--pace", "--strict-gap", "--baud", "9600", "--bench", std::to_string(modules), "--bench-gap",
                                     "400"};
    simArgs.insert(simArgs.end(), lineArgs.begin(), lineArgs.end());
    test::SimProcess sim(simArgs);
    if (!sim.Running()) {
        batch.failure = "the simulator did not start: " + sim.Error();
        return batch;
    }
    // The station appends to its report, and both batches use one path, so rows left from before
    // would be carried along.
    std::remove(report.c_str());
    // Addresses 2 to 35 are 34, enough for the 20 modules of a full run. The bound is 10 s plus 5
    // s a module: 110 s for 20, 35 s for 5.
    const Run run = RunStation({"station", "--port", sim.Link(), "--baud", "9600", "--addresses", "2-35", "--report",
                                report, "--t-calibration", "-80", "--count", std::to_string(modules), "--timeout",
                                "150", "--verbose"},
                               std::chrono::seconds(10 + 5 * modules));
    sim.Stop();
    // The caller's rmdir works only on an empty folder.
    std::remove(report.c_str());
    // "模块 3 用时 143.2 毫秒（线路 68.8，等待 30.2，磁盘 4.1，其余 10.8）"
    const std::regex line("用时 ([0-9.]+) 毫秒（线路 ([0-9.]+)，等待 (-?[0-9.]+)，磁盘 ([0-9.]+)，其余 (-?[0-9.]+)）");
    // The wide brackets in the pattern are plain text, so its groups are just the five numbers, of
    // which waits and rest may be negative. The iterator refers to run.err and line without
    // copying them, so both have to outlive the loop.
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), line); it != std::sregex_iterator(); ++it) {
        batch.total.push_back(std::stod((*it)[1]));
        batch.wire.push_back(std::stod((*it)[2]));
        batch.waits.push_back(std::stod((*it)[3]));
        batch.disk.push_back(std::stod((*it)[4]));
        batch.rest.push_back(std::stod((*it)[5]));
    }
    // The count of parsed lines decides, not the exit code, which only goes into the message,
    // together with at most the last 400 bytes of stderr.
    if (batch.total.size() != static_cast<std::size_t>(modules))
        batch.failure = "the station ended with " + std::to_string(run.exitCode) + " after " +
                        std::to_string(batch.total.size()) + " of " + std::to_string(modules) +
                        " modules; its last words: " + run.err.substr(run.err.size() > 400 ? run.err.size() - 400 : 0);
    return batch;
}

}  // namespace

// Measures one batch for each kind of line, writes the tables and judges the slowest module of
// all. The goal starts as not measured and not met, so an early return through finish needs to add
// only the reason.
Section StationSection(const Options& options)
{
    Section out;
    const int modules = options.quick ? kQuick : kFull;
    Goal goal{"station's own time per module at 9600 baud, one calibration value (paced bench of modules): "
              "≤ 300 ms",
              "not measured", false, ""};
    std::ostringstream md;
    md << "\n## 7. Production-line station: time per module\n\n";
    // Reads md and goal as they stand when it is called and adds the goal to out, so it has to run
    // once, as the last thing on each path.
    const auto finish = [&] {
        out.markdown = md.str();
        out.goals.push_back(goal);
        return out;
    };

    // On the disk the temporary files go to, as a line's PC would keep its report.
    const char* tmp = std::getenv("TMPDIR");
    const std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qz-bench-station-XXXXXX";
    // mkdtemp writes the folder's final name over the six X's in place, so it needs a writable
    // buffer with a closing zero. folder points into that buffer, which therefore has to live as
    // long as it.
    std::vector<char> folderName(pattern.begin(), pattern.end());
    folderName.push_back('\0');
    const char* folder = mkdtemp(folderName.data());
    if (!folder) {
        md << "No temporary folder for the report: not measured.\n";
        goal.why = "no temporary folder";
        return finish();
    }
    const std::string fileSystem = FileSystemOf(folder);
    md << "The real `qz7731r-cli station` against `qz7731r-sim --bench " << modules
       << " --pace --baud 9600`: modules plugged one after another, each at address 1, each given the next "
          "address (a change-address), read there, sent one calibration value and read again; the record is "
          "appended to a CSV report and put on the disk (fsync) on "
       << fileSystem
       << ". The time runs from the module's first answer (its read-address reply) to its record on the disk; "
          "the operator's plugging and the unplug check are not counted. The station measures itself (`--verbose`). "
          "Wire: the bytes of the four exchanges at 9600 8N1; waits: the rest of the exchanges (the module's "
          "3.5-character silence before each reply, an adapter's latency timer, the pty and the scheduler); disk: "
          "the write and fsync; rest: the station's own work.\n";

    struct Line {
        const char* name;
        std::vector<std::string> args;
    };
    // The order matters to figure below, which calls the first entry "paced" and any later one
    // "with the adapter".
    const Line lines[] = {{"a line paced at 9600", {}},
                          {"the same behind a USB adapter's 16 ms latency timer (`--adapter-latency 16`)",
                           {"--adapter-latency", "16"}}};
    double worst = 0;
    std::string figure;
    for (const Line& l : lines) {
        const Batch b = MeasureBatch(modules, l.args, std::string(folder) + "/report.csv");
        md << "\n" << l.name << ":\n\n";
        // One failed batch ends the section: the tables written so far stay, and the next line is
        // not tried.
        if (!b.failure.empty()) {
            md << "Not measured: " << b.failure << "\n";
            goal.why = "the station did not record every module";
            rmdir(folder);
            return finish();
        }
        const Summary t = Summarise(b.total), w = Summarise(b.wire), q = Summarise(b.waits), d = Summarise(b.disk),
                      r = Summarise(b.rest);
        double batchWorst = 0;
        for (double v : b.total)
            batchWorst = std::max(batchWorst, v);
        // The goal is for every module, so the maximum counts, not the p99, and it is taken over
        // both lines: worst modules of 143.2 and 310.0 ms give 310.0, above the 300 allowed.
        worst = std::max(worst, batchWorst);
        md << "| ms per module (n = " << modules << ") | p50 | p99 | mean |\n|---|---|---|---|\n";
        const auto row = [&md](const char* what, const Summary& s) {
            md << "| " << what << " | " << Fixed(s.median) << " | " << Fixed(s.p99) << " | " << Fixed(s.mean)
               << " |\n";
        };
        row("total", t);
        row("wire", w);
        row("waits", q);
        row("disk (write + fsync)", d);
        row("rest (the station's own work)", r);
        md << "\nWorst module: " << Fixed(batchWorst) << " ms.\n";
        figure += (figure.empty() ? "paced: " : "; with the adapter: ") + std::string("p50 ") + Fixed(t.median) +
                  " ms (wire " + Fixed(w.median) + ", waits " + Fixed(q.median) + ", disk " + Fixed(d.median) +
                  "), worst " + Fixed(batchWorst);
    }
    rmdir(folder);
    md << "\nGoal: at most " << Fixed(kGoalMs, "%.0f") << " ms for every module.\n";
    goal.figure = figure;
    goal.met = worst <= kGoalMs;
    if (!goal.met)
        goal.why = "a module took longer than 300 ms; see the station section for where the time went";
    return finish();
}

}  // namespace qz::bench
