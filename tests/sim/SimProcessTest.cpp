// The simulator as a process, over its pseudo-terminal: replies, fault
// modes, the request log and the life cycle of the link.

#include "tests/support/Hex.h"
#include "tests/sim/Line.h"
#include "tests/support/Emulation.h"
#include "tests/support/SimProcess.h"
#include "tests/sim/SimTest.h"
#include "line/TtyRate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace qz::test;  // the helpers and cases the simulator's tests share
using namespace std::chrono_literals;

// A fresh path in the test folder, unique to this process.
std::string TempPath(const std::string& name)
{
    // Only the name is made here: the caller, or the simulator it starts, creates the file or
    // folder.
    const std::string path = ::testing::TempDir() + "qz7731r-" + std::to_string(getpid()) + "-" + name;
    // Process ids come round again, and lines left in a log by an earlier run would be counted by
    // WaitForLogLines.
    std::remove(path.c_str());
    return path;
}

// A file that doesn't exist yet gives an empty list, so a caller may start looking before the
// simulator has created its log.
std::vector<std::string> LogLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Waits (with a generous bound) until the log holds at least n lines.
std::vector<std::string> WaitForLogLines(const std::string& path, std::size_t n)
{
    // The steady clock keeps the bound right even if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::vector<std::string> lines = LogLines(path);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
        // The log has no change notification: look again every few ms.
        const timespec pause{0, 5'000'000};
        nanosleep(&pause, nullptr);
        lines = LogLines(path);
    }
    // May hold fewer than n lines if the bound ran out, or more if several came at once, so
    // callers check the size themselves.
    return lines;
}

class SimReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SimReply, ArrivesComplete)
{
    SimProcess sim(GetParam().args);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.IsOpen()) << line.Error();
    qz::test::ExpectOnlyReply(line, GetParam().request, GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SimReply,
    ::testing::Values(
        ReplyCase{"Defaults", {}, kQuery, kReply},
        ReplyCase{"Address7", {"--address", "7"}, Sealed("07 03 00 00 00 02"), "07 03 04 09 C4 17 70 D0 46"},
        ReplyCase{"NegativeTemperature", {"--temperature", "-12.5", "--humidity", "45.67"}, kQuery,
                  "01 03 04 FB 1E 11 D7 E7 1F"},
        ReplyCase{"SplitInSingleBytes", {"--split", "1"}, kQuery, kReply},
        ReplyCase{"SplitInFours", {"--split", "4"}, kQuery, kReply},
        ReplyCase{"Delayed", {"--delay", "200"}, kQuery, kReply},
        ReplyCase{"Paced9600", {"--pace"}, kQuery, kReply},
        ReplyCase{"Paced1200Late", {"--pace", "--baud", "1200", "--delay", "20"}, kQuery, kReply},
        ReplyCase{"ReadAddress", {"--address", "10"}, FromHex("FA 25 02 00 00 01 99 FE"),
                  "0A 25 02 00 00 01 8D 0E"},
        ReplyCase{"EchoFirst", {"--echo"}, kQuery, "01 03 00 00 00 02 C4 0B " + kReply},
        ReplyCase{"EchoPacedInSplitPieces", {"--echo", "--pace", "--split", "2"}, kQuery,
                  "01 03 00 00 00 02 C4 0B " + kReply},
        ReplyCase{"AdapterLatency", {"--adapter-latency", "16"}, kQuery, kReply},
        ReplyCase{"PacedAdapterLatency", {"--pace", "--adapter-latency", "16"}, kQuery, kReply},
        ReplyCase{"EchoThroughAnAdapter", {"--echo", "--pace", "--adapter-latency", "3"}, kQuery,
                  "01 03 00 00 00 02 C4 0B " + kReply},
        ReplyCase{"BusAnswersByAddress", {"--bus", "3,7,12"}, Sealed("07 03 00 00 00 02"),
                  "07 03 04 09 C4 17 70 D0 46"},
        ReplyCase{"BusTwoAtOneAddress", {"--bus", "7,7"}, Sealed("07 03 00 00 00 02"),
                  "07 07 03 03 04 04 09 09 C4 C4 17 17 70 70 D0 D0 46 46"}),
    [](const auto& info) { return std::string(info.param.name); });

