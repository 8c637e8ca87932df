// Runs one of the bench's helper programs as a child and takes what it
// prints: the benches read their figures from its standard output.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace qz::bench {

inline long long MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

struct Captured {
    bool started = false;
    std::string out;            // all it printed
    int status = 0;             // as waitpid gives it
    long long spawnedAtNs = 0;  // CLOCK_MONOTONIC, just before the spawn
    double seconds = 0;         // from the spawn to its end
    double firstMarkMicros = NAN;  // from the spawn to the first firstMark in out
    rusage usage{};             // the child's own, as wait4 gives it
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
    using Clock = std::chrono::steady_clock;
    Captured c;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return c;
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                          [&name](const std::string& mine) { return mine.rfind(name, 0) == 0; });
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.quiet)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (options.dropStderr)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const auto started = Clock::now();
    c.spawnedAtNs = MonotonicNanos();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return c;
    }
    c.started = true;
    const auto deadline = started + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{out[0], POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char buffer[512];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        c.out.append(buffer, static_cast<std::size_t>(got));
        if (std::isnan(c.firstMarkMicros) && c.out.find(options.firstMark) != std::string::npos)
            c.firstMarkMicros = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    }
    close(out[0]);
    if (Clock::now() >= deadline)
        kill(pid, SIGKILL);
    wait4(pid, &c.status, 0, &c.usage);
    c.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return c;
}

}  // namespace qz::bench
