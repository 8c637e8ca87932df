// Runs one of the bench's helper programs as a child and takes what it
// prints: the benches read their figures from its standard output.
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace qz::bench {

struct Captured {
    bool started = false;
    std::string out;               // all it printed
    int status = 0;                // as waitpid gives it
    long long spawnedAtNs = 0;     // CLOCK_MONOTONIC, just before the spawn
    double seconds = 0;            // from the spawn to its end
    double firstMarkMicros = NAN;  // from the spawn to the first firstMark in out
    rusage usage{};                // the child's own, as wait4 gives it
};

struct CaptureOptions {
    std::string firstMark = "\n";  // what firstMarkMicros waits for
    bool quiet = false;            // stdout to /dev/null (nothing captured)
    bool dropStderr = false;       // stderr to /dev/null rather than the bench's
    // NAME=VALUE entries that set or replace variables of this process's
    // environment for the child.
    std::vector<std::string> env;
};

// args[0] is the program's path. A child still running after bound is
// killed (this child only, by its pid).
inline Captured RunCapturing(std::vector<std::string> args, std::chrono::seconds bound,
                             const CaptureOptions& options = {})
{
    using test::ChildOptions;
    using Clock = test::ChildProcess::Clock;
    Captured c;
    test::ChildProcess child(std::move(args),
                             {.out = options.quiet ? ChildOptions::Stream::Discard : ChildOptions::Stream::Capture,
                              .err = options.dropStderr ? ChildOptions::Stream::Discard : ChildOptions::Stream::Inherit,
                              .env = options.env});
    if (!child.Started())
        return c;
    c.started = true;
    c.spawnedAtNs = child.StartedAtMonotonicNanos();
    const auto deadline = child.StartedAt() + bound;
    const auto left = [&deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const auto marked = [&options](const std::string& out) { return out.find(options.firstMark) != std::string::npos; };
    if (!options.quiet && child.Read(left(), marked))
        c.firstMarkMicros = std::chrono::duration<double, std::micro>(Clock::now() - child.StartedAt()).count();
    const bool ended = options.quiet || child.Read(left());
    c.out = child.Out();
    const auto status = ended ? child.Wait(left(), &c.usage) : child.Stop(SIGKILL, std::chrono::seconds(10), &c.usage);
    c.status = status.value_or(-1);
    c.seconds = std::chrono::duration<double>(Clock::now() - child.StartedAt()).count();
    return c;
}

}  // namespace qz::bench
