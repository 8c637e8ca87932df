// qz7731r-cli as a program over pseudo-terminals, against the simulator and
// its fault modes: what it prints, the frames it sends, its exit codes.
#include "protocol/texts.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/Emulation.h"
#include "tests/support/InputCases.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::RunCli;
using qz::test::SimProcess;
using Args = std::vector<std::string>;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A fresh path in the test folder, unique to this process and test.
std::string TempPath(const std::string& name)
{
    const std::string path = ::testing::TempDir() + "qz7731r-cli-" + std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
    return path;
}

// The frames the simulator took, in hex, from its --log.
std::vector<std::string> FramesIn(const std::string& log)
{
    std::vector<std::string> frames;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        frames.push_back(line.substr(line.find(' ') + 1));
    return frames;
}

std::string Trimmed(std::string echo)
{
    while (!echo.empty() && echo.back() == ' ')
        echo.pop_back();
    return echo;
}

// A simulator with its request log, and the CLI pointed at it.
class WithModule : public ::testing::Test {
protected:
    void Start(Args simArgs = {})
    {
        log = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(".log"));
        simArgs.insert(simArgs.end(), {"--log", log});
        sim = std::make_unique<SimProcess>(simArgs);
        ASSERT_TRUE(sim->Running()) << sim->Error();
    }

    CliRun Cli(Args args)
    {
        args.insert(args.end(), {"--port", sim->Link()});
        return RunCli(args);
    }

    void TearDown() override
    {
        sim.reset();
        if (!log.empty())
            std::remove(log.c_str());
    }

    std::unique_ptr<SimProcess> sim;
    std::string log;
};

struct OutputCase {
    const char* name;
    Args simArgs;
    Args cliArgs;
    const char* out;
};

