// qz7731r-cli as a program over pseudo-terminals, against the simulator and
// its fault modes: what it prints, the frames it sends, its exit codes.
#include "protocol/texts.h"
#include "tests/cli/CliProcess.h"
#include "tests/support/Emulation.h"
#include "tests/support/InputCases.h"
#include "tests/support/SimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>
#include <utility>
#include <atomic>

#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using qz::test::CliRun;
using qz::test::Lines;
using qz::test::RunCli;
using qz::test::SimProcess;
using Args = std::vector<std::string>;

// A fresh path in the test folder, unique to this process and test.
std::string TempPath(const std::string& name)
{
    // Only the process id and the name go into the path, so the same name gives the same path
    // again within one run, while two test programs running at once do not meet.
    const std::string path = ::testing::TempDir() + "qz7731r-cli-" + std::to_string(getpid()) + "-" + name;
    // Deletes a file, or an empty folder, left at the path, and does so on a later call with the
    // same name too.
    std::remove(path.c_str());
    return path;
}

// The frames the simulator took, in hex, from its --log.
std::vector<std::string> FramesIn(const std::string& log)
{
    std::vector<std::string> frames;
    std::ifstream in(log);
    // The first word of a log line is dropped and the rest kept. In a line without a blank, find
    // gives npos, and npos + 1 wraps to 0, so the whole line is kept. A log that does not exist
    // gives an empty list.
    for (std::string line; std::getline(in, line);)
        frames.push_back(line.substr(line.find(' ') + 1));
    return frames;
}

// Takes the blanks off the end of a case table's echo so that it can equal a frame from the log.
// Text of blanks only becomes "", which the checks below use for "no frame sent".
std::string Trimmed(std::string echo)
{
    while (!echo.empty() && echo.back() == ' ')
        echo.pop_back();
    return echo;
}

// A simulator with its request log, and the CLI pointed at it.
class WithModule : public ::testing::Test {
protected:
    // The ASSERT in here leaves only this function, not the test that called it. A test that must
    // not go on without a simulator wraps the call in ASSERT_NO_FATAL_FAILURE.
    void Start(Args simArgs = {})
    {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // a table's rows are named Test/Row
        // PrintTheWindowsTexts/Defaults thus logs to a name ending in
        // PrintTheWindowsTexts_Defaults.log; with the slash kept, the path would point into a
        // folder that is not there.
        log = TempPath(name + ".log");
        simArgs.insert(simArgs.end(), {"--log", log});
        // A paced line hears frames as a module does: a request without its silence is lost.
        if (std::find(simArgs.begin(), simArgs.end(), "--pace") != simArgs.end())
            simArgs.push_back("--strict-gap");
        sim = std::make_unique<SimProcess>(simArgs);
        ASSERT_TRUE(sim->Running()) << sim->Error();
    }

    // Needs a simulator made by Start, since sim is null before that. args is a copy, so the port
    // added here does not grow the caller's list.
    CliRun Cli(Args args)
    {
        args.insert(args.end(), {"--port", sim->Link()});
        return RunCli(args);
    }

    void TearDown() override
    {
        // The simulator is let go before its log is deleted. When Start never ran, log is still
        // empty and there is nothing to delete.
        sim.reset();
        if (!log.empty())
            std::remove(log.c_str());
    }

    std::unique_ptr<SimProcess> sim;
    std::string log;
};

// One row: how the simulator is started, what the tool is asked, and the whole of the stdout
// expected.
struct OutputCase {
    const char* name;
    Args simArgs;
    Args cliArgs;
    const char* out;
};

class Reads : public WithModule, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(Reads, PrintTheWindowsTexts)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().simArgs));
    const CliRun run = Cli(GetParam().cliArgs);
    // stderr is added to the message here because a wrong exit code is best explained by what the
    // tool said.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, "");
}

// Values travel as hundredths in a 16-bit word, so -0.01 is -1, or FFFF, and the WordFFFF row
// expects it printed as a plain 0. In Corrections the humidity becomes 60 - 2 = 58.00, while the
// temperature of -2 stays -2.00 despite its correction of 1.5. With --count 1 the humidity is null
// in the JSON, not left out.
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

// Lines as the field has them: an adapter that echoes, junk before a reply,
// replies in pieces; what the tool prints, its exit code and what it names.
struct FieldCase {
    const char* name;
    Args simArgs;
    Args cliArgs;
    int exitCode;
    const char* out;  // nullptr: not looked at
    const char* err;  // a part of stderr ("" for none at all)
};

class FieldLines : public WithModule, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldLines, FindTheReplyOrSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().simArgs));
    const CliRun run = Cli(GetParam().cliArgs);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    if (GetParam().out) {
        EXPECT_EQ(run.out, GetParam().out);
    }
    // An empty err is the stricter row: stderr must then hold nothing at all, while a text only
    // has to occur somewhere in it.
    if (*GetParam().err) {
        EXPECT_NE(run.err.find(GetParam().err), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }
}

