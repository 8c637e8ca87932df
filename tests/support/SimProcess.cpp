#include "tests/support/SimProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qz::test {

namespace {

int MillisLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

}  // namespace

std::string SimProcess::Program() { return QZ_SIM_PATH; }

SimProcess::SimProcess(std::vector<std::string> args, std::string link,
                       std::chrono::milliseconds startBound)
    : link_(std::move(link))
{
    const bool onDevice = std::find(args.begin(), args.end(), "--device") != args.end();
    if (!onDevice) {
        if (link_.empty()) {
            char pattern[] = "/tmp/qz7731r-sim-XXXXXX";
            if (!mkdtemp(pattern)) {
                error_ = std::string("mkdtemp: ") + std::strerror(errno);
                return;
            }
            tempDir_ = pattern;
            link_ = tempDir_ + "/COM1";
        }
        args.push_back("--link");
        args.push_back(link_);
    }
    Start(std::move(args), startBound);
}

void SimProcess::Start(std::vector<std::string> args, std::chrono::milliseconds startBound)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string program = Program();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        error_ = "cannot start " + program + ": " + std::strerror(rc);
        return;
    }

    // The simulator prints its device path once it is ready to serve.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + startBound;
    while (line.find('\n') == std::string::npos) {
        pollfd pfd{out[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, MillisLeft(deadline));
        if (ready == 0) {
            error_ = "no device line from the simulator in time";
            break;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[256];
        const ssize_t n = ready > 0 ? read(out[0], buffer, sizeof buffer) : -1;
        if (n <= 0) {
            error_ = "the simulator ended before it reported a device";
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        const int status = Stop(std::chrono::seconds(5));
        if (status >= 0 && WIFEXITED(status))
            error_ += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        return;
    }
    device_ = line.substr(0, end);
    running_ = true;
}

SimProcess::~SimProcess()
{
    Stop();
    if (!tempDir_.empty()) {
        unlink(link_.c_str());  // in case the simulator could not remove it
        rmdir(tempDir_.c_str());
    }
}

int SimProcess::Stop(std::chrono::milliseconds bound)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    const int status = Reap(bound);
    pid_ = -1;
    running_ = false;
    return status;
}

int SimProcess::Reap(std::chrono::milliseconds bound)
{
    // Waits on a pidfd so that the bound needs no polling loop.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int ready = 0;
        while ((ready = poll(&pfd, 1, MillisLeft(deadline))) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (ready == 0)
            kill(pid_, SIGKILL);
    } else {
        // No pidfd on this kernel: look for the exit now and then.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_)
                return status;
            if (done < 0 && errno != EINTR)
                return -1;
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        kill(pid_, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

}  // namespace qz::test
