// qz7731r-cli station over a pty against the simulator's bench of modules:
// the records it keeps, the frames each module got, what a kill leaves,
// resuming, and a second station on a held line.
#include "tests/cli/CliProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimProcess.h"
#include "tools/cli/StationReport.h"

#include <gtest/gtest.h>

#include <pty.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::Lines;
using qz::test::RunCli;
using qz::test::SimProcess;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kHeader =
    "time,port,adapter,old_address,new_address,temperature,humidity,t_calibration,h_calibration,result,reason";

std::string TempPath(const std::string& name)
{
    const std::string path = ::testing::TempDir() + "qz7731r-station-" + std::to_string(getpid()) + "-" + name;
    std::remove(path.c_str());
    return path;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of a record line; the tests' reasons hold no commas.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

struct Record {
    std::string oldAddress, newAddress, temperature, result, reason;
};

std::vector<Record> RecordsIn(const std::string& path)
{
    std::vector<Record> records;
    const auto lines = Lines(Slurp(path));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = Fields(lines[i]);
        EXPECT_EQ(f.size(), 11U) << lines[i];
        if (f.size() == 11)
            records.push_back({f[3], f[4], f[5], f[9], f[10]});
    }
    return records;
}

// The frames each module of the bench heard, from the simulator's log.
std::map<int, std::vector<std::string>> FramesByModule(const std::string& log)
{
    std::map<int, std::vector<std::string>> frames;
    for (const std::string& line : Lines(Slurp(log))) {
        const auto first = line.find(' ');
        const auto last = line.rfind(" m");
        if (first == std::string::npos || last == std::string::npos || last <= first)
            continue;
        frames[std::stoi(line.substr(last + 2))].push_back(line.substr(first + 1, last - first - 1));
    }
    return frames;
}

// Whether module m has been sent a change of address.
bool ChangeSentTo(const std::string& log, int m)
{
    const auto frames = FramesByModule(log);
    const auto heard = frames.find(m);
    return heard != frames.end() && std::any_of(heard->second.begin(), heard->second.end(), [](const std::string& f) {
               return f.find(" 06 0B ") != std::string::npos;
           });
}

using qz::test::ChildOptions;
using qz::test::ChildProcess;

// A station left running, its stderr with its stdout.
std::unique_ptr<ChildProcess> Start(Args args)
{
    args.insert(args.begin(), qz::test::CliProgram());
    return std::make_unique<ChildProcess>(
        std::move(args), ChildOptions{.out = ChildOptions::Stream::Capture, .err = ChildOptions::Stream::ToStdout,
                                      .env = {}});
}

// Its exit code once it has ended by itself, -1 otherwise.
int Ended(ChildProcess& station)
{
    station.Read(20s);
    const auto status = station.Wait(20s);
    return status ? ChildProcess::ExitCode(*status) : -1;
}

// Waits, with a generous bound, until `done` holds.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The bench's gap outlasts the station's two unanswered probes by far, so
// that a slow machine never sees the next module before the last one's unplugging.
class Station : public ::testing::Test {
protected:
    void StartBench(Args simArgs)
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        log = TempPath(name + ".log");
        report = TempPath(name + ".csv");
        // Before the case's own, which win.
        simArgs.insert(simArgs.begin(), {"--bench-gap", "800"});
        simArgs.insert(simArgs.end(), {"--log", log});
        sim = std::make_unique<SimProcess>(simArgs);
        ASSERT_TRUE(sim->Running()) << sim->Error();
    }

    Args StationArgs(Args args) const
    {
        args.insert(args.begin(), "station");
        args.insert(args.end(), {"--port", sim->Link(), "--report", report, "--timeout", "100"});
        return args;
    }

    CliRun Run(Args args) { return RunCli(StationArgs(std::move(args)), 60s); }

    void TearDown() override
    {
        sim.reset();
        for (const std::string& path : {log, report})
            std::remove(path.c_str());
    }

    std::unique_ptr<SimProcess> sim;
    std::string log;
    std::string report;
};