// The echo is the tool's own 8-byte request. With auto or on it is dropped as an echo; with off
// the same 8 bytes are dropped as junk, and the reply after them is still found. Exit codes
// separate the failures: a missing echo, or noise that cannot be a reply, is 3 like silence, while
// a reply with a wrong checksum is 4, also when junk came before it.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldLines,
    ::testing::Values(
        FieldCase{"EchoAuto", {"--echo"}, {"read"}, 0, "25.00 60.00\n", ""},
        FieldCase{"EchoAutoNamedUnderVerbose", {"--echo"}, {"read", "--verbose"}, 0, "25.00 60.00\n",
                  "丢弃回显：01 03 00 00 00 02 C4 0B"},
        FieldCase{"EchoAutoWithoutEcho", {}, {"read", "--echo", "auto"}, 0, "25.00 60.00\n", ""},
        FieldCase{"EchoOn", {"--echo"}, {"read", "--echo", "on"}, 0, "25.00 60.00\n", ""},
        FieldCase{"EchoOnButNone", {}, {"read", "--echo", "on", "--timeout", "200"}, 3, "", "未收到命令的回显"},
        FieldCase{"EchoOffTakesItAsJunk", {"--echo"}, {"read", "--echo", "off", "--verbose"}, 0, "25.00 60.00\n",
                  "丢弃 8 个不能作为应答开头的字节：01 03 00 00 00 02 C4 0B"},
        FieldCase{"EchoOfEachCommand", {"--echo", "--address", "7"}, {"read-address"}, 0, "7\n", ""},
        FieldCase{"JunkDroppedAndCounted", {"--junk", "40", "--seed", "1"}, {"read", "--verbose"}, 0,
                  "25.00 60.00\n", "丢弃 40 个不能作为应答开头的字节"},
        FieldCase{"JunkAndEchoInPieces", {"--echo", "--junk", "23", "--seed", "2", "--split", "3"},
                  {"read", "--json"}, 0, "{\"temperature\":25.00,\"humidity\":60.00}\n", ""},
        FieldCase{"JunkBeforeAnAddressReply", {"--junk", "30", "--seed", "3", "--address", "9"}, {"read-address"}, 0,
                  "9\n", ""},
        FieldCase{"JunkBeforeABadReply", {"--junk", "12", "--seed", "4", "--bad-crc"}, {"read"}, 4, "",
                  "校验和错误"},
        FieldCase{"OnlyJunk", {"--silent", "--noise", "--noise-rate", "2000", "--seed", "5"},
                  {"read", "--timeout", "200"}, 3, "", "不能作为应答的字节"},
        FieldCase{"PacedEchoAndJunk", {"--pace", "--echo", "--junk", "10", "--seed", "6"}, {"read"}, 0,
                  "25.00 60.00\n", ""},
        FieldCase{"AdapterLatency", {"--adapter-latency", "16"}, {"read"}, 0, "25.00 60.00\n", ""},
        FieldCase{"PacedAdapterLatencyEchoJunk",
                  {"--pace", "--adapter-latency", "16", "--echo", "--junk", "20", "--seed", "7"},
                  {"read-address", "--verbose"}, 0, "1\n", "丢弃回显"},
        FieldCase{"SlowLineSmallPieces", {"--pace", "--baud", "4800", "--adapter-latency", "2", "--junk", "5"},
                  {"poll", "--interval", "0", "--count", "3", "--csv", "--baud", "4800"}, 0, nullptr, "成功 3 次"},
        FieldCase{"RefusedReplyThroughJunk", {"--junk", "9", "--seed", "8", "--bad-crc", "--adapter-latency", "5"},
                  {"read-address", "--timeout", "500"}, 4, "", "校验和错误"}),
    [](const auto& info) { return std::string(info.param.name); });

// Back to back on a paced line a module hears each request only after the
// line's silence: kept, every poll is answered; left out (--frame-gap 0),
// requests are glued to the reply before them and lost.
TEST_F(WithModule, BackToBackPollsKeepTheSilenceBeforeEachRequest)
{
    // One simulator serves both runs, so its log goes on growing from the first into the second.
    Start({"--pace"});
    struct {
        Args gap;
        bool allAnswered;
    } cases[] = {{{}, true}, {{"--frame-gap", "0"}, false}};
    std::size_t seen = 0;  // of the log, by the runs before
    for (const auto& c : cases) {
        Args args{"poll", "--interval", "0", "--count", "8", "--timeout", "200", "--csv"};
        args.insert(args.end(), c.gap.begin(), c.gap.end());
        const CliRun run = Cli(args);
        std::ifstream in(log);
        // Read as plain text because the simulator's word "glued" is looked for here, not the
        // frames.
        std::string heard((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // exchange hands back the old length and stores the new one before erase runs, so only
        // this run's part is left. If the first run wrote 400 characters, it erases 0 and the
        // second erases 400.
        heard.erase(0, std::exchange(seen, heard.size()));
        const bool glued = heard.find(" glued ") != std::string::npos;
        // The summary, the log and the exit code must all agree. Polls lost for want of the
        // silence have to show in each of them, so a run cannot report success over a glued
        // request.
        EXPECT_EQ(run.err.find("成功 8 次") != std::string::npos, c.allAnswered) << run.err;
        EXPECT_EQ(glued, !c.allAnswered) << heard;
        EXPECT_EQ(run.exitCode == 0, c.allAnswered) << run.err;
    }
}

TEST_F(WithModule, EachCommandSendsItsFrameAndPrintsTheAddress)
{
    // The rows below are one story told to one simulator and depend on their order. It starts at
    // address 7, the second row moves it to 2, and the later replies come from 2. The last row
    // sees the calibrations: 25.00 - 0.80 = 24.20, and 60.00 - 0.02 = 59.98, as the -2 has
    // replaced the 200 written before it.
    ASSERT_NO_FATAL_FAILURE(Start({"--address", "7"}));
    // A negative calibration goes out as its 16-bit two's complement: -80 is 65536 - 80 = 65456,
    // or FF B0. A fraction is rounded first, so -1.5 is sent as -2, or FF FE, and the JSON reports
    // -2 as written.
    struct {
        Args args;
        const char* frame;
        const char* out;
    } commands[] = {
        {{"read-address"}, "FA 25 02 00 00 01 99 FE", "7\n"},
        {{"set-address", "7", "2"}, "07 06 0B 00 00 02 0A 49", "2\n"},
        {{"calibrate", "temperature", "-80"}, "FA 06 0A 00 FF B0 DF DD", "temperature -80 2 -80\n"},
        {{"calibrate", "humidity", "200", "--csv"}, "FA 06 0A 02 00 C8 3F CF",
         "what,written,address,answered\nhumidity,200,2,200\n"},
        {{"calibrate", "humidity", "-1.5", "--json"}, "FA 06 0A 02 FF FE FE 29",
         "{\"what\":\"humidity\",\"written\":-2,\"sent\":\"FA 06 0A 02 FF FE FE 29\",\"address\":2,"
         "\"answered\":-2,\"reply\":\"02 06 0A 02 FF FE EB 91\"}\n"},
        {{"read", "--address", "2"}, "02 03 00 00 00 02 C4 38", "24.20 59.98\n"},
    };
    // Frames expected in the log so far. After the six rows it has gone through 1, 2, 4, 6, 8 and
    // 9, as a calibration costs two.
    std::size_t sent = 0;
    for (const auto& c : commands) {
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.exitCode, 0) << c.frame << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.frame;
        const auto frames = FramesIn(log);
        // A calibration goes to FA only once one module answered read-address.
        const bool checked = c.args[0] == "calibrate";
        sent += checked ? 2 : 1;
        // Fatal, because the lines below index from the end of the list and a short one would be
        // read out of range.
        ASSERT_EQ(frames.size(), sent);
        EXPECT_EQ(frames.back(), c.frame);
        if (checked) {
            // The frame before the calibration must be the read-address question, so the order is
            // checked as well as the count.
            EXPECT_EQ(frames[frames.size() - 2], "FA 25 02 00 00 01 99 FE");
        }
    }
}

TEST_F(WithModule, AnAddressOutsideOneTo255IsRefusedNeverWrapped)
{
    // The simulator sits at 255 on purpose: -1 cut to a byte is FF, so a wrapped address would
    // reach it and be answered.
    ASSERT_NO_FATAL_FAILURE(Start({"--address", "255"}));
    struct {
        const char* address;
        int exitCode;
    } cases[] = {{"256", 1}, {"-1", 1}, {"0", 1}, {"0.9", 1}, {"-0.5", 1}, {"1000", 1}, {"255", 0}, {"255.9", 0}};
    // The whole part of the number counts. 0.9 and -0.5 come to 0 and are refused, while 255.9
    // comes to 255 and goes out as FF. Cut to a byte, 256 would be 0 and 1000 would be 232.
    for (const auto& c : cases) {
        // The log is shared by all the rows, so a refusal is shown by its length staying the same,
        // not by its being empty.
        const std::size_t before = FramesIn(log).size();
        const CliRun run = Cli({"read", "--address", c.address, "--timeout", "200"});
        EXPECT_EQ(run.exitCode, c.exitCode) << c.address << ": " << run.err;
        if (c.exitCode == 1) {
            EXPECT_NE(run.err.find("设备地址应为 1 到 255"), std::string::npos) << run.err;
            EXPECT_EQ(FramesIn(log).size(), before) << c.address << " went out";
        } else {
            ASSERT_EQ(FramesIn(log).size(), before + 1);
            EXPECT_EQ(FramesIn(log).back().substr(0, 2), "FF");
        }
    }
}

TEST_F(WithModule, SilentModuleIsExit3)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
    const CliRun run = Cli({"read", "--timeout", "200", "--retries", "1"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("模块无应答"), std::string::npos) << run.err;
    // The first try and one retry make two frames.
    EXPECT_EQ(FramesIn(log).size(), 2U) << "one retry";
}

TEST_F(WithModule, BadChecksumIsExit4AndNamed)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--bad-crc"}));
    const CliRun run = Cli({"read"});
    EXPECT_EQ(run.exitCode, 4);
    // The damaged reply still carries believable values, so nothing of it may reach stdout, where
    // a script would take it for a reading.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("校验和错误"), std::string::npos) << run.err;
    // The whole reply is shown in hex: 09 C4 is 2500, or 25.00, and 17 70 is 6000, or 60.00,
    // followed by the two checksum bytes.
    EXPECT_NE(run.err.find("01 03 04 09 C4 17 70 B6 B9"), std::string::npos) << run.err;
}

