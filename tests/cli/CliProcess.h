// Runs qz7731r-cli as a child process for a test: its exit code, stdout and
// stderr, with a generous bound.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qz::test {

struct CliRun {
    int exitCode = -1;  // -1: did not end by itself within the bound
    std::string out;
    std::string err;
};

// `whileRunning` is called each time output arrives (on either stream),
// with the child's pid and what it has printed on stdout so far; it may
// signal the child.
CliRun RunCli(const std::vector<std::string>& args,
              std::chrono::milliseconds bound = std::chrono::seconds(20),
              const std::function<void(pid_t, const std::string& out)>& whileRunning = {});

// The same, with what it has printed on stderr so far too.
CliRun RunCliWatching(const std::vector<std::string>& args, std::chrono::milliseconds bound,
                      const std::function<void(pid_t, const std::string& out, const std::string& err)>& whileRunning);

// The same as an unprivileged user (uid and gid 65534, no other groups), as
// a normal user meets permissions and TIOCEXCL; root only.
CliRun RunCliAsNobody(const std::vector<std::string>& args,
                      std::chrono::milliseconds bound = std::chrono::seconds(20));
inline constexpr unsigned kNobody = 65534;

std::string CliProgram();

// A run's output (or a file's text) split at its line ends.
std::vector<std::string> Lines(const std::string& text);

}  // namespace qz::test