// At 1200 baud a reply takes 75 ms on the line: an adapter whose latency
// timer ticks every 20 ms hands it over in pieces, in order.
TEST(SimAdapter, HandsAReplyOverInPiecesAtItsTicks)
{
    SimProcess sim({"--adapter-latency", "20", "--baud", "1200"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.Write(kQuery));
    std::vector<std::size_t> pieces;
    Line::Bytes reply;
    while (reply.size() < 9) {
        // Waiting here first keeps read from blocking forever if the reply stops short. The five
        // seconds start afresh for each piece.
        pollfd ready{line.Fd(), POLLIN, 0};
        ASSERT_GT(poll(&ready, 1, 5000), 0) << "the reply stopped after " << reply.size() << " bytes";
        // Larger than the whole reply, so one read takes everything waiting and its count is the
        // size of a piece as this side sees it.
        std::uint8_t buffer[16];
        const ssize_t n = read(line.Fd(), buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        pieces.push_back(static_cast<std::size_t>(n));
        reply.insert(reply.end(), buffer, buffer + n);
    }
    EXPECT_EQ(ToHex(reply), kReply);
    // From the first byte landed to the last is about 67 ms, which can touch at most five periods
    // of 20 ms. The lower bound is loose because a slow reader may find the bytes of several ticks
    // waiting in one read.
    EXPECT_GE(pieces.size(), 2U);
    EXPECT_LE(pieces.size(), 5U);
}

TEST(SimFaults, JunkComesBeforeEachReply)
{
    SimProcess sim({"--junk", "7", "--seed", "9"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    // The second round shows that junk comes before later replies too, not just before the first.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(line.Write(kQuery));
        // Seven bytes of junk and the nine of the reply.
        const auto bytes = line.Read(16, kBound);
        ASSERT_EQ(bytes.size(), 16U);
        // Only the bytes after the junk are compared; the values of the junk itself don't matter
        // here.
        EXPECT_EQ(ToHex({bytes.begin() + 7, bytes.end()}), kReply);
        EXPECT_TRUE(line.ReadFor(50ms).empty()) << "nothing beyond the reply";
    }
}

// The adapter hears its own transmitter at once, a reply still due or not.
TEST(SimFaults, EchoComesAtOnceWhileAReplyIsDue)
{
    // The delay must be much longer than the first write and echo take, so that the second request
    // goes out while the first reply is still due.
    SimProcess sim({"--echo", "--delay", "1500"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    const std::string echo = "01 03 00 00 00 02 C4 0B";
    ASSERT_TRUE(line.Write(kQuery));
    EXPECT_EQ(ToHex(line.Read(8, kBound)), echo);
    ASSERT_TRUE(line.Write(kQuery));
    EXPECT_EQ(ToHex(line.Read(8, kBound)), echo);
    // Both replies arrive in full, two times nine bytes: the second request neither cancels the
    // first reply nor replaces it.
    EXPECT_EQ(ToHex(line.Read(18, kBound)), kReply + " " + kReply);
}

TEST(SimFaults, BusOfModulesAllHearTheFixedAddress)
{
    SimProcess sim({"--bus", "3,12"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.Write(FromHex("FA 25 02 00 00 01 99 FE")));
    // Each module answers under its own address, 03 and 0C, so the two frames differ in their
    // first byte and in their checksum.
    const auto a = Sealed("03 25 02 00 00 01"), b = Sealed("0C 25 02 00 00 01");
    Line::Bytes both;
    // Replies sent together are expected interleaved byte by byte, 03 0C 25 25 02 02 and so on.
    // The loop relies on both frames having the same length, eight bytes.
    for (std::size_t i = 0; i < a.size(); ++i) {
        both.push_back(a[i]);
        both.push_back(b[i]);
    }
    EXPECT_EQ(ToHex(line.Read(16, kBound)), ToHex(both));
    // And one alone at its address.
    ASSERT_TRUE(line.Write(Sealed("0C 03 00 00 00 02")));
    // Only module 12 has this address, so its reply comes without a second one mixed in.
    EXPECT_EQ(ToHex(line.Read(9, kBound)), "0C 03 04 09 C4 17 70 6A 86");
}

TEST(SimFaults, SilentAnswersNothing)
{
    const std::string log = TempPath("silent.log");
    // A silent simulator still writes its log, which is the only sign here that the request
    // reached it.
    SimProcess sim({"--silent", "--log", log});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.Write(kQuery));
    // The log proves the request was taken before silence is judged.
    ASSERT_EQ(WaitForLogLines(log, 1).size(), 1U);
    EXPECT_TRUE(line.ReadFor(500ms).empty());
    std::remove(log.c_str());
}

TEST(SimFaults, StrictBaudHearsOnlyItsOwnRate)
{
    // The line opens at 9600 (Line): a module at 19200 hears garbage.
    SimProcess other({"--strict-baud", "--baud", "19200"});
    ASSERT_TRUE(other.Running()) << other.Error();
    Line wrong(other.Link());
    ASSERT_TRUE(wrong.Write(kQuery));
    EXPECT_TRUE(wrong.ReadFor(300ms).empty());

    // The counterpart to the silence above: with the same option and a matching rate the module
    // answers, so it was the rate that kept the other one quiet.
    SimProcess own({"--strict-baud", "--baud", "9600"});
    ASSERT_TRUE(own.Running()) << own.Error();
    Line right(own.Link());
    ASSERT_TRUE(right.Write(kQuery));
    EXPECT_EQ(ToHex(right.Read(9, kBound)), kReply);
}

TEST(SimFaults, BadCrcGarblesOnlyTheChecksum)
{
    SimProcess sim({"--bad-crc"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.Write(kQuery));
    const auto reply = line.Read(9, kBound);
    ASSERT_EQ(reply.size(), 9U);
    // Address, function, count and data must be as usual; only the last two bytes may differ.
    EXPECT_EQ(ToHex(Line::Bytes(reply.begin(), reply.begin() + 7)), "01 03 04 09 C4 17 70");
    EXPECT_FALSE(qz::CrcMatches(reply)) << ToHex(reply);
}

TEST(SimFaults, NoiseSendsBytesAndRepliesStayWhole)
{
    SimProcess sim({"--noise", "--noise-rate", "2000", "--seed", "7"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    // Waiting for some noise first makes sure that it is already flowing when the request goes
    // out.
    EXPECT_GE(line.Read(32, kBound).size(), 32U);
    ASSERT_TRUE(line.Write(kQuery));
    const auto reply = FromHex(kReply);
    // Noise may come before the reply, so the test searches for it in all that was read. It has to
    // be found in one unbroken run: a noise byte inside it would fail the test.
    EXPECT_TRUE(qz::test::Contains(line.ReadUntil(reply, kBound), reply));
}

TEST(SimFaults, NoiseStopsAfterItsAmount)
{
    // The amount is enough to turn the noise on; --noise itself isn't given.
    SimProcess sim({"--noise-bytes", "16", "--noise-rate", "4000"});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    // Takes exactly the 16 noise bytes off the line, or they would be read as the start of the
    // reply below.
    EXPECT_EQ(line.Read(16, kBound).size(), 16U);
    // With the noise spent, the reply is the only thing left on the line.
    ASSERT_TRUE(line.Write(kQuery));
    EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply);
    EXPECT_TRUE(line.ReadFor(100ms).empty());
}

TEST(SimLog, OneLinePerValidRequest)
{
    const std::string log = TempPath("requests.log");
    SimProcess sim({"--log", log});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    Line line(sim.Link());
    ASSERT_TRUE(line.Write(FromHex("01 03 00 00 00 02 C4 0C")));  // bad checksum: not a request
    ASSERT_TRUE(line.Write(FromHex("02 03 00 00 00 02 C4 38")));  // not ours, but valid
    ASSERT_TRUE(line.Write(kQuery));
    // These are the first nine bytes to come back, so neither of the two requests before had an
    // answer.
    EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply);

    const auto lines = WaitForLogLines(log, 2);
    // The frame with the bad checksum was written first, so a line logged for it would come first
    // and fail the comparison below even if the wait ended at two lines.
    ASSERT_EQ(lines.size(), 2U);
    long long previous = -1;
    const char* expected[] = {"02 03 00 00 00 02 C4 38", "01 03 00 00 00 02 C4 0B"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A log line is a time in microseconds, white space, then the request in hex.
        std::istringstream in(lines[i]);
        long long micros = 0;
        in >> micros;
        std::string hex;
        // Without std::ws the text would begin with the separator and not match.
        std::getline(in >> std::ws, hex);
        EXPECT_GT(micros, 0);
        // Equal times are allowed, as two requests can fall within the same microsecond. Starting
        // previous at -1 lets the first line through.
        EXPECT_GE(micros, previous);
        EXPECT_EQ(hex, expected[i]);
        previous = micros;
    }
    std::remove(log.c_str());
}

TEST(SimLink, ToolClosesAndReopens)
{
    SimProcess sim;
    ASSERT_TRUE(sim.Running()) << sim.Error();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The line goes out of scope at the end of each round, so the next round opens the device
        // again after its only client here has left.
        Line line(sim.Link());
        ASSERT_TRUE(line.IsOpen()) << line.Error();
        ASSERT_TRUE(line.Write(kQuery));
        EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply);
    }
    // Signal 0 delivers nothing; it only asks whether the process exists.
    EXPECT_EQ(kill(sim.Pid(), 0), 0) << "the simulator outlives its clients";
}

TEST(SimLink, LinkPointsAtTheDeviceAndGoesOnStop)
{
    const std::string dir = TempPath("link");
    mkdir(dir.c_str(), 0700);
    const std::string link = dir + "/COM3";
    // The link dangles on purpose: the simulator has to replace it, not stop because the name is
    // taken.
    ASSERT_EQ(symlink("/nonexistent-device", link.c_str()), 0) << "a stale link to replace";

    SimProcess sim({}, link);
    ASSERT_TRUE(sim.Running()) << sim.Error();
    char target[256] = {};
    // readlink adds no terminator. The zeroed array and the byte held back keep target a valid
    // string.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.Device(), target);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(sim.Device().rfind("/dev/pts/", 0), 0U) << sim.Device();

    const int status = sim.Stop();
    // Stop returns the raw wait status, whose exit code means something only if the process exited
    // by itself and wasn't ended by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    // lstat looks at the link itself. stat would follow it and also fail for a link left pointing
    // at a device that has gone, hiding the very thing tested.
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed on exit";
    // Does nothing if the simulator has cleaned up, but lets rmdir succeed if it hasn't.
    unlink(link.c_str());
    rmdir(dir.c_str());
}

// A second simulator onto the link of one that still runs is refused, and
// the first goes on serving it; a link whose simulator has gone is stale
// and taken over.
TEST(SimLink, RefusesALiveLinkAndTakesOverAStaleOne)
{
    const std::string dir = TempPath("live");
    mkdir(dir.c_str(), 0700);
    const std::string link = dir + "/COM1";
    // Held by pointer so that it can be destroyed halfway through the test, before the third
    // simulator starts.
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{}, link);
    ASSERT_TRUE(first->Running()) << first->Error();

    // The same link by another spelling of its folder.
    const std::string other = dir + "/../" + dir.substr(dir.rfind('/') + 1) + "/COM1";
    for (const std::string& path : {link, other}) {
        SCOPED_TRACE(path);
        // Run to its end because it is expected to give up by itself, with exit status 1 and a
        // message on standard error.
        const auto second = qz::test::RunSimToEnd({"--link", path});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.out, "") << "no device announced";
        EXPECT_NE(second.err.find("still runs"), std::string::npos) << second.err;
    }
    char target[256] = {};
    // Checked after both attempts: a refused simulator must not have removed or redirected the
    // link on its way out.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(first->Device(), target) << "the link still points at the first simulator";
    {
        Line line(link);
        ASSERT_TRUE(line.Write(kQuery));
        EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply) << "the first still serves it";
    }

    // Killed, the first leaves its link behind.
    kill(first->Pid(), SIGKILL);
    first->Stop();
    first.reset();
    struct stat st {};
    // The link must still be there, or the third simulator would have nothing stale to take over.
    ASSERT_EQ(lstat(link.c_str(), &st), 0) << "a stale link left";
    SimProcess third({}, link);
    ASSERT_TRUE(third.Running()) << third.Error();
    char now[256] = {};
    ASSERT_GT(readlink(link.c_str(), now, sizeof now - 1), 0);
    EXPECT_EQ(third.Device(), now);
    Line line(link);
    ASSERT_TRUE(line.Write(kQuery));
    EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply);
    line.Close();
    third.Stop();
    unlink(link.c_str());
    rmdir(dir.c_str());
}