TEST_F(WithModule, PollPrintsOneTimedLinePerReading)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const CliRun run = Cli({"poll", "--interval", "20", "--count", "5", "--csv"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = Lines(run.out);
    // The header and five readings.
    ASSERT_EQ(lines.size(), 6U) << run.out;
    EXPECT_EQ(lines[0], "time,temperature,humidity");
    // Local time with milliseconds and a numeric offset. The offset is required with its sign and
    // colon, so a bare Z would not match, even where the clock runs on UTC.
    const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,25\.00,60\.00)");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
    // One frame for each reading: the poll sent no extra request and repeated none.
    EXPECT_EQ(FramesIn(log).size(), 5U);
    EXPECT_NE(run.err.find("读取 5 次，成功 5 次"), std::string::npos) << run.err;
}

TEST_F(WithModule, InterruptEndsAPollWithASummary)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Built by hand because Cli takes no watcher. There is no --count, so only the signal ends
    // this poll; without it the run would meet the 20-second bound and give -1.
    Args args{"poll", "--interval", "10", "--json", "--port", sim->Link()};
    bool signalled = false;
    const CliRun run = RunCli(args, std::chrono::seconds(20), [&](pid_t pid, const std::string& out) {
        // Three lines on stdout show that the poll is well under way before it is interrupted. The
        // flag keeps it to one SIGINT, as the watcher is called again for later output.
        if (!signalled && Lines(out).size() >= 3) {
            kill(pid, SIGINT);
            signalled = true;
        }
    });
    // Checked first: a poll that ended by itself before three lines was never interrupted, and the
    // checks below would then say nothing about the signal.
    ASSERT_TRUE(signalled);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto summary = Lines(run.err);
    // The summary is the only line on stderr, so an interrupted request must not add an error of
    // its own.
    ASSERT_EQ(summary.size(), 1U) << run.err;
    EXPECT_NE(summary[0].find("已停止"), std::string::npos) << run.err;
    // regex_match wants the whole line, so a JSON line cut short by the signal fails here.
    for (const auto& line : Lines(run.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"time":"[^"]+","temperature":25\.00,"humidity":60\.00\})")))
            << line;
}

// The system's errors in the operator's words; its own text under --verbose.
TEST(CliPort, OpenErrorsAreSaidInChinese)
{
    // Three different failures at the same step: the first path names nothing, /dev/null opens but
    // is no terminal (ENOTTY), and a folder cannot be opened for writing (EISDIR).
    const std::string folder = TempPath("a-folder");
    mkdir(folder.c_str(), 0700);
    struct {
        std::string port;
        Args more;
        const char* said;
        const char* system;  // under --verbose, "" for none
    } cases[] = {
        {TempPath("no-such-device"), {}, "设备不存在", "No such file or directory"},
        {"/dev/null", {}, "不是串口设备", "Inappropriate ioctl for device"},
        {folder, {}, "这是一个文件夹，不是串口设备", "Is a directory"},
    };
    for (const auto& c : cases) {
        // Both ways round: the operator's words come with and without --verbose, the system's own
        // text only with it.
        for (const bool verbose : {false, true}) {
            Args args{"read", "--port", c.port};
            if (verbose)
                args.push_back("--verbose");
            const CliRun run = RunCli(args);
            EXPECT_EQ(run.exitCode, 2) << c.port;
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find(c.system) != std::string::npos, verbose) << run.err;
        }
    }
    rmdir(folder.c_str());
}

