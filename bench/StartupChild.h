// qz-bench-startup run as a child on a program folder of its own: what the
// start-up, memory and CPU sections read from it.
#pragma once

#include "tests/support/SimProcess.h"

#include <QString>
#include <QTemporaryDir>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qz::bench {

// A temporary program folder as the tool finds it beside itself: comm.set
// "1,9600" and ports/COM1 linked to a running simulator with `simArgs`.
struct ProgramFolder {
    explicit ProgramFolder(std::vector<std::string> simArgs = {});
    QString Path() const { return dir.path(); }
    bool Running() const { return sim->Running(); }
    const test::SimProcess& Sim() const { return *sim; }

    QTemporaryDir dir;
    std::unique_ptr<test::SimProcess> sim;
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

// Runs `program` (qz-bench-startup by default) on the program folder with
// the given arguments after it and the given variables set in its
// environment (NAME=VALUE), and reads what it reports.
ChildReport RunStartupChild(const QString& programDir, std::vector<std::string> args,
                            const std::vector<std::string>& env = {}, int boundSeconds = 60,
                            std::string program = QZ_BENCH_STARTUP_PATH);

// The X server bench/run started (an Xvfb): display and pid.
struct XServer {
    std::string display;
    long pid = 0;
    std::string note;  // why there is none
};

XServer XServerOfBench();

}  // namespace qz::bench
