// One child process of a test or a benchmark: started with posix_spawn, its
// output taken through pipes, stopped and reaped by its own pid, never by name.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace qz::test {

// Own: a process group of its own, for a child the test stops (SIGSTOP).
// A SIGCONT that the kernel sends the test's group (as it does to a group
// with stopped members) would otherwise end that stop behind the test's back.
enum class ProcessGroup { Shared, Own };

struct ChildOptions {
    enum class Stream {
        Capture,   // into a pipe that this side reads
        Discard,   // /dev/null
        Inherit,   // this process's own
        ToStdout,  // stderr only: the same pipe or file as stdout
    };
    Stream out = Stream::Capture;
    Stream err = Stream::Inherit;
    // NAME=VALUE entries that set or replace variables of this process's
    // environment for the child.
    std::vector<std::string> env;
    // Where set (root only): the child gives up root for this uid and gid,
    // with no other groups, before it runs the program, as a normal user
    // meets permissions. The program runs from a copy in a private 0755
    // folder under /tmp (removed with the child), so that it is reachable
    // wherever the build lies (a clone under /root is 0700); the child's
    // working folder is that folder too.
    std::optional<unsigned> runAs = std::nullopt;
    ProcessGroup group = ProcessGroup::Shared;
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // args[0] is the program's path.
    explicit ChildProcess(std::vector<std::string> args, ChildOptions options = {});
    // A child still running is killed (SIGKILL, by its pid) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0 || status_.has_value(); }
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }
    Clock::time_point StartedAt() const { return startedAt_; }
    long long StartedAtMonotonicNanos() const { return startedAtNs_; }

    // What it printed so far.
    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }

    // Reads its captured output until `done` holds for stdout so far, both
    // streams have ended, or the bound has passed; true when `done` held.
    // Without `done`, reads until both streams end (true) or the bound.
    // `onOut` is called with stdout so far each time output arrives on
    // either stream.
    bool Read(std::chrono::milliseconds bound, const std::function<bool(const std::string& out)>& done = {},
              const std::function<void(const std::string& out)>& onOut = {});
    // Its captured stdout has ended (or was closed here).
    bool OutEnded() const { return outFd_ < 0; }
    // Stops reading: the pipes are closed (a child that writes on gets SIGPIPE
    // or EPIPE).
    void CloseOutput();

    void Signal(int signal) const;
    // Waits for its end up to the bound, then kills it; its wait status, or
    // nothing without a child. `usage` takes its CPU time where given.
    std::optional<int> Wait(std::chrono::milliseconds bound, rusage* usage = nullptr);
    // `signal`, then Wait.
    std::optional<int> Stop(int signal, std::chrono::milliseconds bound, rusage* usage = nullptr);

    // The exit code of a child that ended by itself, else -1.
    static int ExitCode(int status);

private:
    int SpawnAs(unsigned id, const ChildOptions& options, int outEnd, int errEnd, const std::vector<char*>& argv,
                const std::vector<char*>& envp);

    pid_t pid_ = -1;
    std::string staged_;  // the private folder holding the program's copy, or empty
    int outFd_ = -1;
    int errFd_ = -1;
    std::optional<int> status_;
    std::string out_, err_;
    std::string error_;
    Clock::time_point startedAt_{};
    long long startedAtNs_ = 0;
};

// The path of a program found in PATH, or empty.
std::string FindInPath(const std::string& name);

}  // namespace qz::test
