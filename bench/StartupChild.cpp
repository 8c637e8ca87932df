/*
 * Gives a start-up measurement its surroundings and reads its result. ProgramFolder owns the
 * temporary folder and the simulator behind its port, so it has to outlive the child run on it.
 * RunStartupChild captures the child's output, splits it into "key value" lines and fills a
 * ChildReport from them.
 */
#include "bench/StartupChild.h"

#include "bench/Capture.h"

#include <QDir>
#include <QFile>

#include <sstream>

#include <sys/wait.h>

namespace qz::bench {

ProgramFolder::ProgramFolder(std::vector<std::string> simArgs)
{
    // The folder has to exist before the simulator puts its link in it.
    QDir(dir.path()).mkpath("ports");
    sim = std::make_unique<test::SimProcess>(std::move(simArgs), dir.filePath("ports/COM1").toStdString());
    QFile commSet(dir.filePath("comm.set"));
    if (commSet.open(QIODevice::WriteOnly))
        commSet.write("1,9600\r\n");
}

ChildReport RunStartupChild(const QString& programDir, std::vector<std::string> args,
                            const std::vector<std::string>& env, int boundSeconds, std::string program)
{
    ChildReport r;
    args.insert(args.begin(), {program, programDir.toStdString()});
    const Captured child = RunCapturing(std::move(args), std::chrono::seconds(boundSeconds), {.env = env});
    if (!child.started)
        return r;
    r.startedAt = child.spawnedAtNs;
    std::istringstream lines(child.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key, value;
        // A line with fewer than two fields is passed over; for a repeated key the last value
        // stays.
        if (!(fields >> key >> value) || key == "paints")
            continue;
        r.figures[key] = std::atof(value.c_str());
        // Read again as an integer: a double holds nanoseconds exactly only up to 2^53, about 104
        // days.
        if (key == "paint")
            r.paintedAt = std::atoll(value.c_str());
    }
    // A figure the child did not print is NAN, which has no meaningful conversion to long, so it
    // becomes -1.
    auto kib = [&r](const char* key) {
        const double v = r.Figure(key);
        return std::isnan(v) ? -1L : static_cast<long>(v);
    };
    r.rss = kib("rss");
    r.rssAnon = kib("rss_anon");
    r.rssWarm = kib("rss_warm");
    r.rssCycles = kib("rss_cycles");
    r.cycles = std::max(0L, kib("cycles"));
    // A clean exit is not enough: the child must also have reported a paint time and "port 1".
    r.ok = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0 && r.paintedAt > 0 && r.Figure("port") == 1;
    return r;
}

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

}  // namespace qz::bench