TEST_F(Station, FiveModulesInARowPassWithTheNextAddressesAndTheirFrames)
{
    StartBench({"--bench", "5"});
    const CliRun run = Run({"--addresses", "5-9", "--t-calibration", "-80", "--h-calibration", "200", "--count", "5"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(Slurp(report));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kHeader);
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), 5U) << Slurp(report);
    for (int i = 0; i < 5; ++i) {
        const auto f = Fields(lines[static_cast<std::size_t>(i) + 1]);
        EXPECT_EQ(f[1], sim->Link());
        EXPECT_EQ(f[3], "1");
        EXPECT_EQ(f[4], std::to_string(5 + i));
        EXPECT_EQ(f[5], "24.20");  // 25.00 with -0.80 written
        EXPECT_EQ(f[6], "62.00");
        EXPECT_EQ(f[7], "-80");
        EXPECT_EQ(f[8], "200");
        EXPECT_EQ(f[9], "PASS");
        EXPECT_EQ(f[10], "");
    }
    const char* changes[] = {"01 06 0B 00 00 05 4B ED", "01 06 0B 00 00 06 0B EC", "01 06 0B 00 00 07 CA 2C",
                             "01 06 0B 00 00 08 8A 28", "01 06 0B 00 00 09 4B E8"};
    const auto frames = FramesByModule(log);
    for (int m = 1; m <= 5; ++m) {
        const auto& heard = frames.at(m);
        const auto count = [&heard](const std::string& frame) { return std::count(heard.begin(), heard.end(), frame); };
        EXPECT_EQ(count(changes[m - 1]), 1) << "module " << m;
        EXPECT_EQ(count("FA 06 0A 00 FF B0 DF DD"), 1) << "module " << m;
        EXPECT_EQ(count("FA 06 0A 02 00 C8 3F CF"), 1) << "module " << m;
        EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const std::string& f) { return f.find(" 06 0B ") != std::string::npos; }), 1);
    }
    // A pipe gets plain lines, no status line rewritten in place.
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_NE(run.err.find("通过 5 个，失败 0 个"), std::string::npos) << run.err;
}

