/*
 * Runs the command-line program as a child and gathers its output and exit code into a CliRun. The
 * public runners differ in the user and in the watcher's form; they all go through Collect, which
 * starts the child, reads both streams within the bound, then kills it or takes its exit code. A
 * child that did not start and one that ran out of time both leave exitCode at -1.
 */
#include "tests/cli/CliProcess.h"

#include "tests/support/ChildProcess.h"

#include <csignal>
#include <sstream>

namespace qz::test {

std::string CliProgram() { return QZ_CLI_PATH; }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line end adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty text
    // gives none.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

namespace {

using Watcher = std::function<void(pid_t, const std::string& out, const std::string& err)>;

CliRun Collect(bool asNobody, const std::vector<std::string>& args, std::chrono::milliseconds bound,
               const Watcher& whileRunning)
{
    CliRun run;
    std::vector<std::string> command{CliProgram()};
    command.insert(command.end(), args.begin(), args.end());
    ChildProcess child(std::move(command), {.out = ChildOptions::Stream::Capture,
                                            .err = ChildOptions::Stream::Capture,
                                            .env = {},
                                            .runAs = asNobody ? std::optional<unsigned>(kNobody) : std::nullopt});
    if (!child.Started())
        return run;
    const pid_t pid = child.Pid();
    const bool ended = child.Read(bound, {}, [&](const std::string& out) {
        if (whileRunning)
            whileRunning(pid, out, child.Err());
    });
    // Copied before the check, so a killed run still hands over what it had printed.
    run.out = child.Out();
    run.err = child.Err();
    if (!ended) {
        // SIGKILL cannot be caught or ignored, so a hung child ends too.
        child.Stop(SIGKILL, std::chrono::seconds(10));
        return run;
    }
    run.exitCode = ChildProcess::ExitCode(child.Wait(bound).value_or(-1));
    return run;
}

}  // namespace

CliRun RunCli(const std::vector<std::string>& args, std::chrono::milliseconds bound,
              const std::function<void(pid_t, const std::string&)>& whileRunning)
{
    // An empty function must not be wrapped: the lambda below would pass Collect's check and throw
    // std::bad_function_call at the first output.
    if (!whileRunning)
        return Collect(false, args, bound, {});
    return Collect(false, args, bound,
                   [&](pid_t pid, const std::string& out, const std::string&) { whileRunning(pid, out); });
}

CliRun RunCliWatching(const std::vector<std::string>& args, std::chrono::milliseconds bound,
                      const Watcher& whileRunning)
{
    return Collect(false, args, bound, whileRunning);
}

CliRun RunCliAsNobody(const std::vector<std::string>& args, std::chrono::milliseconds bound)
{
    return Collect(true, args, bound, {});
}

}  // namespace qz::test
