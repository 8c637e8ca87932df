/*
 * Runs the station program against a simulated row of modules and turns the times it reports about
 * itself into Markdown, a one-line figure and a verdict on the goal. StationSection makes a
 * temporary folder for the report, starts the simulator and has RunStation collect the station's
 * stderr. A regular expression then takes five times per module from that text, and Summarise
 * condenses each column. If a step fails, the section returns early with "not measured" and the
 * reason.
 */
#include "bench/StationBench.h"

#include "bench/Stats.h"
#include "tests/support/SimProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <spawn.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared outside the namespaces, as it names the C library's own variable; the station is
// started with this process's environment.
extern char** environ;

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

constexpr int kFull = 20;
constexpr int kQuick = 5;
// The limit for the slowest module of the run, not for the median.
constexpr double kGoalMs = 300.0;

// An exitCode of -1 stands for a station that did not start, was killed here or was ended by a
// signal.
struct Run {
    int exitCode = -1;
    std::string err;
};

// The station to its end (or the bound), stderr kept.
Run RunStation(const std::vector<std::string>& args, std::chrono::seconds bound)
{
    Run run;
    int err[2];
    // Close-on-exec keeps both pipe ends out of the station; the copy that adddup2 puts on its
    // stderr does not carry the flag.
    if (pipe2(err, O_CLOEXEC) != 0)
        return run;
    const std::string program = QZ_BENCH_CLI_PATH;
    // argv points into these strings, so the copy has to stay alive and unchanged until the spawn
    // has returned.
    std::vector<std::string> store = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : store)
        argv.push_back(arg.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The station now has its own copy. Were this one left open, the read below would never see
    // the end of the file.
    close(err[1]);
    if (rc != 0) {
        close(err[0]);
        return run;
    }
    const auto deadline = Clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{err[0], POLLIN, 0};
        if (left <= 0 || (poll(&pfd, 1, static_cast<int>(left)) < 0 && errno != EINTR))
            break;
        char buffer[4096];
        const ssize_t n = read(err[0], buffer, sizeof buffer);
        // Zero bytes mean that the last write end is closed, as happens when the station ends.
        if (n == 0)
            break;
        if (n > 0)
            run.err.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);  // this child only
        waitpid(pid, &status, 0);
        return run;
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Named in the report because the disk times mean little without it: an fsync on tmpfs writes to
// no disk.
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
    // A type not listed above is shown by its number in hex, so the reader can still look it up.
    char text[32];
    std::snprintf(text, sizeof text, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
    return text;
}