struct BatchCase {
    const char* name;
    Args simArgs;
    Args stationArgs;
    std::vector<Record> records;  // old address, new address, temperature, result, reason
    int exitCode;
    const char* said;
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

class Batches : public Station, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, RecordEachModule)
{
    const BatchCase& c = GetParam();
    StartBench(c.simArgs);
    const CliRun run = Run(c.stationArgs);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), c.records.size()) << Slurp(report);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].oldAddress, c.records[i].oldAddress) << i;
        EXPECT_EQ(records[i].newAddress, c.records[i].newAddress) << i;
        EXPECT_EQ(records[i].temperature, c.records[i].temperature) << i;
        EXPECT_EQ(records[i].result, c.records[i].result) << i;
        EXPECT_EQ(records[i].reason, c.records[i].reason) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Batches,
    ::testing::Values(
        // A failed module uses up no address: the next one gets it.
        BatchCase{"KeepsItsAddress",
                  {"--bench", "3", "--bench-stubborn", "2"},
                  {"--addresses", "5-9", "--count", "3"},
                  {{"1", "5", "25.00", "PASS", ""},
                   {"1", "6", "", "FAIL", "模块未接受新地址"},
                   {"1", "6", "25.00", "PASS", ""}},
                  5,
                  "失败：模块 2"},
        BatchCase{"ReadsOutsideItsRange",
                  {"--bench", "2", "--bench-off", "1"},
                  {"--addresses", "5-9", "--count", "2", "--expect-temperature", "20:30", "--expect-humidity", "40:70"},
                  {{"1", "5", "45.00", "FAIL", "温度 45.00 超出范围 20:30"}, {"1", "5", "25.00", "PASS", ""}},
                  5,
                  "通过 1 个，失败 1 个"},
        BatchCase{"HumidityOutsideItsRange",
                  {"--bench", "1", "--humidity", "90"},
                  {"--addresses", "5-9", "--count", "1", "--expect-humidity", "40:70"},
                  {{"1", "5", "25.00", "FAIL", "湿度 90.00 超出范围 40:70"}},
                  5,
                  "失败"},
        // Put on the moment the last one is taken off: told apart by its address.
        BatchCase{"SwappedAtOnce", {"--bench", "2", "--bench-gap", "0"}, {"--addresses", "5-9", "--count", "2"},
                  {{"1", "5", "25.00", "PASS", ""}, {"1", "6", "25.00", "PASS", ""}}, 0, "通过 2 个"},
        // Through a 2-wire adapter that hears its own commands.
        BatchCase{"BehindAnEchoingAdapter", {"--bench", "2", "--echo"}, {"--addresses", "5-9", "--count", "2"},
                  {{"1", "5", "25.00", "PASS", ""}, {"1", "6", "25.00", "PASS", ""}}, 0, "通过 2 个"},
        BatchCase{"StopsPastTheLastAddress", {"--bench", "3"}, {"--addresses", "34-35"},
                  {{"1", "34", "25.00", "PASS", ""}, {"1", "35", "25.00", "PASS", ""}}, 0, "已用完"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Station, AModuleAtItsPlannedAddressIsSentNoChange)
{
    StartBench({"--bench", "1", "--address", "3"});
    const CliRun run = Run({"--addresses", "3-9", "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].oldAddress, "3");
    EXPECT_EQ(records[0].newAddress, "3");
    EXPECT_EQ(records[0].result, "PASS");
    const auto frames = FramesByModule(log);
    ASSERT_TRUE(frames.count(1));
    for (const std::string& frame : frames.at(1))
        EXPECT_EQ(frame.find(" 06 0B "), std::string::npos) << frame;
}

TEST_F(Station, ResumingCarriesOnAfterTheHighestPassedAddress)
{
    StartBench({"--bench", "1"});
    const std::string whole = std::string(kHeader) +
                              "\n2026-12-31T09:00:00.000+08:00,COM1,,1,5,25.00,60.00,,,PASS,\n"
                              "2026-12-31T09:00:05.000+08:00,COM1,,1,7,25.00,60.00,,,PASS,\n"
                              "2026-12-31T09:00:09.000+08:00,COM1,,1,8,45.00,60.00,,,FAIL,温度 45.00 超出范围 20:30\n";
    // A record cut short by a kill while it was written: never a finished one.
    std::ofstream(report, std::ios::binary) << whole << "2026-12-31T09:00:12.000+08:00,COM1,,1,8,25.";

    // Another format than the report's is refused, the report untouched.
    const CliRun json = Run({"--addresses", "5-9", "--count", "1", "--json"});
    EXPECT_EQ(json.exitCode, 6) << json.err;
    EXPECT_NE(json.err.find("无法续写"), std::string::npos) << json.err;

    const CliRun run = Run({"--addresses", "5-9", "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("已删去"), std::string::npos) << run.err;
    const std::string after = Slurp(report);
    ASSERT_EQ(after.substr(0, whole.size()), whole);
    const auto added = Fields(after.substr(whole.size()));
    ASSERT_EQ(added.size(), 11U) << after;
    EXPECT_EQ(added[4], "8");
    EXPECT_EQ(added[9], "PASS");

    // Every address of the range taken: nothing to do.
    std::ofstream(report, std::ios::app) << "2026-12-31T09:01:00.000+08:00,COM1,,1,9,25.00,60.00,,,PASS,\n";
    const CliRun full = Run({"--addresses", "5-9"});
    EXPECT_EQ(full.exitCode, 0) << full.err;
    EXPECT_NE(full.err.find("已用完"), std::string::npos) << full.err;
}

// Killed in the middle of a module: the report holds whole records only,
// and the next run goes on from them.
TEST_F(Station, SigkillMidBatchLeavesOnlyWholeRecords)
{
    StartBench({"--bench", "4"});
    {
        const auto station = Start(StationArgs({"--addresses", "10-20", "--t-calibration", "-80"}));
        ASSERT_TRUE(station->Started()) << station->Error();
        // Module 3 has been sent its new address and not yet been recorded.
        ASSERT_TRUE(Eventually([&] { return ChangeSentTo(log, 3); }));
        station->Signal(SIGKILL);
        const auto status = station->Wait(20s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status));
    }
    const std::string content = Slurp(report);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    const auto state = qz::cli::ReadReport(content, qz::cli::Format::Csv);
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.wholeLength, content.size());
    EXPECT_GE(state.passed, 2);
    EXPECT_EQ(state.failed, 0);

    // The next run's first probe takes module 3 off the bench, and module 4
    // gets the address after the highest one recorded.
    const CliRun resumed = Run({"--addresses", "10-20", "--count", "1"});
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(state.passed) + 1);
    EXPECT_EQ(records.back().newAddress, std::to_string(10 + state.passed));
}

TEST_F(Station, InterruptEndsAfterTheCurrentModulesRecord)
{
    StartBench({"--bench", "4"});
    const auto station = Start(StationArgs({"--addresses", "1-20", "--t-calibration", "-80"}));
    ASSERT_TRUE(station->Started()) << station->Error();
    ASSERT_TRUE(Eventually([&] { return ChangeSentTo(log, 2); }));
    station->Signal(SIGINT);
    EXPECT_EQ(Ended(*station), 0) << station->Out();
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), 2U) << Slurp(report);
    EXPECT_EQ(records[1].newAddress, "2");
    EXPECT_EQ(records[1].result, "PASS");
    EXPECT_NE(station->Out().find("已停止：2 个模块，通过 2 个，失败 0 个"), std::string::npos) << station->Out();
}

