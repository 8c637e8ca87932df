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
#include <sys/ioctl.h>
#include <sys/resource.h>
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

    // The station with its stderr on a terminal (of `size` where given):
    // all the terminal showed, and the station's exit code (-1: it did not end).
    struct OnTerminal {
        std::string seen;
        int exitCode = -1;
        std::string error;  // why it could not run
    };
    OnTerminal RunOnATerminal(Args args, const winsize* size = nullptr) const
    {
        OnTerminal run;
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, size) != 0) {
            run.error = "openpty failed";
            return run;
        }
        // The child takes this process's stderr: the pty's, for the moment it is started.
        const int ownErr = dup(STDERR_FILENO);
        dup2(slave, STDERR_FILENO);
        args = StationArgs(std::move(args));
        args.insert(args.begin(), qz::test::CliProgram());
        ChildProcess station(std::move(args), ChildOptions{.out = ChildOptions::Stream::Discard,
                                                           .err = ChildOptions::Stream::Inherit, .env = {}});
        dup2(ownErr, STDERR_FILENO);
        close(ownErr);
        close(slave);
        if (!station.Started()) {
            close(master);
            run.error = station.Error();
            return run;
        }
        for (;;) {
            pollfd pfd{master, POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;  // EIO once the station has ended
            run.seen.append(buffer, static_cast<std::size_t>(n));
        }
        close(master);
        if (const auto status = station.Wait(20s))
            run.exitCode = ChildProcess::ExitCode(*status);
        return run;
    }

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
        // A line paced as a real one, whose modules lose a request sent without the silence before it.
        BatchCase{"OnAPacedLineKeepingTheSilence", {"--bench", "2", "--pace", "--strict-gap"},
                  {"--addresses", "5-9", "--count", "2"},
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
    const OnTerminal run = RunOnATerminal({"--addresses", "1-5", "--count", "1"});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.exitCode, 0) << run.seen;
    EXPECT_NE(run.seen.find("\r\033[K模块 1 │ 等待模块"), std::string::npos) << run.seen;
    EXPECT_NE(run.seen.find("通  过"), std::string::npos) << run.seen;
}

// Columns a status line takes on a terminal: a CJK character two, the box
// rule and the ellipsis one, ASCII one.
int ColumnsOf(const std::string& text)
{
    int columns = 0;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string c = text.substr(at, length);
        columns += length == 1 || c == "│" || c == "…" ? 1 : 2;
        at += length;
    }
    return columns;
}

