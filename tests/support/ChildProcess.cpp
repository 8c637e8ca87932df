/*
 * Starts a child process, gathers its output through pipes, and waits for it under a time bound
 * with SIGKILL as the last step. The constructor builds argument and environment arrays, routes
 * the streams and spawns, directly or by fork when another user is asked for; a failure there is
 * left in error_ instead of thrown. Read empties the pipes into out_ and err_, and Wait reaps the
 * child and keeps its status. Wait doesn't read, so a child that may fill a pipe needs Read first,
 * or it blocks until the bound kills it. After reaping, pid_ is -1, which turns later signals and
 * waits into harmless calls.
 */
#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qz::test {

namespace {

int MillisLeft(ChildProcess::Clock::time_point deadline)
{
    // The cast drops fractions, so 0.7 ms left counts as 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildProcess::Clock::now()).count();
    // A negative timeout would make poll wait forever, so a passed deadline must give 0. The upper
    // limit keeps a huge bound inside an int.
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

std::vector<std::string> Environment(const std::vector<std::string>& mine)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // The name keeps its '=', so that a given "PATH=/x" replaces PATH but leaves a variable
        // such as PATHS alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(mine.begin(), mine.end(),
                                          [&name](const std::string& m) { return m.rfind(name, 0) == 0; });
        if (!replaced)
            environment.push_back(entry);
    }
    environment.insert(environment.end(), mine.begin(), mine.end());
    return environment;
}

// The pointers lead into the strings' own buffers: the vector passed in must outlive the result
// and stay unchanged until the spawn is done.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    // exec finds the end of argv and envp by this null pointer.
    pointers.push_back(nullptr);
    return pointers;
}

// A copy (a hard link where the file system allows) of the program in a
// fresh folder of /tmp that every user may enter; its path, or empty with
// `error` set.
std::string StageProgram(const std::string& program, std::string& folder, std::string& error)
{
    char name[] = "/tmp/qz-child-XXXXXX";
    if (!mkdtemp(name)) {
        error = std::string("mkdtemp /tmp: ") + std::strerror(errno);
        return {};
    }
    // Set before any later step can fail, so the caller knows the folder and can remove it even
    // after an error.
    folder = name;
    const auto slash = program.rfind('/');
    const std::string staged = folder + "/" + (slash == std::string::npos ? program : program.substr(slash + 1));
    const auto fail = [&](const std::string& step) {
        error = "cannot stage " + program + " where another user can run it (" + step + ": " + std::strerror(errno) + ")";
        return std::string();
    };
    // mkdtemp creates the folder with mode 0700, which would keep the other user out.
    if (chmod(name, 0755) != 0)
        return fail("chmod " + folder);
    // A hard link fails across file systems, for one; the copy below then takes over.
    if (link(program.c_str(), staged.c_str()) == 0) {
        struct stat st {};
        // 0005 is read and execute for others: mode 0755 gives 5 and the link stays, 0750 gives 0
        // and the file is copied.
        if (stat(staged.c_str(), &st) == 0 && (st.st_mode & 0005) == 0005)
            return staged;
        unlink(staged.c_str());  // a link to a file others may not run: copy it instead
    }
    const int in = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail("open " + program);
    const int out = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (out < 0) {
        close(in);
        return fail("create " + staged);
    }
    bool copied = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                copied = false;
                break;
            }
            done += w;
        }
        if (!copied)
            break;
    }
    close(in);
    // close comes first in the condition so that it runs even after a failed copy; it can also
    // report a late write error, and Linux refuses to run a file still open for writing. The mode
    // is set again because the umask may have cut the 0755 given to open.
    if (close(out) != 0 || !copied || fchmodat(AT_FDCWD, staged.c_str(), 0755, 0) != 0)
        return fail("copy to " + staged);
    return staged;
}

