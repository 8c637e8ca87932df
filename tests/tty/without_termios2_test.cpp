// The simulator and the command-line tool where termios2 is missing (main.cpp
// takes it away): the rates <termios.h> names work as anywhere, 14400 is
// refused with a message that says why, and a scan passes over it.
#include "tests/cli/CliProcess.h"
#include "tests/support/SimProcess.h"
#include "line/TtyRate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::RunCli;
using qz::test::SimProcess;

const std::string kQuery("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8);
constexpr std::size_t kReplyLength = 9;

// What the child programs started inside `start` print to stderr.
template <typename Start>
std::string StderrOf(Start start)
{
    char path[] = "/tmp/qz-tty-stderr-XXXXXX";
    const int file = mkstemp(path);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    start();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    close(file);
    unlink(path);
    return text.str();
}

class StandardRate : public ::testing::TestWithParam<long> {};

TEST_P(StandardRate, CliReadsTheSimulatorThatHearsOnlyItsOwnRate)
{
    const std::string baud = std::to_string(GetParam());
    SimProcess sim({"--baud", baud, "--strict-baud"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const CliRun run = RunCli({"read", "--port", sim.Link(), "--baud", baud});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "25.00 60.00\n");
}

TEST_P(StandardRate, SimulatorSetsADeviceToIt)
{
    int master = -1;
    int slave = -1;
    // The simulator sets the slave raw; the master has no line discipline.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    SimProcess sim({"--device", ttyname(slave), "--baud", std::to_string(GetParam())});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    EXPECT_EQ(qz::tty::RateOf(slave), GetParam());
    ASSERT_EQ(write(master, kQuery.data(), kQuery.size()), static_cast<ssize_t>(kQuery.size()));
    std::string reply;
    pollfd fd{master, POLLIN, 0};
    while (reply.size() < kReplyLength && poll(&fd, 1, 10000) == 1) {
        char buffer[64];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(reply.size(), kReplyLength);
    EXPECT_EQ(reply.substr(0, 3), std::string("\x01\x03\x04", 3));
    sim.Stop();
    close(slave);
    close(master);
}

INSTANTIATE_TEST_SUITE_P(Rates, StandardRate, ::testing::Values(4800L, 9600L, 19200L));

TEST(Rate14400, CliSaysTheSystemCannotSetIt)
{
    SimProcess sim({"--baud", "14400"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const CliRun run = RunCli({"read", "--port", sim.Link(), "--baud", "14400"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("此系统无法设置 14400 波特（该速率需要 termios2）"), std::string::npos) << run.err;
}

TEST(Rate14400, SimulatorSaysTheSystemCannotSetIt)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    bool running = true;
    const std::string err = StderrOf([&] {
        SimProcess sim({"--device", ttyname(slave), "--baud", "14400"});
        running = sim.Running();
    });
    EXPECT_FALSE(running);
    EXPECT_NE(err.find("cannot set " + std::string(ttyname(slave)) + " to 14400 baud: this system lacks termios2"),
              std::string::npos)
        << err;
    close(slave);
    close(master);
}

// A scan goes on past the rate it cannot set to the ones after it.
TEST(Rate14400, FindPassesOverItToTheNextRate)
{
    SimProcess sim({"--address", "7", "--baud", "19200", "--strict-baud"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const CliRun run = RunCli({"find", "--port", sim.Link(), "--verbose"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, sim.Link() + " 19200 7\n");
    EXPECT_NE(run.err.find("14400 波特无法设置"), std::string::npos) << run.err;
}

}  // namespace