// A pseudo-terminal has no RS-485 mode: asked for, it is an error naming
// the mode and the driver's refusal; not asked for, no such ioctl is made.
TEST(CliPort, Rs485ModeRefusedByTheDriverIsExit2)
{
    SimProcess sim({"--log", TempPath("rs485.log")});
    // Fatal, because without a simulator there is no device to open, and exit 2 would come from
    // that instead of the refused mode.
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const CliRun refused = RunCli({"read", "--port", sim.Link(), "--rs485"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("无法开启 RS-485 模式"), std::string::npos) << refused.err;
    // A pty's driver refuses it; qemu-user does not pass the ioctl on at all.
    const std::string why = qz::test::BuiltForEmulator() ? "系统不支持该操作" : "不是串口设备";
    EXPECT_NE(refused.err.find("驱动拒绝了 TIOCSRS485：" + why), std::string::npos) << refused.err;
    EXPECT_TRUE(FramesIn(TempPath("rs485.log")).empty());
    // The same port without the option reads normally, which shows that the failure above came
    // from the mode and not from the line.
    const CliRun plain = RunCli({"read", "--port", sim.Link()});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    std::remove(TempPath("rs485.log").c_str());
}

// The cause comes first: the window's "已被占用" would point the wrong way.
TEST(CliPort, MissingDeviceIsExit2)
{
    // No file is made at this path. Asking for the name again below gives the same path, so the
    // message can be compared with it.
    const CliRun run = RunCli({"read", "--port", TempPath("no-such-device")});
    EXPECT_EQ(run.exitCode, 2);
    // rfind with position 0 matches only at the very start, so this is a "begins with" test:
    // nothing may stand before the cause.
    EXPECT_EQ(run.err.rfind("qz7731r-cli: 设备不存在：" + TempPath("no-such-device"), 0), 0U) << run.err;
    EXPECT_EQ(run.err.find(qz::texts::kPortClosed), std::string::npos) << run.err;
}

TEST(CliPort, ComNumbersGoThroughThePortMapAndCommSet)
{
    const std::string folder = TempPath("settings");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    {
        // The simulator's link is placed at ports/COM4 in the settings folder, which is how number
        // 4 leads to its pseudo-terminal. With --strict-baud it hears only 19200, so an answer
        // also proves the rate.
        SimProcess sim({"--address", "3", "--baud", "19200", "--strict-baud"}, folder + "/ports/COM4");
        ASSERT_TRUE(sim.Running()) << sim.Error();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the tool starts.
        std::ofstream(folder + "/comm.set") << "4,19200\r\n";
        // Neither port nor rate is given, so both must come from comm.set.
        const CliRun saved = RunCli({"read", "--address", "3", "--config-dir", folder});
        EXPECT_EQ(saved.exitCode, 0) << saved.err;
        EXPECT_EQ(saved.out, "25.00 60.00\n");
        // The same port by its number, at a rate the module does not hear.
        const CliRun wrongRate = RunCli({"read-address", "--port", "com4", "--baud", "9600", "--timeout", "200",
                                         "--config-dir", folder});
        // An explicit --baud beats the saved 19200. The port opens, so this is "no answer" (3) and
        // not "cannot open" (2). The lower-case com4 is taken as well.
        EXPECT_EQ(wrongRate.exitCode, 3) << wrongRate.err;
    }
    // COM9 is a valid number with no link in this folder, so it fails as a port that cannot be
    // opened, not as a usage error.
    const CliRun gone = RunCli({"read", "--port", "COM9", "--config-dir", folder});
    EXPECT_EQ(gone.exitCode, 2);
    std::remove((folder + "/comm.set").c_str());
    // rmdir removes only empty folders, hence comm.set first, then ports, then the folder around
    // it.
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

TEST(CliFind, TwoModulesAtTheirOwnRatesAndAddresses)
{
    // An empty text means the rate can be used here; otherwise the text becomes the reason shown
    // for the skip.
    if (const std::string why = qz::test::WhyRateNotUnderEmulator(14400); !why.empty())
        GTEST_SKIP() << why;
    const std::string folder = TempPath("find");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    // Each module hears only its own rate, and the two differ in rate and address. A correct line
    // therefore needs the right rate to have been tried on the right port.
    SimProcess first({"--address", "5", "--baud", "14400", "--strict-baud"}, folder + "/ports/COM1");
    SimProcess second({"--address", "9", "--baud", "4800", "--strict-baud"}, folder + "/ports/COM2");
    ASSERT_TRUE(first.Running()) << first.Error();
    ASSERT_TRUE(second.Running()) << second.Error();
    const CliRun run = RunCli({"find", "--config-dir", folder});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    auto lines = Lines(run.out);
    // Sorted, so the order in which the two ports are reported is not part of what is checked.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"COM1 14400 5", "COM2 4800 9"})) << run.out;

    const CliRun one = RunCli({"find", "--port", first.Link()});
    // A port given by its path is printed by that path, not by a COM number.
    EXPECT_EQ(one.out, first.Link() + " 14400 5\n");
    // Stopped by hand because the objects live until the end of the test, and ports must be empty
    // before rmdir can remove it.
    first.Stop();
    second.Stop();
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

// A port find cannot open is said, not passed over: here one that another
// live program holds by its lock file, beside a module it finds.
TEST(CliFind, SaysEachPortItCannotOpen)
{
    const std::string folder = TempPath("find-held");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    SimProcess held({"--address", "5"}, folder + "/ports/COM1");
    SimProcess free({"--address", "9"}, folder + "/ports/COM2");
    ASSERT_TRUE(held.Running()) << held.Error();
    ASSERT_TRUE(free.Running()) << free.Error();
    // The lock file's name comes from the device without "/dev/", with slashes turned into
    // underscores: /dev/pts/5 gives /run/lock/LCK..pts_5.
    std::string lock = held.Device().substr(5);
    std::replace(lock.begin(), lock.end(), '/', '_');
    lock = "/run/lock/LCK.." + lock;
    // The customary lock format is a process id as text with blanks before it. An id that no
    // longer runs would mark the lock as stale, so the test uses its own.
    std::ofstream(lock) << "      " << getpid() << "\n";  // a live program: this test
    const CliRun run = RunCli({"find", "--config-dir", folder, "--timeout", "100"});
    // The lock lies outside the test's folder, so it goes as soon as the run is over, before the
    // results are looked at.
    std::remove(lock.c_str());
    // One module found is enough for exit 0; the port that could not be opened is told on stderr
    // only.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("COM2 9600 9\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("串口已被占用：COM1（" + held.Device() + "）：锁文件 "), std::string::npos)
        << run.err;
    held.Stop();
    free.Stop();
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

// Stopped by a signal, find says so, as scan does: not "没有找到模块".
TEST(CliFind, InterruptedSaysSo)
{
    SimProcess silent({"--silent"});
    ASSERT_TRUE(silent.Running()) << silent.Error();
    bool signalled = false;
    // The watcher runs only when output arrives, and a silent module gives find no result to
    // print, hence --verbose. The timeout of 5000 ms keeps find waiting for an answer while the
    // signal is sent.
    const CliRun run = RunCli({"find", "--port", silent.Link(), "--timeout", "5000", "--verbose"},
                              std::chrono::seconds(20), [&](pid_t pid, const std::string&) {
                                  if (!signalled) {
                                      kill(pid, SIGINT);
                                      signalled = true;
                                  }
                              });
    ASSERT_TRUE(signalled);
    EXPECT_NE(run.err.find("qz7731r-cli: 已中断"), std::string::npos) << run.err;
    // "Nothing found" would be a false result here, as the search was cut off before it had
    // finished.
    EXPECT_EQ(run.err.find("没有找到模块"), std::string::npos) << run.err;
}

// An adapter's echo of the read-address command has a good checksum of its
// own: it is no module at FA.
TEST(CliFind, AnEchoIsNoModule)
{
    // Both settings that deal with an echo: auto has to recognise it, on expects it.
    for (const char* echo : {"auto", "on"}) {
        SimProcess sim({"--echo", "--junk", "5", "--address", "4", "--baud", "9600", "--strict-baud"});
        ASSERT_TRUE(sim.Running()) << sim.Error();
        const CliRun run = RunCli({"find", "--port", sim.Link(), "--echo", echo, "--timeout", "200"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Compared whole, so an extra line fails. The echo begins with FA, and taken for a reply
        // it would be reported as a module at 250.
        EXPECT_EQ(run.out, sim.Link() + " 9600 4\n") << echo;
    }
}

TEST(CliFind, NothingAnsweringIsExit3)
{
    SimProcess silent({"--silent"});
    ASSERT_TRUE(silent.Running()) << silent.Error();
    // The search goes through several rates, and the silent module costs it the full wait each
    // time, so the timeout is kept short.
    const CliRun run = RunCli({"find", "--port", silent.Link(), "--timeout", "100"});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.out, "");
}

// ------------------------------------------------------------------- scan

struct ScanCase {
    // Also the end of the test's name, so letters, digits and underscores only.
    const char* name;
    Args simArgs;
    Args cliArgs;
    int exitCode;
    std::vector<std::string> addresses;  // printed, in order
    const char* collision;               // a part of stderr, "" for none
    const char* said = "";               // another part of stderr, "" for none
};

class Scans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scans, ListTheModulesOnTheBus)
{
    SimProcess sim(GetParam().simArgs);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Args args{"scan", "--port", sim.Link()};
    args.insert(args.end(), GetParam().cliArgs.begin(), GetParam().cliArgs.end());
    const CliRun run = RunCli(args);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    std::vector<std::string> expected;
    // The simulated modules all keep the default readings and rate, so their expected lines differ
    // only in the address.
    for (const auto& address : GetParam().addresses)
        expected.push_back(sim.Link() + " 9600 " + address + " 25.00 60.00");
    // The whole list in order, so an address listed twice, or one that should have been reported
    // as damaged, fails too.
    EXPECT_EQ(Lines(run.out), expected);
    if (*GetParam().collision) {
        EXPECT_NE(run.err.find(GetParam().collision), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("可能有多个模块使用此地址"), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err.find("可能有多个模块"), std::string::npos) << run.err;
    }
    if (*GetParam().said) {
        EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
    }
    // Something was heard: not "no module answered".
    EXPECT_EQ(run.err.find("没有模块应答") != std::string::npos, GetParam().exitCode == 3) << run.err;
}

// A damaged answer outranks good ones: with a module at 3 and two at 7 the scan lists 3 and still
// ends with 4. An echo with --echo off is explained but is no collision, so that row stays at 0.
// In OutsideTheRange the modules at 3 and 40 lie on either side of 4-35, and 199-255 leaves out 36
// but includes its upper end.
INSTANTIATE_TEST_SUITE_P(
    Table, Scans,
    ::testing::Values(ScanCase{"OneModule", {"--address", "9"}, {}, 0, {"9"}, ""},
                      ScanCase{"ThreeModules", {"--bus", "3,7,12"}, {}, 0, {"3", "7", "12"}, ""},
                      ScanCase{"TwoAtOneAddress", {"--bus", "7,7"}, {}, 4, {}, "地址 7：", "1 个地址的应答损坏"},
                      ScanCase{"TwoAtOneAddressAlone", {"--bus", "20,20"}, {"--addresses", "18-22"}, 4, {},
                               "地址 20："},
                      ScanCase{"CollisionBesideAModule", {"--bus", "3,7,7"}, {"--addresses", "1-8"}, 4, {"3"},
                               "地址 7：", "完好应答 1 个"},
                      ScanCase{"EchoOffOnAnEchoingAdapter", {"--address", "2", "--echo"},
                               {"--echo", "off", "--addresses", "1-4"}, 0, {"2"}, "", "收到的是查询命令的回显"},
                      ScanCase{"OutsideTheRange", {"--bus", "3,40"}, {"--addresses", "4-35"}, 3, {}, ""},
                      ScanCase{"BeyondTheWindowsRange", {"--bus", "36,200,255"}, {"--addresses", "199-255"}, 0,
                               {"200", "255"}, ""},
                      ScanCase{"PacedAdapterWithEcho", {"--bus", "2,35", "--pace", "--adapter-latency", "16", "--echo"},
                               {}, 0, {"2", "35"}, ""},
                      ScanCase{"NoneAnswers", {"--silent"}, {"--addresses", "1-5"}, 3, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Two modules at one address can damage the reply's first byte as well:
// whatever came in that address's slot is told for that address.
TEST(CliScan, BytesWithoutAReplyAreToldForTheirAddress)
{
    // A pseudo-terminal answered by hand, because the reply needed here is wrong in one chosen
    // byte.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    // Without raw mode the terminal layer would echo the requests back and translate some bytes,
    // and the scan would see more than the reply written below.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // ttyname returns a buffer of the library's own, so the name is copied. The slave stays open
    // here during the run; with no slave open, a read on the master fails.
    const std::string path = ttyname(slave);
    // Written by the test and read by the thread, hence atomic.
    std::atomic<bool> done{false};
    // The far side: only address 5 is heard, its reply's first byte wrong.
    std::thread line([&] {
        std::vector<std::uint8_t> got;
        while (!done) {
            // Waits at most 50 ms at a time, so the thread notices done soon even when nothing
            // arrives.
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 50) != 1)
                continue;
            std::uint8_t buffer[64];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            got.insert(got.end(), buffer, buffer + n);
            // A request is 8 bytes and may arrive in pieces or joined to the next, so bytes are
            // gathered and taken off 8 at a time.
            while (got.size() >= 8) {
                if (got[0] == 5) {
                    // The address byte should be 05 and is 45, which is 05 with one more bit set.
                    // The rest has the length and layout of a normal reply, 9 bytes in all.
                    const std::uint8_t damaged[] = {0x45, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0x11, 0x22};
                    (void)!write(master, damaged, sizeof damaged);
                }
                // Taken off for the other addresses too, so that got[0] is the address byte of the
                // next request.
                got.erase(got.begin(), got.begin() + 8);
            }
        }
    });
    // No ASSERT may stand between the thread's start and its join: it would return from the test,
    // and destroying a thread that was not joined ends the whole program.
    const CliRun run = RunCli({"scan", "--port", path, "--addresses", "3-6"});
    // The order matters: the flag ends the loop, join waits for it, and only then are the
    // descriptors closed, as the thread still uses master until it ends.
    done = true;
    line.join();
    close(slave);
    close(master);
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("地址 5：应答损坏，可能有多个模块使用此地址：收到 9 个字节"), std::string::npos) << run.err;
    // The scanned neighbours must not be blamed for bytes that came in the slot of address 5.
    for (const char* silent : {"地址 3：", "地址 4：", "地址 6："})
        EXPECT_EQ(run.err.find(silent), std::string::npos) << run.err;
}

TEST(CliScan, BadRangeIsExit1)
{
    // Below 1, reversed, above 255, not numbers, and a start left out.
    for (const char* range : {"0-35", "5-4", "1-256", "a-b", "-3"}) {
        // /dev/null is no serial port and would give exit 2 once opened, so exit 1 shows that the
        // range is refused first.
        const CliRun run = RunCli({"scan", "--port", "/dev/null", "--addresses", range});
        EXPECT_EQ(run.exitCode, 1) << range;
        EXPECT_NE(run.err.find("--addresses"), std::string::npos) << run.err;
    }
}

// ------------------------------------------------------------------ ports

TEST(CliPorts, ListsTheWindowsNumbersWithTheirLinks)
{
    const std::string folder = TempPath("ports");
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/ports").c_str(), 0700);
    SimProcess sim({}, folder + "/ports/COM2");
    ASSERT_TRUE(sim.Running()) << sim.Error();
    const CliRun run = RunCli({"ports", "--config-dir", folder});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // One entry in full: the number with its device, then the indented link and whether the port
    // can be opened.
    const std::string com2 = "COM2 " + sim.Device() + "\n  端口链接：" + folder + "/ports/COM2\n  可以打开\n";
    EXPECT_NE(run.out.find(com2), std::string::npos) << run.out;
    const auto lines = Lines(run.out);
    // Detail lines are indented, so only the entries' own lines begin with COM, and there are 16
    // of them.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("COM", 0) == 0; }),
              16);
    EXPECT_NE(run.out.find("COM16 "), std::string::npos);

    const CliRun json = RunCli({"ports", "--config-dir", folder, "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    const auto rows = Lines(json.out);
    ASSERT_EQ(rows.size(), 16U) << json.out;
    // Rows come in the order of the numbers, so index 1 is COM2. The row is compared whole: a
    // field added, renamed or moved must be changed here too, and a value that does not apply is
    // null, not left out.
    EXPECT_EQ(rows[1], "{\"port\":\"COM2\",\"device\":\"" + sim.Device() + "\",\"byId\":null,\"link\":\"" + folder +
                           "/ports/COM2\",\"usb\":null,\"latencyMs\":null,\"present\":true,\"mayOpen\":true,\"fix\":null,\"heldBy\":null,\"network\":null,\"framing\":null,\"problem\":null}");
    // A port is no argument of this command, so giving one is a usage error.
    EXPECT_EQ(RunCli({"ports", "--port", "COM1"}).exitCode, 1);
    sim.Stop();
    rmdir((folder + "/ports").c_str());
    rmdir(folder.c_str());
}

TEST(CliHelp, NamesEveryCommandAndExitCode)
{
    const CliRun run = RunCli({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // A word only has to occur somewhere, so "read" is also met by "read-address"; the list shows
    // that topics are present, not how they are explained.
    for (const char* word : {"read", "poll", "read-address", "set-address", "calibrate", "find", "scan", "ports",
                             "--echo auto|on|off", "--rs485", "--addresses", "flock", "TIOCEXCL", "退出码",
                             "dialout", "udev", "4  应答错误"})
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    const CliRun bad = RunCli({"poll", "--frob"});
    EXPECT_EQ(bad.exitCode, 1);
    // The complaint goes to stderr alone, so a script reading stdout gets nothing.
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("未知选项 --frob"), std::string::npos);
}

// ------------------------------------------------- the window's input checks

// The frame a command sent, or none: from the simulator's log.
class Checks : public WithModule {
protected:
    // A fatal failure in SetUp keeps the test's body from running, so the call needs no wrapper
    // here.
    void SetUp() override { Start({"--address", "100"}); }

    // Runs the command; returns the frame it sent ("" for none) and checks
    // that a refusal is exit 1 with the window's text.
    std::string Sent(Args args, const char* refusal)
    {
        args.insert(args.end(), {"--timeout", "100"});
        // The test's cases share one simulator and log, so a frame counts as sent only if the log
        // has grown.
        const std::size_t before = FramesIn(log).size();
        const CliRun run = Cli(args);
        if (*refusal) {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
        } else {
            // Any other exit code will do: a frame to an address where nobody listens ends in a
            // timeout, and only the input check matters here.
            EXPECT_NE(run.exitCode, 1) << run.err;
        }
        const auto frames = FramesIn(log);
        // The last frame is the command's own. A calibration sends the read-address question
        // first, and that one is passed over.
        return frames.size() > before ? frames.back() : "";
    }
};

TEST_F(Checks, ChangeAddressAsTheWindow)
{
    // The echo is the frame as the window shows it. It is empty where the window refuses, and then
    // Sent must return "" as well.
    for (const auto& c : qz::test::AddressCheckCases())
        EXPECT_EQ(Sent({"set-address", c.current, c.next}, c.refusal), Trimmed(c.echo)) << c.current << " " << c.next;
}

// The window's checks, and one more: a word that the module would read back
// as another number (the window sends it) is refused.
TEST_F(Checks, CalibrationAsTheWindow)
{
    for (const auto& c : qz::test::CalibrationCheckCases()) {
        const std::string echo = Trimmed(c.echo);
        bool wraps = false;
        // Where the window refuses there is no echo, and substr past its end would throw.
        if (!echo.empty()) {
            // A byte takes three characters, so the value's two bytes, the fifth and sixth, start
            // at 12 and 15. In "FA 06 0A 00 FF B0" they are FF and B0, or 65456.
            const long word = std::stol(echo.substr(12, 2) + echo.substr(15, 2), nullptr, 16);
            // The sign is lost in the word and is taken from the typed text: 65456 with a minus
            // means -80. For -32769 the word is 7FFF, and 32767 - 65536 gives -32769 back, which
            // is out of range; 40000 without a minus stays 40000 and is out of range too.
            const long meant = std::string(c.value).find('-') == 0 ? word - 65536 : word;
            wraps = meant < -32768 || meant > 32767;
        }
        EXPECT_EQ(Sent({"calibrate", c.index == 0 ? "temperature" : "humidity", c.value},
                       wraps ? "超出模块的范围 -32768 到 32767" : c.refusal),
                  wraps ? "" : echo)
            << c.value;
    }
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
        // Only whether a frame went out is compared here, not its bytes.
        EXPECT_EQ(frame.empty(), *refusal != '\0') << c.station << " " << c.length;
    }
}

// ------------------------------------------ nothing sent as something else

struct RefusedCase {
    const char* name;
    Args args;
    const char* said;  // a part of stderr
};

class Refused : public WithModule, public ::testing::WithParamInterface<RefusedCase> {};

// A value that would go out as another (a byte that wraps, a word that the
// module reads back as another number) is exit 1, said, and nothing is sent.
TEST_P(Refused, Exit1AndNothingSent)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const CliRun run = Cli(GetParam().args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
    // The text after << is evaluated only when the check fails. The list then has an entry, so
    // front() is valid.
    EXPECT_TRUE(FramesIn(log).empty()) << FramesIn(log).front();
}

// The calibration rows sit just past the signed 16-bit range: 32768 is 8000 in hex and reads back
// as -32768, -32769 is 7FFF and reads back as 32767, and 65535 is FFFF, or -1. The function and
// start rows would wrap in a byte: 300 would become 44, -3 would become 253 and 256 would become
// 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"Temperature32768", {"calibrate", "temperature", "32768"}, "32768 会被模块读成 -32768"},
        RefusedCase{"TemperatureMinus32769", {"calibrate", "temperature", "-32769"}, "-32769 会被模块读成 32767"},
        RefusedCase{"Humidity65535", {"calibrate", "humidity", "65535"}, "65535 会被模块读成 -1"},
        RefusedCase{"Function300", {"read", "--function", "300"}, "--function 的值有误：功能码应为 1 到 255"},
        RefusedCase{"Function256", {"read", "--function", "256"}, "--function 的值有误：功能码应为 1 到 255"},
        RefusedCase{"FunctionMinus3", {"read", "--function", "-3"}, "--function 的值有误：功能码应为 1 到 255"},
        RefusedCase{"Start256", {"read", "--start", "256"}, "--start 的值有误：起始地址应为 0 到 255"},
        RefusedCase{"Start1000", {"poll", "--interval", "10", "--start", "1000"}, "--start 的值有误"},
        RefusedCase{"Start65535", {"read", "--start", "65535"}, "--start 的值有误"},
        RefusedCase{"Start65536", {"read", "--start", "65536"}, "--start 的值有误"},
        RefusedCase{"Start70000", {"read", "--start", "70000"}, "--start 的值有误"},
        RefusedCase{"StartMinus1", {"read", "--start", "-1"}, "--start 的值有误"},
        RefusedCase{"Baud1234", {"read", "--baud", "1234"}, "模块只用 4800、9600、14400、19200 波特：1234"},
        RefusedCase{"StationCalibration", {"station", "--addresses", "1-5", "--report", "/tmp/qz-never-made.csv",
                                           "--t-calibration", "40000"}, "--t-calibration 的值超出模块的范围"}),
    [](const auto& info) { return std::string(info.param.name); });

// A number outside the list is a mistake in the command (exit 1), unlike COM9 above, which is a
// valid number without a device (exit 2). The message repeats the port as it was typed, in lower
// case too.
TEST(CliPort, ComNumbersOutsideTheListAreUsageErrors)
{
    for (const char* port : {"COM0", "com17", "COM255"}) {
        for (const char* command : {"read", "find"}) {
            const CliRun run = RunCli({command, "--port", port});
            EXPECT_EQ(run.exitCode, 1) << command << " " << port << run.err;
            EXPECT_NE(run.err.find("端口号应为 COM1 到 COM16：" + std::string(port)), std::string::npos) << run.err;
        }
    }
}

// Outside the range the window's labels advise, the value is still written,
// with a warning that names the range.
TEST_F(WithModule, CalibrationOutsideTheAdvisedRangeIsWrittenWithAWarning)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // 501 and -1001 lie one step outside their ranges. 1000 is the humidity limit itself, still
    // inside, so it must bring no warning.
    const CliRun hot = Cli({"calibrate", "temperature", "501"});
    EXPECT_EQ(hot.exitCode, 0) << hot.err;
    EXPECT_NE(hot.err.find("超出建议范围 -500 到 500"), std::string::npos) << hot.err;
    const CliRun wet = Cli({"calibrate", "humidity", "-1001"});
    EXPECT_EQ(wet.exitCode, 0) << wet.err;
    EXPECT_NE(wet.err.find("超出建议范围 -1000 到 1000"), std::string::npos) << wet.err;
    const CliRun inside = Cli({"calibrate", "humidity", "1000"});
    EXPECT_EQ(inside.exitCode, 0) << inside.err;
    EXPECT_EQ(inside.err, "");
    const auto frames = FramesIn(log);
    // Only the writes are counted. The read-address question before each of them begins with FA 25
    // and is left out.
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.rfind("FA 06", 0) == 0; }),
              3);
}