std::string Fixed(double v, const char* format = "%.1f")
{
    char text[32];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

StationBench StationSection(bool quick)
{
    StationBench out;
    const int modules = quick ? kQuick : kFull;
    out.goal = "station's own time per module at 9600 baud, one calibration value (paced bench of modules)";
    std::ostringstream md;
    md << "\n## Station: time per module\n\n";

    // On the disk the temporary files go to, as a line's PC would keep its report.
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; both lead to /tmp.
    const std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qz-bench-station-XXXXXX";
    // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer ending in a
    // null. The folder pointer it returns points into this vector, which must stay as it is until
    // the folder is removed.
    std::vector<char> folderName(pattern.begin(), pattern.end());
    folderName.push_back('\0');
    const char* folder = mkdtemp(folderName.data());
    if (!folder) {
        out.markdown = md.str() + "No temporary folder for the report: not measured.\n";
        out.figure = "not measured";
        out.why = "no temporary folder";
        return out;
    }
    const std::string report = std::string(folder) + "/report.csv";

    // Modules plugged one after another at address 1, each given an address
    // from 2 up, so that every one is sent its change.
    test::SimProcess sim({"--pace", "--baud", "9600", "--bench", std::to_string(modules), "--bench-gap", "400"});
    if (!sim.Running()) {
        out.markdown = md.str() + "The simulator did not start: " + sim.Error() + "\n";
        out.figure = "not measured";
        out.why = "the simulator did not start";
        return out;
    }
    // Addresses 2 to 35 are 34, enough for the 20 modules of a full run. The bound grows with the
    // count: 10 + 5 × 20 = 110 seconds for a full run, 35 for a quick one.
    const Run run = RunStation({"station", "--port", sim.Link(), "--baud", "9600", "--addresses", "2-35", "--report",
                                report, "--t-calibration", "-80", "--count", std::to_string(modules), "--timeout",
                                "150", "--verbose"},
                               std::chrono::seconds(10 + 5 * modules));
    sim.Stop();
    // Asked while the folder still exists; after the rmdir statfs would fail and the answer be
    // "unknown".
    const std::string fileSystem = FileSystemOf(folder);
    // rmdir takes only an empty folder, so the report goes first.
    std::remove(report.c_str());
    rmdir(folder);

    // "模块 3 用时 143.2 毫秒（线路 68.8，等待 30.2，磁盘 4.1，其余 10.8）"
    const std::regex line("用时 ([0-9.]+) 毫秒（线路 ([0-9.]+)，等待 (-?[0-9.]+)，磁盘 ([0-9.]+)，其余 (-?[0-9.]+)）");
    // Filled together, one entry per matching line, so the same index means the same module in all
    // five. The pattern admits a minus sign for waits and rest only.
    std::vector<double> total, wire, waits, disk, rest;
    for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), line); it != std::sregex_iterator(); ++it) {
        total.push_back(std::stod((*it)[1]));
        wire.push_back(std::stod((*it)[2]));
        waits.push_back(std::stod((*it)[3]));
        disk.push_back(std::stod((*it)[4]));
        rest.push_back(std::stod((*it)[5]));
    }
    md << "The real `qz7731r-cli station` against `qz7731r-sim --bench " << modules
       << " --pace --baud 9600`: modules plugged one after another, each at address 1, each given the next "
          "address (a change-address), read there, sent one calibration value and read again; the record is "
          "appended to a CSV report and put on the disk (fsync) on "
       << fileSystem
       << ". The time runs from the module's first answer (its read-address reply) to its record on the disk; "
          "the operator's plugging and the unplug check are not counted. The station measures itself (`--verbose`). "
          "Wire: the bytes of the four exchanges at 9600 8N1; waits: the rest of the exchanges (the module's "
          "3.5-character silence before each reply, the pty and the scheduler); disk: the write and fsync; rest: "
          "the station's own work.\n\n";
    // One module too few, or too many, and no figures are given: percentiles over part of a run
    // would look like those of a whole one.
    if (total.size() != static_cast<std::size_t>(modules)) {
        // Only the last 600 bytes of stderr are quoted. The size is tested first because the
        // subtraction is unsigned: for a text of 200 bytes it would wrap to a huge offset and
        // substr would throw.
        md << "The station ended with " << run.exitCode << " after " << total.size() << " of " << modules
           << " modules; its last words:\n\n```\n"
           << run.err.substr(run.err.size() > 600 ? run.err.size() - 600 : 0) << "\n```\n";
        out.markdown = md.str();
        out.figure = "not measured";
        out.why = "the station did not record every module";
        return out;
    }
    // Each column is summarised by itself, so the medians of the parts need not add up to the
    // median of the total.
    const Summary t = Summarise(total), w = Summarise(wire), q = Summarise(waits), d = Summarise(disk),
                  r = Summarise(rest);
    // Zero is a fit start, as the pattern lets no negative total through.
    double worst = 0;
    for (double v : total)
        worst = std::max(worst, v);
    md << "| ms per module (n = " << modules << ") | p50 | p99 | mean |\n|---|---|---|---|\n";
    const auto row = [&md](const char* what, const Summary& s) {
        md << "| " << what << " | " << Fixed(s.median) << " | " << Fixed(s.p99) << " | " << Fixed(s.mean) << " |\n";
    };
    row("total", t);
    row("wire", w);
    row("waits", q);
    row("disk (write + fsync)", d);
    row("rest (the station's own work)", r);
    md << "\nWorst module: " << Fixed(worst) << " ms; goal <= " << Fixed(kGoalMs, "%.0f") << " ms.\n";
    out.markdown = md.str();
    out.figure = "worst " + Fixed(worst) + " ms, p50 " + Fixed(t.median) + " ms (wire " + Fixed(w.median) +
                 ", waits " + Fixed(q.median) + ", disk " + Fixed(d.median) + ")";
    // One slow module is enough to miss the goal, however good the median; exactly 300 ms still
    // meets it.
    out.met = worst <= kGoalMs;
    if (!out.met)
        out.why = "a module took longer than 300 ms; see the station section for where the time went";
    return out;
}

}  // namespace qz::bench