TEST_F(Station, ASecondStationOnTheLineOrTheReportIsRefused)
{
    StartBench({"--bench", "1"});
    const auto first = Start(StationArgs({"--addresses", "1-5"}));
    ASSERT_TRUE(first->Started()) << first->Error();
    ASSERT_TRUE(first->Read(20s, [](const std::string& out) { return out.find("工位：") != std::string::npos; }))
        << first->Out();

    const std::string otherReport = TempPath("second.csv");
    const CliRun second =
        RunCli({"station", "--port", sim->Link(), "--addresses", "1-5", "--report", otherReport, "--timeout", "100"});
    EXPECT_EQ(second.exitCode, 2) << second.err;
    EXPECT_NE(second.err.find("串口已被占用"), std::string::npos) << second.err;
    EXPECT_NE(access(otherReport.c_str(), F_OK), 0) << "the refused station wrote a report";
    std::remove(otherReport.c_str());

    // Nor may a station on another line write into the first one's report:
    // the two would hand out the same addresses.
    SimProcess otherLine({"--bench", "1"});
    ASSERT_TRUE(otherLine.Running()) << otherLine.Error();
    const CliRun sameReport =
        RunCli({"station", "--port", otherLine.Link(), "--addresses", "1-5", "--report", report, "--timeout", "100"});
    EXPECT_EQ(sameReport.exitCode, 6) << sameReport.err;
    EXPECT_NE(sameReport.err.find("报告文件正被另一个工位使用"), std::string::npos) << sameReport.err;

    first->Signal(SIGTERM);
    EXPECT_EQ(Ended(*first), 0) << first->Out();
}

// On a terminal, the status line is rewritten in place.
TEST_F(Station, ATerminalGetsOneStatusLine)
{
    StartBench({"--bench", "1"});
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The child takes this process's stderr: the pty's, for the moment it is started.
    const int ownErr = dup(STDERR_FILENO);
    dup2(slave, STDERR_FILENO);
    Args args = StationArgs({"--addresses", "1-5", "--count", "1"});
    args.insert(args.begin(), qz::test::CliProgram());
    ChildProcess station(std::move(args), ChildOptions{.out = ChildOptions::Stream::Discard,
                                                       .err = ChildOptions::Stream::Inherit, .env = {}});
    dup2(ownErr, STDERR_FILENO);
    close(ownErr);
    close(slave);
    ASSERT_TRUE(station.Started()) << station.Error();
    std::string seen;
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 20000) <= 0)
            break;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the station has ended
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    const auto status = station.Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(ChildProcess::ExitCode(*status), 0) << seen;
    EXPECT_NE(seen.find("\r\033[K模块 1 │ 等待模块"), std::string::npos) << seen;
    EXPECT_NE(seen.find("通  过"), std::string::npos) << seen;
}

struct RefusalCase {
    Args args;
    const char* refusal;
};

TEST(StationChecks, BadOptionsAreRefusedBeforeTheLineIsOpened)
{
    const std::string report = TempPath("refused.csv");
    const RefusalCase cases[] = {
        {{"--report", report}, "--addresses"},
        {{"--addresses", "1-5"}, "--report"},
        {{"--addresses", "0-5", "--report", report}, "--addresses 的值有误"},
        {{"--addresses", "9-5", "--report", report}, "--addresses 的值有误"},
        {{"--addresses", "1-36", "--report", report}, "--addresses 的值有误"},
        {{"--addresses", "1-5", "--report", report, "--t-calibration", "65536"}, "你输入的值有误!"},
        {{"--addresses", "1-5", "--report", report, "--h-calibration", "-0.2"}, "-0.5到0之间的负值无法发送"},
        {{"--addresses", "1-5", "--report", report, "--expect-temperature", "30:20"}, "--expect-temperature 的值有误"},
        {{"--addresses", "1-5", "--report", report, "--expect-humidity", "40"}, "--expect-humidity 的值有误"},
        {{"--addresses", "1-5", "--report", report, "--count", "0"}, "--count 的值有误"},
    };
    for (const auto& c : cases) {
        Args args{"station", "--port", TempPath("no-such-port")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 1) << c.refusal;
        EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        EXPECT_NE(access(report.c_str(), F_OK), 0);
    }
}

}  // namespace

namespace {

TEST(StationChecks, HelpNamesTheStationItsOptionsAndExitCodes)
{
    const CliRun run = RunCli({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* word : {"station --addresses A-B --report", "--t-calibration", "--expect-temperature",
                             "--expect-humidity", "5  station：至少有一个模块未通过", "6  station："})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    // Options of the station belong to it alone.
    const CliRun misplaced = RunCli({"read", "--report", "x.csv"});
    EXPECT_EQ(misplaced.exitCode, 1);
    EXPECT_NE(misplaced.err.find("命令 read 不接受选项 --report"), std::string::npos) << misplaced.err;
}

}  // namespace