// ------------------------------------------------ FA reaches every module

struct FaCase {
    const char* name;
    Args simArgs;
    Args more;
    int exitCode;
    const char* said;  // a part of stderr, "" for none
    bool written;      // the calibration frame went out
};

class CalibrateOnTheLine : public WithModule, public ::testing::WithParamInterface<FaCase> {};

TEST_P(CalibrateOnTheLine, WritesOnlyWhereOneModuleAnswersFA)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam().simArgs));
    Args args{"calibrate", "temperature", "-80", "--timeout", "300"};
    args.insert(args.end(), GetParam().more.begin(), GetParam().more.end());
    const CliRun run = Cli(args);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    if (*GetParam().said) {
        EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
    }
    const auto frames = FramesIn(log);
    // The whole log is searched, since the read-address question comes before the write. FF B0 is
    // the -80 asked for above.
    const bool written = std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
        return f == "FA 06 0A 00 FF B0 C0 5B" || f.rfind("FA 06 0A 00 FF B0", 0) == 0;
    });
    // Checked apart from the exit code, as a run can end with an error after the frame has gone
    // out.
    EXPECT_EQ(written, GetParam().written);
}

// Two modules stop the write with exit 4. With --all-modules it goes out, and the exit code is
// still 4. Where nobody answers the question, nothing is written and the result is 3.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrateOnTheLine,
    ::testing::Values(
        FaCase{"OneModule", {"--address", "7"}, {}, 0, "", true},
        FaCase{"TwoModules", {"--bus", "3,7"}, {}, 4, "线路上不止一个模块应答 FA：校准会写入所有模块", false},
        FaCase{"TwoModulesAllAsked", {"--bus", "3,7"}, {"--all-modules"}, 4, "", true},
        FaCase{"NoModule", {"--silent"}, {}, 3, "模块无应答", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliHelp, SaysCalibrationReachesEveryModule)
{
    const CliRun run = RunCli({"--help"});
    EXPECT_NE(run.out.find("线路上的每个模块都会写入"), std::string::npos);
    EXPECT_NE(run.out.find("--all-modules"), std::string::npos);
}

// ----------------------------------------------- messages that point right

TEST_F(WithModule, NoAnswerNamesTheTriesAndTheirWaits)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
    const CliRun run = Cli({"read", "--retries", "2", "--timeout", "100"});
    EXPECT_EQ(run.exitCode, 3);
    // Two retries make three tries, and the wait named is that of a single try, not the sum.
    EXPECT_NE(run.err.find("模块无应答（共发送 3 次，每次等待 100 毫秒）"), std::string::npos) << run.err;
    EXPECT_EQ(FramesIn(log).size(), 3U);
}

