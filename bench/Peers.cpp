#include "bench/Peers.h"

#include <modbus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace qz::bench {

namespace {

bool MakeRaw(int fd)
{
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return false;
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Reads exactly count bytes, waiting in poll; false on end of line or time-out.
bool ReadExactly(int fd, unsigned char* into, std::size_t count, int timeoutMs = 5000)
{
    std::size_t got = 0;
    while (got < count) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = read(fd, into + got, count - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------ libmodbus

ModbusMaster::ModbusMaster(const std::string& device, int rate)
    : ctx_(modbus_new_rtu(device.c_str(), rate, 'N', 8, 1))
{
    if (!ctx_)
        return;
    modbus_set_slave(ctx_, 1);
    modbus_set_response_timeout(ctx_, 2, 0);
    connected_ = modbus_connect(ctx_) == 0;
}

ModbusMaster::~ModbusMaster()
{
    if (!ctx_)
        return;
    if (connected_)
        modbus_close(ctx_);
    modbus_free(ctx_);
}

std::optional<double> ModbusMaster::QueryMicros()
{
    std::uint16_t regs[2] = {};
    char texts[2][16];
    const auto start = Clock::now();
    if (modbus_read_registers(ctx_, 0, 2, regs) != 2)
        return std::nullopt;
    // What our window does with the words, so both sides end at two texts.
    for (int i = 0; i < 2; ++i)
        std::snprintf(texts[i], sizeof texts[i], "%.2f", static_cast<std::int16_t>(regs[i]) / 100.0);
    const auto end = Clock::now();
    if (texts[0][0] == '\0' || texts[1][0] == '\0')
        return std::nullopt;
    return Micros(end - start);
}

// ------------------------------------------------------------ pty floor

PtyFloor::PtyFloor()
{
    int master = -1;
    if (openpty(&master, &slave_, nullptr, nullptr, nullptr) != 0)
        return;
    if (!MakeRaw(slave_) || !MakeRaw(master)) {
        close(master);
        close(slave_);
        slave_ = -1;
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        // Only system calls from here: the parent may have threads.
        close(slave_);
        unsigned char request[8];
        unsigned char reply[9] = {0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0x00, 0x00};
        while (ReadExactly(master, request, sizeof request, -1)) {
            if (write(master, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
                break;
        }
        _exit(0);
    }
    close(master);
    if (child_ < 0) {
        close(slave_);
        slave_ = -1;
    }
}

PtyFloor::~PtyFloor()
{
    if (slave_ >= 0)
        close(slave_);
    if (child_ > 0) {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
    }
}

std::optional<double> PtyFloor::ExchangeMicros()
{
    static const unsigned char query[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B};
    unsigned char reply[9];
    const auto start = Clock::now();
    if (write(slave_, query, sizeof query) != static_cast<ssize_t>(sizeof query))
        return std::nullopt;
    if (!ReadExactly(slave_, reply, sizeof reply))
        return std::nullopt;
    return Micros(Clock::now() - start);
}

// ------------------------------------------------------------ child programs

ChildProgram::ChildProgram(const std::string& program, std::vector<std::string> args)
{
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProgram::~ChildProgram()
{
    StopAndCpuMicros();
}

std::optional<double> ChildProgram::StopAndCpuMicros()
{
    if (pid_ <= 0)
        return std::nullopt;
    kill(pid_, SIGINT);
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = wait4(pid_, &status, WNOHANG, &usage)) == 0; ++i)
        usleep(10'000);
    if (done == 0) {
        kill(pid_, SIGKILL);
        done = wait4(pid_, &status, 0, &usage);
    }
    pid_ = -1;
    if (done <= 0)
        return std::nullopt;
    return CpuMicros(usage);
}

std::string FindInPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string FirstLineOf(const std::string& program, const std::vector<std::string>& args)
{
    std::string command = program;
    for (const auto& arg : args)
        command += " '" + arg + "'";
    command += " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char line[256] = {};
    if (!std::fgets(line, sizeof line, pipe))
        line[0] = '\0';
    pclose(pipe);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

}  // namespace qz::bench
