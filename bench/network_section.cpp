// Section 8: network lines. Modbus TCP beside libmodbus's own TCP client on
// the same server, and RTU over TCP behind ser2net beside the same exchange
// on the pty, both against the simulator paced as a 9600-baud line.
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "line/NetLink.h"
#include "line/ReadReply.h"
#include "line/TtyLink.h"
#include "protocol/reply.h"
#include "protocol/replycheck.h"
#include "tests/support/NetServers.h"
#include "tests/support/SimProcess.h"

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

// Every link under test sends this same frame, and OurQuery builds its check of the reply from it
// too, so changing it also means changing the decoding there.
const CmdFrame kQuery = QueryFrame(1, 3, 0, 2);
constexpr int kBlocks = 4;
constexpr int kWarmUp = 3;

// This thread's user and system CPU time, in microseconds.
double ThreadCpuMicros()
{
    // RUSAGE_THREAD, which is particular to Linux, leaves out other threads and the simulator and
    // ser2net processes. Seconds and microseconds are summed apart: 1 s 200,000 µs of user and 0 s
    // 300,000 µs of system time give 1,500,000.
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The tool's exchange over a link, timed from the call to the two texts.
std::optional<double> OurQuery(line::Link& link)
{
    // The clock starts before Discard, so clearing old input, writing, reading, checking and
    // decoding all count. The 2 s deadline also runs from here and not from the write. Discard
    // comes first so that a late reply to an earlier failed exchange is not taken for this one;
    // the || chain stops at the first step that fails.
    const auto start = Clock::now();
    ReplyStream reply(kQuery, ExpectQueryReply(kQuery), EchoMode::Auto);
    if (!link.Discard() || !link.Write(kQuery) ||
        line::ReadReply(link, reply, start + 2s) != line::Wait::Complete || reply.Reply().Judge() != Verdict::Good)
        return std::nullopt;
    const BoxUpdates boxes = DecodeQueryReply(reply.Reply().Bytes(), 2, {"0", "0", "0"});
    const auto end = Clock::now();
    if (!boxes[0] || !boxes[0]->text || !boxes[1] || !boxes[1]->text)
        return std::nullopt;
    return Micros(end - start);
}

// One side's results, added up over all its blocks. The CPU time includes failed exchanges while
// the division is by the good ones, so failures raise the CPU per poll; with no samples it is NAN
// instead of a division by zero.
struct Side {
    std::vector<double> us;
    double cpu = 0;  // µs of this thread's CPU, over all samples
    int failures = 0;
    double CpuPerPoll() const { return us.empty() ? NAN : cpu / static_cast<double>(us.size()); }
};

// n exchanges after a warm-up, into the side's samples and CPU time.
void Run(Side& side, int n, const std::function<std::optional<double>()>& query)
{
    // Each block opens a new connection, so the warm-up is repeated in every call. Its times and
    // failures are dropped, and the CPU reading is taken only after it.
    for (int i = 0; i < kWarmUp; ++i)
        query();
    const double before = ThreadCpuMicros();
    for (int i = 0; i < n; ++i) {
        if (const auto us = query())
            side.us.push_back(*us);
        else
            ++side.failures;
    }
    side.cpu += ThreadCpuMicros() - before;
}

// The six cells must stay in the order of kTableHead. n counts good exchanges only, with failures
// in a column of their own, so a block that could not connect shows as a smaller n.
std::string Row(const char* name, const Side& side)
{
    const Summary t = Summarise(side.us);
    return Printf("| %s | %zu | %s | %s | %s | %d |\n", name, t.n, Us(t.median).c_str(), Us(t.p99).c_str(),
                  Us(side.CpuPerPoll()).c_str(), side.failures);
}

const char* kTableHead = "| Master | n | p50 (µs) | p99 (µs) | CPU per poll (µs) | failures |\n|---|---|---|---|---|---|\n";

line::LineAddress NetAddress(line::LineAddress::Kind kind, int port)
{
    line::LineAddress a;
    a.kind = kind;
    a.host = "127.0.0.1";
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

int PortOf(const std::string& hostPort) { return std::stoi(hostPort.substr(hostPort.rfind(':') + 1)); }

}  // namespace

Section NetworkSection(const Options& options)
{
    Section s;
    const int perBlock = options.quick ? 25 : 100;
    s.Say("\n## Network lines\n\nRound trips in process, from the call to the two value texts, against "
          "`qz7731r-sim --pace` (a 9600-baud line's timing, 8N1), in %d alternating blocks of %d per side after "
          "%d warm-up exchanges; CPU per poll is this thread's user + system time over the block "
          "(getrusage RUSAGE_THREAD) divided by its exchanges.\n",
          kBlocks, perBlock, kWarmUp);

    // ------------------------------------------------ Modbus TCP beside libmodbus
    Progress("network lines: Modbus TCP beside libmodbus");
    Side ours, theirs;
    std::string mbapNote;
    {
        // Port 0 lets the kernel choose, so the real port has to be taken from Device() once the
        // simulator is running.
        test::SimProcess sim({"--listen", "127.0.0.1:0", "--framing", "mbap", "--pace"});
        if (!sim.Running()) {
            mbapNote = "the simulator did not listen: " + sim.Error();
        } else {
            const int port = PortOf(sim.Device());
            // Alternating short blocks spread a drift in the machine's load over both sides, which
            // one long run each would not. Four blocks of 100 give up to 400 samples a side, or
            // 100 in a quick run.
            for (int block = 0; block < kBlocks; ++block) {
                {
                    // The inner braces end this connection before libmodbus opens its own, so the
                    // two clients are not connected at the same time.
                    line::MbapLink link(NetAddress(line::LineAddress::Kind::ModbusTcp, port), {});
                    if (link.Connect())
                        Run(ours, perBlock, [&] { return OurQuery(link); });
                }
                {
                    ModbusMaster peer(ModbusMaster::Tcp{"127.0.0.1", port});
                    if (peer.ok())
                        Run(theirs, perBlock, [&] { return peer.QueryMicros(); });
                }
            }
        }
    }
    s.Say("\n### Modbus TCP, beside libmodbus's `modbus_new_tcp` on the same server\n\n"
          "The simulator with `--listen --framing mbap --pace`; one connection per block and side.\n\n%s",
          kTableHead);
    // The rows are finished text and are appended directly; passed to Say as its format, a percent
    // sign in them would be read as a conversion.
    s.markdown += Row("qz7731r-cli (`MbapLink`)", ours) + Row("libmodbus `modbus_read_registers`", theirs);
    if (!mbapNote.empty())
        s.Say("\n%s\n", mbapNote.c_str());
    const double ourP50 = Summarise(ours.us).median, theirP50 = Summarise(theirs.us).median;
    s.goals.push_back({"Modbus TCP p50 ≤ 1.05× libmodbus's TCP client, paced server", Ratio(ourP50, theirP50),
                       ourP50 <= 1.05 * theirP50, ""});

    // ------------------------------------------------ RTU over TCP behind ser2net beside the pty
    Progress("network lines: RTU over TCP behind ser2net beside the pty");
    Side pty, net, netNoDelay;
    std::string rtuNote;
    {
        test::SimProcess sim({"--pace", "--strict-gap", "--baud", "9600"});
        if (!sim.Running()) {
            rtuNote = "the simulator did not start: " + sim.Error();
        } else {
            test::Ser2netProcess server(sim.Device());
            // Both ser2net processes stand in front of the same pty for the whole comparison and
            // differ only in this option, so the gap between their rows shows what chardelay
            // costs.
            test::Ser2netProcess prompt(sim.Device(), test::Ser2netOptions{.more = {"chardelay: false"}});
            if (!server.Running() || !prompt.Running()) {
                rtuNote = "ser2net did not start: " + server.Error() + prompt.Error();
            } else {
                // One opener of the pty at a time: each block closes its line.
                for (int block = 0; block < kBlocks; ++block) {
                    {
                        line::TtyLink tty;
                        if (tty.Open(sim.Device(), 9600))
                            Run(pty, perBlock, [&] { return OurQuery(tty); });
                    }
                    {
                        line::RtuTcpLink link(NetAddress(line::LineAddress::Kind::RtuOverTcp, server.Port()), {});
                        if (link.Connect())
                            Run(net, perBlock, [&] { return OurQuery(link); });
                    }
                    {
                        line::RtuTcpLink link(NetAddress(line::LineAddress::Kind::RtuOverTcp, prompt.Port()), {});
                        if (link.Connect())
                            Run(netNoDelay, perBlock, [&] { return OurQuery(link); });
                    }
                }
            }
        }
    }
    s.Say("\n### RTU over TCP at 9600 behind ser2net, beside the same exchange on the pty\n\n"
          "The simulator on its pty with `--pace --strict-gap --baud 9600`; each round trip, one right after the "
          "other, includes the 4.01 ms silence before its request; ser2net 4 (`serialdev,PTY,9600n81,local`) in front "
          "of it, once with its defaults and once with `chardelay: false` (ser2net otherwise holds serial bytes "
          "back until the line has been quiet for a few character times, to send them in one segment).\n\n%s",
          kTableHead);
    s.markdown += Row("qz7731r-cli on the pty (`TtyLink`)", pty) + Row("qz7731r-cli behind ser2net, its defaults", net) +
                  Row("qz7731r-cli behind ser2net, `chardelay: false`", netNoDelay);
    if (!rtuNote.empty())
        s.Say("\n%s\n", rtuNote.c_str());
    // Both ser2net variants are judged by medians against the same pty run, so a few slow
    // exchanges hardly move the ratios: with a pty median of 26 ms, up to 27.3 ms passes.
    const double ptyP50 = Summarise(pty.us).median, netP50 = Summarise(net.us).median,
                 promptP50 = Summarise(netNoDelay.us).median;
    s.goals.push_back({"RTU over TCP behind ser2net (defaults) p50 within 1.05× the pty, 9600 paced",
                       Ratio(netP50, ptyP50), netP50 <= 1.05 * ptyP50,
                       "ser2net's chardelay waits for a quiet line before it sends the serial bytes on"});
    s.goals.push_back({"RTU over TCP behind ser2net (`chardelay: false`) p50 within 1.05× the pty, 9600 paced",
                       Ratio(promptP50, ptyP50), promptP50 <= 1.05 * ptyP50, ""});
    return s;
}

}  // namespace qz::bench