// On a 40-column terminal every status line fits, so that \r rewrites it
// instead of piling rows up.
TEST_F(Station, TheStatusLineFitsANarrowTerminal)
{
    StartBench({"--bench", "1"});
    winsize narrow{};
    narrow.ws_col = 40;
    narrow.ws_row = 24;
    const OnTerminal run = RunOnATerminal({"--addresses", "1-5", "--count", "1", "--t-calibration", "-80"}, &narrow);
    ASSERT_EQ(run.error, "");
    ASSERT_NE(run.exitCode, -1) << run.seen;
    const std::string& seen = run.seen;
    const std::string mark = "\r\033[K";
    int drawn = 0;
    for (std::size_t at = seen.find(mark); at != std::string::npos; at = seen.find(mark, at + 1)) {
        const std::size_t from = at + mark.size();
        const std::string line = seen.substr(from, seen.find_first_of("\r\n\033", from) - from);
        if (line.rfind("模块", 0) != 0)
            continue;
        ++drawn;
        EXPECT_LT(ColumnsOf(line), 40) << line;
    }
    EXPECT_GT(drawn, 3) << seen;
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

// ------------------------------------------------ nothing done wrong in silence

// A module whose address this report gave a passed module keeps it and is
// checked again: old = new, a reason beginning 复检, no new address used.
// A resumed station counts its modules on from the report's records.
TEST_F(Station, ACommissionedModuleIsRecheckedAtItsAddress)
{
    StartBench({"--bench", "1", "--address", "13"});
    const std::string before = std::string(kHeader) +
                               "\n2026-12-31T09:00:00.000+08:00,COM1,,1,12,25.00,60.00,,,PASS,\n"
                               "2026-12-31T09:00:05.000+08:00,COM1,,1,13,25.00,60.00,,,PASS,\n"
                               "2026-12-31T09:00:09.000+08:00,COM1,,1,14,45.00,60.00,,,FAIL,模块未接受新地址\n";
    std::ofstream(report, std::ios::binary) << before;
    const CliRun run = Run({"--addresses", "10-20", "--count", "1", "--t-calibration", "-80"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), 4U) << Slurp(report);
    EXPECT_EQ(records[3].oldAddress, "13");
    EXPECT_EQ(records[3].newAddress, "13");
    EXPECT_EQ(records[3].result, "PASS");
    EXPECT_EQ(records[3].reason.rfind("复检", 0), 0U) << records[3].reason;
    EXPECT_EQ(records[3].temperature, "24.20");  // checked again: calibrated and read
    const auto frames = FramesByModule(log);
    ASSERT_TRUE(frames.count(1));
    for (const std::string& frame : frames.at(1))
        EXPECT_EQ(frame.find(" 06 0B "), std::string::npos) << "sent a new address: " << frame;
    EXPECT_NE(run.err.find("模块 4：地址 13"), std::string::npos) << run.err;
    // The address it kept is no new one: the next module still gets 14.
    EXPECT_EQ(qz::cli::ReadReport(Slurp(report), qz::cli::Format::Csv).highestPassed, 13);
}

// A FAIL record holds the calibrations written, and only those; the line
// shown says the module kept its old address.
TEST_F(Station, AFailRecordHoldsOnlyWhatWasWritten)
{
    StartBench({"--bench", "1", "--bench-stubborn", "1"});
    const CliRun run = Run({"--addresses", "5-9", "--count", "1", "--t-calibration", "-80", "--h-calibration", "150"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    const auto lines = Lines(Slurp(report));
    ASSERT_EQ(lines.size(), 2U) << Slurp(report);
    const auto f = Fields(lines[1]);
    ASSERT_EQ(f.size(), 11U);
    EXPECT_EQ(f[7], "");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "FAIL");
    EXPECT_EQ(f[10], "模块未接受新地址");
    const auto frames = FramesByModule(log);
    ASSERT_TRUE(frames.count(1));
    for (const std::string& frame : frames.at(1))
        EXPECT_EQ(frame.rfind("FA 06", 0), std::string::npos) << "a calibration went out: " << frame;
    EXPECT_NE(run.err.find("失败：模块 1，地址 1（未改为 5）：模块未接受新地址"), std::string::npos) << run.err;
}

TEST_F(Station, ARangeBelowTheReportIsNotCalledUsedUp)
{
    StartBench({"--bench", "1"});
    std::ofstream(report, std::ios::binary) << kHeader << "\n2026-12-31T09:00:00.000+08:00,COM1,,1,13,25.00,60.00,,,PASS,\n";
    const CliRun run = Run({"--addresses", "1-5"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("已用完"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("地址 1-5 中没有可分配的地址：报告中通过的模块已用到地址 13"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("请指定 14 以上的范围"), std::string::npos) << run.err;
}

// Opened and saved by a spreadsheet: a BOM and CR LF. The station goes on
// with the report's own line ends; a header that differs says how.
TEST_F(Station, AReportSavedByASpreadsheetIsContinued)
{
    StartBench({"--bench", "1"});
    const std::string saved = "\xEF\xBB\xBF" + std::string(kHeader) +
                              "\r\n2026-12-31T09:00:00.000+08:00,COM1,,1,5,25.00,60.00,,,PASS,\r\n";
    std::ofstream(report, std::ios::binary) << saved;
    const CliRun run = Run({"--addresses", "5-9", "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string after = Slurp(report);
    ASSERT_EQ(after.substr(0, saved.size()), saved);
    const std::string added = after.substr(saved.size());
    ASSERT_GE(added.size(), 2U);
    EXPECT_EQ(added.substr(added.size() - 2), "\r\n");
    EXPECT_EQ(Fields(added.substr(0, added.size() - 2)).at(4), "6");

    std::ofstream(report, std::ios::binary) << "time,port,device,old_address\r\n";
    const CliRun other = Run({"--addresses", "5-9", "--count", "1"});
    EXPECT_EQ(other.exitCode, 6) << other.err;
    EXPECT_NE(other.err.find("第 1 行不是报告的标题行（CSV）：第 3 个字段是“device”，应为“adapter”"),
              std::string::npos)
        << other.err;
}

// Errors about the report come in Chinese, never the system's English.
TEST(StationReportErrors, AreSaidInChinese)
{
    SimProcess sim({"--bench", "1"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const std::string folder = TempPath("report-folder");
    mkdir(folder.c_str(), 0700);
    const struct {
        std::string report;
        std::string said;
        const char* english;
    } cases[] = {{folder, "报告文件无法打开：" + folder + "：这是一个文件夹，不是文件", "Is a directory"},
                 {folder + "/no/such.csv", "报告文件无法打开：" + folder + "/no/such.csv：文件夹不存在", "No such file"}};
    for (const auto& c : cases) {
        const CliRun run = RunCli({"station", "--port", sim.Link(), "--addresses", "1-5", "--report", c.report});
        EXPECT_EQ(run.exitCode, 6) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(c.english), std::string::npos) << run.err;
    }
    rmdir(folder.c_str());
}

// A full disk (here a file size limit: the same torn write) leaves no
// fragment behind, and the terminal says which address the module holds.
TEST_F(Station, ATornRecordIsRemovedAtOnceAndTheModulesAddressSaid)
{
    StartBench({"--bench", "1"});
    const std::string header = std::string(kHeader) + "\n";
    std::ofstream(report, std::ios::binary) << header;
    // Room for part of a record: the child inherits the limit, and ignores SIGXFSZ.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    const rlimit tight{header.size() + 20, before.rlim_max};
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto station = Start(StationArgs({"--addresses", "5-9", "--count", "1"}));
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(station->Started()) << station->Error();
    EXPECT_EQ(Ended(*station), 6) << station->Out();
    EXPECT_EQ(Slurp(report), header) << "a fragment stayed";
    EXPECT_NE(station->Out().find("模块 1 的记录未保存"), std::string::npos) << station->Out();
    EXPECT_NE(station->Out().find("模块 1 现在的地址是 5（没有记录）"), std::string::npos) << station->Out();
    EXPECT_NE(station->Out().find("文件已达到允许的最大长度"), std::string::npos) << station->Out();
}

// The wait for removal leaves the line idle most of the time: a module that
// stays on is asked about ten times a second, not back to back.
TEST_F(Station, TheWaitForRemovalProbesAtAPace)
{
    log = TempPath("pace.log");
    report = TempPath("pace.csv");
    sim = std::make_unique<SimProcess>(Args{"--address", "1", "--log", log});
    ASSERT_TRUE(sim->Running()) << sim->Error();
    auto station = Start(StationArgs({"--addresses", "5-9"}));
    ASSERT_TRUE(station->Started()) << station->Error();
    // The probes after the module's last other frame: the wait for removal.
    const auto probes = [this] {
        std::vector<long long> times;
        for (const std::string& line : Lines(Slurp(log))) {
            if (line.find(" FA 25 ") == std::string::npos)
                times.clear();
            else
                times.push_back(std::stoll(line.substr(0, line.find(' '))));
        }
        return times;
    };
    ASSERT_TRUE(Eventually([&] {
        const auto t = probes();
        return t.size() >= 2 && t.back() - t.front() >= 1'000'000;
    })) << station->Out();
    station->Signal(SIGTERM);
    EXPECT_EQ(Ended(*station), 0) << station->Out();
    const auto t = probes();
    const double seconds = static_cast<double>(t.back() - t.front()) / 1e6;
    const double perSecond = static_cast<double>(t.size() - 1) / seconds;
    EXPECT_LE(perSecond, 15.0) << t.size() << " probes in " << seconds << " s";
    EXPECT_GE(perSecond, 5.0) << t.size() << " probes in " << seconds << " s";
}

// Swapped for one of the same address within 300 ms: the gap is noticed.
TEST_F(Station, AQuickSwapAtTheSameAddressIsNoticed)
{
    StartBench({"--bench", "2", "--address", "5", "--bench-gap", "300"});
    const CliRun run =
        RunCli({"station", "--port", sim->Link(), "--report", report, "--addresses", "5-9", "--count", "2"}, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto records = RecordsIn(report);
    ASSERT_EQ(records.size(), 2U) << Slurp(report) << run.err;
    EXPECT_EQ(records[0].newAddress, "5");
    EXPECT_EQ(records[1].oldAddress, "5");
    EXPECT_EQ(records[1].newAddress, "6");
}

}  // namespace