// comm.set that is there but cannot be read is named as found, with what is
// wrong with it; no comm.set at all is still "没有指定端口".
TEST(CliPort, AnUnreadableCommSetIsNamedAsFound)
{
    const std::string folder = TempPath("bad-commset");
    mkdir(folder.c_str(), 0700);
    // The text is quoted back without its line end. The BOM stands in a literal of its own because
    // a hex escape takes in all the hex digits that follow, so the 1 would become part of the last
    // byte.
    const struct {
        std::string content;
        const char* said;
    } cases[] = {{"abc", "内容“abc”不是 端口号,速率"},
                 {"1", "内容“1”不是 端口号,速率"},
                 {"1,abc\r\n", "内容“1,abc”不是 端口号,速率"},
                 {"\xEF\xBB\xBF" "1,9600\r\n", "UTF-8 BOM"},
                 {"", "第一行是空的"}};
    for (const auto& c : cases) {
        // Opening the file empties it, so nothing of the row before is left, and it closes at the
        // end of the statement. Binary mode writes the bytes exactly as given.
        std::ofstream(folder + "/comm.set", std::ios::binary) << c.content;
        const CliRun run = RunCli({"read", "--config-dir", folder});
        EXPECT_EQ(run.exitCode, 1) << c.content;
        EXPECT_NE(run.err.find("找到了 " + folder + "/comm.set，但无法从中读出端口"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("没有指定端口"), std::string::npos) << run.err;
    }
    std::remove((folder + "/comm.set").c_str());
    // The folder is now empty: the exit code is the same 1, and only the message tells a missing
    // comm.set from a bad one.
    const CliRun none = RunCli({"read", "--config-dir", folder});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("没有指定端口"), std::string::npos) << none.err;
    rmdir(folder.c_str());
}

}  // namespace