// --help and the manual page name the same options, so that neither is
// left behind by a new one.
TEST(SimHelp, NamesTheOptionsOfTheManualPage)
{
    // Collects each "--" followed by letters, digits or hyphens: "--noise-rate N" gives
    // "--noise-rate". Two hyphens with no name after them are passed over, and the set folds
    // repeated mentions into one.
    const auto longOptions = [](const std::string& text) {
        std::set<std::string> names;
        for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
            std::size_t end = at + 2;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
                ++end;
            if (end > at + 2)
                names.insert(text.substr(at, end - at));
        }
        return names;
    };
    const auto help = qz::test::RunSimToEnd({"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    std::ifstream in(QZ_SIM_MAN_PAGE);
    ASSERT_TRUE(in) << QZ_SIM_MAN_PAGE;
    // The extra parentheses around the first argument keep this from being parsed as the
    // declaration of a function.
    std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // troff writes a hyphen as \-.
    for (std::size_t at; (at = page.find("\\-")) != std::string::npos;)
        page.replace(at, 2, "-");
    // The help text comes on standard error, not on standard output.
    auto inHelp = longOptions(help.err);
    // Added to both sets, so it makes no difference whether either text lists --help itself.
    inHelp.insert("--help");
    auto inPage = longOptions(page);
    inPage.insert("--help");
    EXPECT_EQ(inHelp, inPage);
    // Two empty sets would compare equal; the minimum catches a scan that found nothing, or too
    // little, in both texts.
    EXPECT_GE(inHelp.size(), 30U) << "every option of the table";
}

TEST(SimLink, RefusesBadOptions)
{
    // One value out of range, one zero, one unknown option and one value that is no number.
    const std::vector<std::vector<std::string>> cases = {
        {"--address", "300"}, {"--split", "0"}, {"--bogus"}, {"--temperature", "warm"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        SimProcess sim(args);
        EXPECT_FALSE(sim.Running());
        // Status 2 marks a bad command line, as distinct from the 1 given for a link that is still
        // in use.
        EXPECT_NE(sim.Error().find("exit status 2"), std::string::npos) << sim.Error();
    }
}

// A real adapter at each rate of the window's list, 14400 included, which
// <termios.h> has no name for.
class SimDevice : public ::testing::TestWithParam<long> {};

TEST_P(SimDevice, ServesAGivenTtyAtItsRate)
{
    // Some rates can't be tested under an emulator; the helper returns the reason, or an empty
    // string if the test can run.
    if (const std::string why = qz::test::WhyRateNotUnderEmulator(GetParam()); !why.empty())
        GTEST_SKIP() << why;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Set before the simulator opens the device, so that the terminal layer neither echoes nor
    // translates bytes. The master and slave ends share these settings.
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    const std::string slavePath = ttyname(slave);
    Line line = Line::Adopt(master);

    // Here the simulator opens a terminal that already exists, and the test holds the other end,
    // where a client's cable would be.
    SimProcess sim({"--device", slavePath, "--baud", std::to_string(GetParam())});
    ASSERT_TRUE(sim.Running()) << sim.Error();
    EXPECT_EQ(sim.Device(), slavePath);
    // The rate belongs to the terminal and not to one descriptor, so the test's own slave
    // descriptor shows what the simulator has set.
    EXPECT_EQ(qz::tty::RateOf(slave), GetParam());
    ASSERT_TRUE(line.Write(kQuery));
    EXPECT_EQ(ToHex(line.Read(9, kBound)), kReply);
    // Stays open to the end because the rate is read through it after the simulator has started.
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Rates, SimDevice, ::testing::Values(4800L, 9600L, 14400L, 19200L));

}  // namespace
