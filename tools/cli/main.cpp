// qz7731r-cli: the QZ7731R module's commands for scripts and production lines.
#include "tools/cli/Commands.h"
#include "tools/cli/Exit.h"
#include "tools/cli/Session.h"

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <signal.h>

int main(int argc, char* argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv, argv + argc);
    const qz::cli::Parsed parsed = qz::cli::ParseArgs(args, qz::cli::Commands());
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "qz7731r-cli: %s\nqz7731r-cli: 用法见 qz7731r-cli --help\n", parsed.error.c_str());
        return qz::cli::kExitUsage;
    }
    const int code = qz::cli::Run(parsed);
    // The port is closed and its locks gone by now; a stopped command (but
    // one that ends on a signal by design, with its summary) then ends as
    // the signal would.
    if (qz::cli::g_signal != 0 && parsed.command && !parsed.command->endsOnSignal) {
        const int stopped = qz::cli::g_signal;
        std::signal(stopped, SIG_DFL);
        sigset_t signal;
        sigemptyset(&signal);
        sigaddset(&signal, stopped);
        sigprocmask(SIG_UNBLOCK, &signal, nullptr);
        std::raise(stopped);
    }
    return code;
}