// Goes one level deep: unlink removes no directories, and rmdir takes only an empty folder.
void RemoveStaged(const std::string& folder)
{
    DIR* dir = opendir(folder.c_str());
    if (dir) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                unlink((folder + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> args, ChildOptions options)
{
    using Stream = ChildOptions::Stream;
    if (args.empty()) {
        error_ = "no program";
        return;
    }
    if (options.runAs) {
        // staged_ is filled by reference, so the destructor removes the folder even when staging
        // fails halfway.
        const std::string staged = StageProgram(args[0], staged_, error_);
        if (staged.empty())
            return;
        args[0] = staged;
    }
    // -1 marks an end that was never opened, which the cleanup paths rely on. Close-on-exec keeps
    // the original pipe ends out of the program; the copies dup2 makes on 1 and 2 don't inherit
    // that flag.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if ((options.out == Stream::Capture && pipe2(out, O_CLOEXEC) != 0) ||
        (options.err == Stream::Capture && pipe2(err, O_CLOEXEC) != 0)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
        return;
    }
    std::vector<std::string> environment = Environment(options.env);
    std::vector<char*> argv = Pointers(args);
    std::vector<char*> envp = Pointers(environment);
    // steady_clock is CLOCK_MONOTONIC on Linux.
    startedAt_ = Clock::now();
    startedAtNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(startedAt_.time_since_epoch()).count();
    int rc = 0;
    if (options.runAs) {
        rc = SpawnAs(*options.runAs, options, out[1], err[1], argv, envp);
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        auto route = [&actions](Stream stream, int pipeEnd, int target) {
            if (stream == Stream::Capture)
                posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
            else if (stream == Stream::Discard)
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
            else if (stream == Stream::ToStdout)
                posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
        };
        // stdout is routed before stderr, because ToStdout copies whatever descriptor 1 is at that
        // moment.
        route(options.out, out[1], STDOUT_FILENO);
        route(options.err, err[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (options.group == ProcessGroup::Own) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            // Group 0 means a new group whose id is the child's own pid.
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        // posix_spawn returns its error number instead of setting errno, hence strerror(rc) below.
        rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    // The parent must drop its write ends: while one is open, Read would never see the end of the
    // stream.
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            close(fd);
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) {
        pid_ = -1;
        CloseOutput();
        error_ = "cannot start " + args[0] + ": " + std::strerror(rc);
    }
}

ChildProcess::~ChildProcess()
{
    // The child is reaped before its staged folder goes, so the program is no longer running from
    // there.
    CloseOutput();
    if (pid_ > 0)
        Stop(SIGKILL, std::chrono::seconds(10));
    if (!staged_.empty())
        RemoveStaged(staged_);
}

// fork, not posix_spawn: the child gives up root before it runs the program.
// Between fork and exec it makes only system calls.
int ChildProcess::SpawnAs(unsigned id, const ChildOptions& options, int outEnd, int errEnd,
                          const std::vector<char*>& argv, const std::vector<char*>& envp)
{
    using Stream = ChildOptions::Stream;
    // Only the parent returns from here, with 0 or fork's errno. The child leaves through execve
    // or _exit, so a failure on its side shows up as exit code 126 (preparation) or 127 (exec),
    // not in error_.
    pid_ = fork();
    if (pid_ < 0) {
        const int error = errno;
        pid_ = -1;
        return error;
    }
    if (pid_ > 0)
        return 0;
    const auto route = [](Stream stream, int pipeEnd, int target) {
        if (stream == Stream::Capture)
            return dup2(pipeEnd, target) >= 0;
        if (stream == Stream::ToStdout)
            return dup2(STDOUT_FILENO, target) >= 0;
        if (stream == Stream::Discard) {
            const int null = open("/dev/null", O_WRONLY);
            return null >= 0 && dup2(null, target) >= 0;
        }
        return true;
    };
    // The order matters: setgroups and setgid need the privileges that setuid gives away, so
    // setuid comes last. _exit skips the exit handlers and stdio buffers copied from the parent.
    if ((options.group == ProcessGroup::Own && setpgid(0, 0) != 0) || !route(options.out, outEnd, STDOUT_FILENO) ||
        !route(options.err, errEnd, STDERR_FILENO) || setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(126);
    // The test's own folder may be one that this user cannot enter.
    if (!staged_.empty() && chdir(staged_.c_str()) != 0)
        _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

bool ChildProcess::Read(std::chrono::milliseconds bound, const std::function<bool(const std::string&)>& done,
                        const std::function<void(const std::string&)>& onOut)
{
    // One deadline covers all passes, so output that trickles in doesn't restart the bound.
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Tested before polling, so output gathered by an earlier call can satisfy it at once, and
        // the last piece is still judged after both streams end.
        if (done && done(out_))
            return true;
        if (outFd_ < 0 && errFd_ < 0)
            return !done;
        // poll skips negative descriptors, so a stream that has ended can keep its slot.
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, MillisLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well; the
            // end is taken only from read itself.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            int& fd = i == 0 ? outFd_ : errFd_;
            // End of file and a read error both end this stream; the other one goes on.
            if (n <= 0) {
                close(fd);
                fd = -1;
                continue;
            }
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            if (onOut)
                onOut(out_);
        }
    }
}

void ChildProcess::CloseOutput()
{
    for (int* fd : {&outFd_, &errFd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void ChildProcess::Signal(int signal) const
{
    // The guard is vital: kill with pid -1 would signal every process this user may signal, and 0
    // the caller's whole group.
    if (pid_ > 0)
        kill(pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound, rusage* usage)
{
    // Already reaped: the kept status is returned again and `usage` stays untouched.
    if (pid_ <= 0)
        return status_;
    // A pidfd lets the bound pass without a polling loop.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    const auto deadline = Clock::now() + bound;
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        int ready = 0;
        // A pidfd becomes readable when its process ends; 0 from poll means that the bound passed
        // first.
        while ((ready = poll(&pfd, 1, MillisLeft(deadline))) < 0 && errno == EINTR) {
        }
        close(pidfd);
        if (ready == 0)
            kill(pid_, SIGKILL);
    } else {
        // No pidfd on this kernel: look for the end now and then.
        rusage own{};
        int status = 0;
        while (Clock::now() < deadline) {
            // With WNOHANG, wait4 returns 0 while the child still runs, and the loop sleeps 5 ms
            // before the next look.
            const pid_t done = wait4(pid_, &status, WNOHANG, usage ? usage : &own);
            if (done == pid_) {
                pid_ = -1;
                return status_ = status;
            }
            const timespec pause{0, 5'000'000};
            nanosleep(&pause, nullptr);
        }
        kill(pid_, SIGKILL);
    }
    int status = 0;
    rusage own{};
    // Reaps the child, whether it ended by itself or was just killed; in the latter case the
    // status tells of SIGKILL, and ExitCode turns it into -1.
    while (wait4(pid_, &status, 0, usage ? usage : &own) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return std::nullopt;
        }
    }
    pid_ = -1;
    return status_ = status;
}

std::optional<int> ChildProcess::Stop(int signal, std::chrono::milliseconds bound, rusage* usage)
{
    // A child that ignores `signal` runs on until the bound, when Wait kills it.
    Signal(signal);
    return Wait(bound, usage);
}

// On Linux, exit(3) gives status 0x0300 and so 3, while death by SIGKILL gives status 9 and so -1.
int ChildProcess::ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        // The first folder in PATH order with an executable match wins.
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

}  // namespace qz::test
