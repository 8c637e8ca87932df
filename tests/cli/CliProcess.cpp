#include "tests/cli/CliProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qz::test {

std::string CliProgram() { return QZ_CLI_PATH; }

namespace {

CliRun Collect(bool asNobody, const std::vector<std::string>& args, std::chrono::milliseconds bound,
               const std::function<void(pid_t, const std::string&)>& whileRunning)
{
    CliRun run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    const std::string program = CliProgram();
    std::vector<std::string> argStore = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : argStore)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = 0;
    if (asNobody) {
        // fork, not posix_spawn: the child gives up root before it runs the tool.
        pid = fork();
        if (pid == 0) {
            if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 ||
                setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(126);
            execve(program.c_str(), argv.data(), environ);
            _exit(127);
        }
        rc = pid < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
            if (whileRunning)
                whileRunning(pid, run.out);
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    if (outOpen || errOpen) {
        kill(pid, SIGKILL);  // this child only, by its pid
        waitpid(pid, &status, 0);
        return run;
    }
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace

CliRun RunCli(const std::vector<std::string>& args, std::chrono::milliseconds bound,
              const std::function<void(pid_t, const std::string&)>& whileRunning)
{
    return Collect(false, args, bound, whileRunning);
}

CliRun RunCliAsNobody(const std::vector<std::string>& args, std::chrono::milliseconds bound)
{
    return Collect(true, args, bound, {});
}

}  // namespace qz::test