class Reads : public WithModule, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(Reads, PrintTheWindowsTexts)
{
    Start(GetParam().simArgs);
    const CliRun run = Cli(GetParam().cliArgs);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reads,
    ::testing::Values(
        OutputCase{"Defaults", {}, {"read"}, "25.00 60.00\n"},
        OutputCase{"SplitInSingleBytes", {"--split", "1"}, {"read"}, "25.00 60.00\n"},
        OutputCase{"Corrections", {"--temperature", "-2"}, {"read", "--t-correction", "1.5", "--h-correction", "-2"},
                   "-2.00 58.00\n"},
        OutputCase{"WordFFFF", {"--temperature", "-0.01"}, {"read", "--csv"}, "temperature,humidity\n0,60.00\n"},
        OutputCase{"CountOne", {}, {"read", "--count", "1", "--json"}, "{\"temperature\":25.00,\"humidity\":null}\n"},
        OutputCase{"Address7", {"--address", "7"}, {"read", "--address", "7"}, "25.00 60.00\n"},
        OutputCase{"ReadAddress", {"--address", "10"}, {"read-address"}, "10\n"},
        OutputCase{"Retries", {}, {"read", "--retries", "2"}, "25.00 60.00\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WithModule, EachCommandSendsItsFrameAndPrintsTheAddress)
{
    Start({"--address", "7"});
    struct {
        Args args;
        const char* frame;
        const char* out;
    } commands[] = {
        {{"read-address"}, "FA 25 02 00 00 01 99 FE", "7\n"},
        {{"set-address", "7", "2"}, "07 06 0B 00 00 02 0A 49", "2\n"},
        {{"calibrate", "temperature", "-80"}, "FA 06 0A 00 FF B0 DF DD", "2\n"},
        {{"calibrate", "humidity", "200"}, "FA 06 0A 02 00 C8 3F CF", "2\n"},
        {{"read", "--address", "2"}, "02 03 00 00 00 02 C4 38", "24.20 62.00\n"},
    };
    std::size_t sent = 0;
    for (const auto& c : commands) {
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exitCode, 0) << c.frame << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.frame;
        const auto frames = FramesIn(log);
        ASSERT_EQ(frames.size(), ++sent);
        EXPECT_EQ(frames.back(), c.frame);
    }
}

TEST_F(WithModule, SilentModuleIsExit3)
{
    Start({"--silent"});
    const CliRun run = Cli({"read", "--timeout", "200", "--retries", "1"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("模块无应答"), std::string::npos) << run.err;
    EXPECT_EQ(FramesIn(log).size(), 2U) << "one retry";
}

TEST_F(WithModule, BadChecksumIsExit4AndNamed)
{
    Start({"--bad-crc"});
    const CliRun run = Cli({"read"});
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("校验和错误"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("01 03 04 09 C4 17 70 B6 B9"), std::string::npos) << run.err;
}

TEST_F(WithModule, PollPrintsOneTimedLinePerReading)
{
    Start();
    const CliRun run = Cli({"poll", "--interval", "20", "--count", "5", "--csv"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6U) << run.out;
    EXPECT_EQ(lines[0], "time,temperature,humidity");
    const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,25\.00,60\.00)");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
    EXPECT_EQ(FramesIn(log).size(), 5U);
    EXPECT_NE(run.err.find("读取 5 次，成功 5 次"), std::string::npos) << run.err;
}

TEST_F(WithModule, InterruptEndsAPollWithASummary)
{
    Start();
    Args args{"poll", "--interval", "10", "--json", "--port", sim->Link()};
    bool signalled = false;
    const CliRun run = RunCli(args, std::chrono::seconds(20), [&](pid_t pid, const std::string& out) {
        if (!signalled && Lines(out).size() >= 3) {
            kill(pid, SIGINT);
            signalled = true;
        }
    });
    ASSERT_TRUE(signalled);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto summary = Lines(run.err);
    ASSERT_EQ(summary.size(), 1U) << run.err;
    EXPECT_NE(summary[0].find("已停止"), std::string::npos) << run.err;
    for (const auto& line : Lines(run.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"time":"[^"]+","temperature":25\.00,"humidity":60\.00\})")))
            << line;
}

TEST(CliPort, MissingDeviceIsExit2)
{
    const CliRun run = RunCli({"read", "--port", TempPath("no-such-device")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(qz::texts::kPortClosed), std::string::npos) << run.err;
}

TEST(CliPort, ComNumbersGoThroughThePortMapAndCommSet)
{
    const std::string folder = TempPath("settings");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    {
        SimProcess sim({"--address", "3", "--baud", "19200", "--strict-baud"}, folder + "/ports/COM4");
        ASSERT_TRUE(sim.Running()) << sim.Error();
        std::ofstream(folder + "/comm.set") << "4,19200\r\n";
        const CliRun saved = RunCli({"read", "--address", "3", "--config-dir", folder});
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        EXPECT_EQ(saved.out, "25.00 60.00\n");
        // The same port by its number, at a rate the module does not hear.
        const CliRun wrongRate = RunCli({"read-address", "--port", "com4", "--baud", "9600", "--timeout", "200",
                                         "--config-dir", folder});
        EXPECT_EQ(wrongRate.exitCode, 3) << wrongRate.err;
    }
    const CliRun gone = RunCli({"read", "--port", "COM9", "--config-dir", folder});
    EXPECT_EQ(gone.exitCode, 2);
    std::remove((folder + "/comm.set").c_str());
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

TEST(CliFind, TwoModulesAtTheirOwnRatesAndAddresses)
{
    if (const std::string why = qz::test::WhyRateNotUnderEmulator(14400); !why.empty())
        GTEST_SKIP() << why;
    const std::string folder = TempPath("find");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    SimProcess first({"--address", "5", "--baud", "14400", "--strict-baud"}, folder + "/ports/COM1");
    SimProcess second({"--address", "9", "--baud", "4800", "--strict-baud"}, folder + "/ports/COM2");
    ASSERT_TRUE(first.Running()) << first.Error();
    ASSERT_TRUE(second.Running()) << second.Error();
    const CliRun run = RunCli({"find", "--config-dir", folder});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto lines = Lines(run.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"COM1 14400 5", "COM2 4800 9"})) << run.out;

    const CliRun one = RunCli({"find", "--port", first.Link()});
    EXPECT_EQ(one.out, first.Link() + " 14400 5\n");
    first.Stop();
    second.Stop();
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

TEST(CliFind, NothingAnsweringIsExit3)
{
    SimProcess silent({"--silent"});
    ASSERT_TRUE(silent.Running()) << silent.Error();
    const CliRun run = RunCli({"find", "--port", silent.Link(), "--timeout", "100"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
}

TEST(CliHelp, NamesEveryCommandAndExitCode)
{
    const CliRun run = RunCli({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"read", "poll", "read-address", "set-address", "calibrate", "find", "退出码",
                             "dialout", "4  应答错误"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    const CliRun bad = RunCli({"poll", "--frob"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("未知选项 --frob"), std::string::npos);
}

// ------------------------------------------------- the window's input checks

// The frame a command sent, or none: from the simulator's log.
class Checks : public WithModule {
protected:
    void SetUp() override { Start({"--address", "100"}); }

    // Runs the command; returns the frame it sent ("" for none) and checks
    // that a refusal is exit 1 with the window's text.
    std::string Sent(Args args, const char* refusal)
    {
        args.insert(args.end(), {"--timeout", "100"});
        const std::size_t before = FramesIn(log).size();
        const CliRun run = Cli(args);
        if (*refusal) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.exitCode, 1) << run.err;
        }
        const auto frames = FramesIn(log);
        return frames.size() > before ? frames.back() : "";
    }
};

TEST_F(Checks, ChangeAddressAsTheWindow)
{
    for (const auto& c : qz::test::AddressCheckCases())
        EXPECT_EQ(Sent({"set-address", c.current, c.next}, c.refusal), Trimmed(c.echo)) << c.current << " " << c.next;
}

TEST_F(Checks, CalibrationAsTheWindow)
{
    for (const auto& c : qz::test::CalibrationCheckCases())
        EXPECT_EQ(Sent({"calibrate", c.index == 0 ? "temperature" : "humidity", c.value}, c.refusal),
                  Trimmed(c.echo))
            << c.value;
}

TEST_F(Checks, QueryAsTheWindow)
{
    for (const auto& c : qz::test::QueryCheckCases()) {
        // One difference: a length whose whole part is below 1 is refused
        // here too, with the words of the 1-2 check (it would print nothing).
        const bool noRegister = !*c.refusal && std::string(c.length) == "0";
        const char* refusal = noRegister ? qz::texts::kLengthAbove2 : c.refusal;
        const std::string frame = Sent({"read", "--address", c.station, "--function", c.function, "--length",
                                        c.length, "--start", c.start},
                                       refusal);
        EXPECT_EQ(frame.empty(), *refusal != '\0') << c.station << " " << c.length;
    }
}

}  // namespace
