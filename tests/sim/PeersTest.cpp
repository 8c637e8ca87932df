// Independent Modbus masters against the simulator and our frames:
// mbpoll as a program, libmodbus as a library.

#include "tests/sim/Hex.h"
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
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qz::test::ChildOptions;
using qz::test::ChildProcess;
using qz::test::FindInPath;
using qz::test::Line;
using qz::test::SimProcess;
using qz::test::ToHex;
using namespace std::chrono_literals;

TEST(Mbpoll, ReadsBothRegisters)
{
    const std::string mbpoll = FindInPath("mbpoll");
    // Looked up before the simulator starts, so a machine without mbpoll skips the test and
    // launches nothing.
    if (mbpoll.empty())
        GTEST_SKIP() << "mbpoll is not installed";
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();

    // -r 1 is mbpoll's first reference in 1-based numbering: register 0.
    ChildProcess run({mbpoll, "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t", "4", "-r", "1", "-c",
                      "2", "-1", "-o", "2", sim.Link()},
                     {.err = ChildOptions::Stream::ToStdout, .env = {}});
    // Bound before Read has gathered anything, so this must stay a reference: the checks below
    // look at text that arrives after this line.
    const std::string& output = run.Out();
    ASSERT_TRUE(run.Read(20s)) << output;
    EXPECT_EQ(ChildProcess::ExitCode(run.Wait(20s).value_or(-1)), 0) << output;
    // mbpoll labels its output from 1, so registers 0 and 1 show up as [1] and [2].
    EXPECT_NE(output.find("[1]: \t2500"), std::string::npos) << output;
    EXPECT_NE(output.find("[2]: \t6000"), std::string::npos) << output;
}

struct ModbusDeleter {
    void operator()(modbus_t* ctx) const
    {
        // modbus_free releases only the context, not the open descriptor, so the close has to come
        // first.
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using ModbusPtr = std::unique_ptr<modbus_t, ModbusDeleter>;

// Gives a null pointer if the context can't be made or the port can't be opened; callers assert on
// it before any further libmodbus call.
ModbusPtr OpenRtu(const std::string& path, std::chrono::milliseconds responseTimeout)
{
    ModbusPtr ctx(modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1));
    if (!ctx)
        return nullptr;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(responseTimeout).count();
    // libmodbus takes whole seconds and the microseconds left over, which must stay below 1000000:
    // 2000 ms becomes 2 and 0, 50 ms becomes 0 and 50000.
    modbus_set_response_timeout(ctx.get(), static_cast<std::uint32_t>(us / 1000000),
                                static_cast<std::uint32_t>(us % 1000000));
    if (modbus_connect(ctx.get()) != 0)
        return nullptr;
    return ctx;
}

// All three values must fit in a byte, as the test narrows them for QueryFrame, and count must not
// exceed the 125 registers of the receiving array.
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
    // Raw mode keeps the terminal layer from changing bytes: output processing could turn the 0A
    // in the request for address 10 into 0D 0A. Both ends of a pty share these settings, so
    // setting them through the master is enough.
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    Line line = Line::Adopt(master);
    const std::string slavePath = ttyname(slave);

    {
        // A short timeout will do, since no reply is coming. The scope closes libmodbus's
        // descriptor before the frame is read; the bytes wait at the master end.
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
    // Held open until the frame has been read: once the context is gone this is the last slave
    // descriptor, and closing it hangs up the pair.
    close(slave);
}

// The extremes are 247, the highest unit address in Modbus, 125, the most registers one read may
// ask for, and 255, the largest address the byte cast can carry.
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
    // Far longer than a paced reply needs: nine characters at 9600 baud take about 9.4 ms.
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
                             // Test names may hold only letters, digits and underscores and can't
                             // be empty: "--split", "1" becomes "split1", and no arguments at all
                             // becomes "plain".
                             std::string name;
                             for (const std::string& arg : info.param)
                                 for (char ch : arg)
                                     if (std::isalnum(static_cast<unsigned char>(ch)))
                                         name += ch;
                             return name.empty() ? std::string("plain") : name;
                         });

}  // namespace
