// Independent Modbus masters against the simulator and our frames:
// mbpoll as a program, libmodbus as a library.

#include "tests/support/Hex.h"
#include "tests/sim/Line.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using qz::test::Line;
using qz::test::SimProcess;
using qz::test::ToHex;
using namespace std::chrono_literals;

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

struct RunResult {
    bool finished = false;
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs a program to its end (killed by its pid after the bound).
RunResult RunToEnd(const std::string& program, std::vector<std::string> args, std::chrono::milliseconds bound)
{
    RunResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            result.finished = true;
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

TEST(Mbpoll, ReadsBothRegisters)
{
    const std::string mbpoll = FindInPath("mbpoll");
    if (mbpoll.empty())
        GTEST_SKIP() << "mbpoll is not installed";
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();

    // -r 1 is mbpoll's first reference in 1-based numbering: register 0.
    const RunResult run = RunToEnd(mbpoll,
                              {"-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t", "4", "-r", "1",
                               "-c", "2", "-1", "-o", "2", sim.Link()},
                              20s);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
    EXPECT_NE(run.output.find("[1]: \t2500"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[2]: \t6000"), std::string::npos) << run.output;
}

struct ModbusDeleter {
    void operator()(modbus_t* ctx) const
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusDeleter>;

ModbusPtr OpenRtu(const std::string& path, std::chrono::milliseconds responseTimeout)
{
    ModbusPtr ctx(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1));
    if (!ctx)
        return nullptr;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(responseTimeout).count();
    modbus_set_response_timeout(ctx.get(), static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
    if (modbus_connect(ctx.get()) != 0)
        return nullptr;
    return ctx;
}

struct RequestCase {
    int slave;
    int address;
    int count;
};

class LibmodbusRequest : public ::testing::TestWithParam<RequestCase> {};

// libmodbus writes its read-holding-registers request into a bare pty; the
// eight bytes must be the very frame our builder makes.
TEST_P(LibmodbusRequest, MatchesQueryFrame)
{
    const RequestCase c = GetParam();
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    Line line = Line::Adopt(master);
    const std::string slavePath = ttyname(slave);

    {
        ModbusPtr ctx = OpenRtu(slavePath, 50ms);
        ASSERT_TRUE(ctx) << modbus_strerror(errno);
        ASSERT_EQ(modbus_set_slave(ctx.get(), c.slave), 0);
        std::uint16_t regs[125];
        // Nobody answers: the call times out, the request is on the line.
        EXPECT_EQ(modbus_read_registers(ctx.get(), c.address, c.count, regs), -1);
    }
    const auto sent = line.Read(8, 5000ms);
    const qz::CmdFrame frame = qz::QueryFrame(static_cast<std::uint8_t>(c.slave), 3,
                                              static_cast<std::uint8_t>(c.address),
                                              static_cast<std::uint8_t>(c.count));
    EXPECT_EQ(ToHex(sent), ToHex(frame));
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Frames, LibmodbusRequest,
                         ::testing::Values(RequestCase{1, 0, 2}, RequestCase{1, 0, 1}, RequestCase{2, 0, 2},
                                           RequestCase{17, 107, 3}, RequestCase{247, 255, 125},
                                           RequestCase{100, 10, 10}, RequestCase{5, 1, 1}),
                         [](const auto& info) {
                             const RequestCase& c = info.param;
                             return "Slave" + std::to_string(c.slave) + "At" + std::to_string(c.address) +
                                    "Count" + std::to_string(c.count);
                         });

class LibmodbusAgainstSim : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LibmodbusAgainstSim, ReadsTemperatureAndHumidity)
{
    SimProcess sim(GetParam());
    ASSERT_TRUE(sim.Running()) << sim.Error();
    ModbusPtr ctx = OpenRtu(sim.Link(), 2000ms);
    ASSERT_TRUE(ctx) << modbus_strerror(errno);
    ASSERT_EQ(modbus_set_slave(ctx.get(), 1), 0);
    std::uint16_t regs[2] = {};
    ASSERT_EQ(modbus_read_registers(ctx.get(), 0, 2, regs), 2) << modbus_strerror(errno);
    EXPECT_EQ(regs[0], 2500);
    EXPECT_EQ(regs[1], 6000);
}

INSTANTIATE_TEST_SUITE_P(Modes, LibmodbusAgainstSim,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--split", "1"},
                                           std::vector<std::string>{"--pace"}),
                         [](const auto& info) {
                             std::string name;
                             for (const std::string& arg : info.param)
                                 for (char ch : arg)
                                     if (std::isalnum(static_cast<unsigned char>(ch)))
                                         name += ch;
                             return name.empty() ? std::string("plain") : name;
                         });

}  // namespace
