// Section 6: the command-line tool beside libmodbus and mbpoll.
#include "bench/Capture.h"
#include "bench/Peers.h"
#include "bench/Section.h"
#include "bench/Stats.h"
#include "protocol/reply.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimProcess.h"
#include "tools/cli/Output.h"
#include "protocol/replycheck.h"
#include "line/ReadReply.h"
#include "line/TtyLink.h"

#include <QSerialPort>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::bench {

namespace {

using namespace std::chrono_literals;

// Exchanges at the start of each block that are run but not timed, so that a freshly opened line
// or a program just started does not colour the samples.
constexpr int kWarmUp = 5;
constexpr int kBlocks = 4;

// Shared by the termios and the QSerialPort exchange, so both send the same bytes and judge the
// reply against the same expectation.
const CmdFrame kQuery = QueryFrame(1, 3, 0, 2);

// What the tool does with a good reply, so every side ends at a printed line's text.
std::string RowOf(const std::vector<std::uint8_t>& bytes)
{
    // The updates are dereferenced unchecked. Both callers therefore come here only after Judge()
    // has found the reply Good.
    const BoxUpdates out = DecodeQueryReply(bytes, 2, {"0", "0", "0"});
    return cli::Row(cli::Format::Plain, {}, {out[0]->text, out[1]->text});
}

// The tool's exchange over its termios line, timed from the call to the row.
std::optional<double> TermiosQuery(line::TtyLink& line)
{
    // The clock starts before the reply reader is set up and old input is dropped, so both are
    // part of the figure, as they are in QtQuery().
    const auto start = Clock::now();
    ReplyReader reply(ExpectQueryReply(kQuery));
    // Bytes left from an earlier exchange that failed would otherwise be read as the start of this
    // reply.
    line.Discard();
    // The limit is a point in time, 2 s after the start, and not a fresh allowance for each read.
    if (!line.Write(kQuery) || line::ReadReply(line, reply, start + 2s) != line::Wait::Complete ||
        reply.Judge() != Verdict::Good)
        return std::nullopt;
    const std::string row = RowOf(reply.Bytes());
    const auto end = Clock::now();
    return row.empty() ? std::nullopt : std::optional<double>(Micros(end - start));
}

// The same exchange over QSerialPort in its blocking calls.
std::optional<double> QtQuery(QSerialPort& port)
{
    const auto start = Clock::now();
    ReplyReader reply(ExpectQueryReply(kQuery));
    port.clear(QSerialPort::Input);
    port.write(reinterpret_cast<const char*>(kQuery.data()), kQuery.size());
    if (!port.waitForBytesWritten(2000))
        return std::nullopt;
    // The reply may come in pieces, so the loop feeds the reader until it has all it expects. The
    // 2 s bound each single wait here, not the whole exchange.
    while (!reply.Complete()) {
        // waitForReadyRead() waits for new data. Bytes already in the port's buffer have to be
        // taken first, or a reply that arrived whole would be waited for until the time-out.
        if (port.bytesAvailable() == 0 && !port.waitForReadyRead(2000))
            return std::nullopt;
        const QByteArray got = port.read(static_cast<qint64>(reply.Missing()));
        reply.Feed({reinterpret_cast<const std::uint8_t*>(got.constData()), static_cast<std::size_t>(got.size())});
    }
    if (reply.Judge() != Verdict::Good)
        return std::nullopt;
    const std::string row = RowOf(reply.Bytes());
    const auto end = Clock::now();
    return row.empty() ? std::nullopt : std::optional<double>(Micros(end - start));
}

// The distances between neighbouring stamps: 100, 150 and 230 give 50 and 80. Fewer than two
// stamps give an empty list.
std::vector<double> Periods(const std::vector<long long>& t)
{
    std::vector<double> p;
    for (std::size_t i = 1; i < t.size(); ++i)
        p.push_back(static_cast<double>(t[i] - t[i - 1]));
    return p;
}

// A child run to its end: its CPU time, and when its first stdout byte
// came (µs after the spawn), from wait4 and a pipe.
struct ChildRun {
    // True only for a normal exit with status 0. The CPU time is filled in for a child that ended
    // otherwise too, so callers that need a good run have to look at this.
    bool ok = false;
    double cpu = NAN;
    double firstOutput = NAN;
    std::string out;
};

// quiet: stdout to /dev/null, as for mbpoll's polling run (no first output then).
ChildRun RunChild(const std::string& program, std::vector<std::string> args,
                  const std::string& firstMark = "\n", std::chrono::seconds bound = 120s, bool quiet = false)
{
    // The program's path becomes the child's first argument, so callers pass only what follows it.
    args.insert(args.begin(), program);
    const Captured c = RunCapturing(std::move(args), bound, {firstMark, quiet, true, {}});
    ChildRun r;
    if (!c.started)
        return r;
    r.cpu = CpuMicros(c.usage);
    r.firstOutput = c.firstMarkMicros;
    r.out = c.out;
    // The exit status means something only after a normal exit, so WIFEXITED has to be asked
    // first; a child killed by a signal is not ok.
    r.ok = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
    return r;
}

}  // namespace

// Measures in five steps: exchanges in process, the program polling back to back, polling at 50
// ms, the start to a first result, and find over silent ports. Each step starts simulators of its
// own in the scratch folder and leaves only summaries or plain figures behind, from which the text
// and the goals are put together at the end. A step whose simulator does not run leaves its
// samples empty, so its figures are NaN.
Section CliSection(const Options& options)
{
    Section out;
    const bool quick = options.quick;
    std::vector<Goal>& goals = out.goals;
    const int backToBack = quick ? 300 : 2000;
    const int polls = quick ? 100 : 400;
    const int starts = quick ? 5 : 20;
    const std::string cli = QZ_BENCH_CLI_PATH;
    const std::string mbpoll = test::FindInPath("mbpoll");
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char scratch[] = "/tmp/qz-bench-cli-XXXXXX";
    if (!mkdtemp(scratch)) {
        out.markdown += "\n## 6. Command-line tool\n\nNot run: no scratch folder.\n";
        return out;
    }
    const std::string dir = scratch;

    // ------------------------------------------------ in-process round trips
    std::fprintf(stderr, "qz-bench: command-line tool, round trips in process\n");
    std::vector<double> termios, qt, modbus;
    int failures = 0;
    {
        test::SimProcess sim({}, dir + "/COM1");
        // A full run has 2000 / 4 = 500 timed exchanges a block for each of the three masters, a
        // quick one 75, with the warm-up on top. Taking turns spreads a change in the machine's
        // load over all three.
        const int perBlock = std::max(1, backToBack / kBlocks);
        for (int block = 0; sim.Running() && block < kBlocks; ++block) {
            {
                // Each master has a block of its own, so its line is closed before the next one
                // opens the same pty.
                line::TtyLink line;
                if (line.Open(sim.Link(), 9600)) {
                    for (int i = 0; i < perBlock + kWarmUp; ++i) {
                        const auto us = TermiosQuery(line);
                        // A failed exchange is counted even during the warm-up, but it gives no
                        // sample; the report states the number below the table.
                        if (!us)
                            ++failures;
                        else if (i >= kWarmUp)
                            termios.push_back(*us);
                    }
                }
            }
            {
                QSerialPort port(QString::fromStdString(sim.Link()));
                port.setBaudRate(9600);
                if (port.open(QIODevice::ReadWrite)) {
                    for (int i = 0; i < perBlock + kWarmUp; ++i) {
                        const auto us = QtQuery(port);
                        if (!us)
                            ++failures;
                        else if (i >= kWarmUp)
                            qt.push_back(*us);
                    }
                }
            }
            {
                ModbusMaster master(sim.Link(), 9600);
                for (int i = 0; master.ok() && i < perBlock + kWarmUp; ++i) {
                    const auto us = master.QueryMicros();
                    if (!us)
                        ++failures;
                    else if (i >= kWarmUp)
                        modbus.push_back(*us);
                }
            }
        }
    }
    const Summary t = Summarise(termios), q = Summarise(qt), m = Summarise(modbus);

    // ------------------------------------------------ the program, back to back
    std::fprintf(stderr, "qz-bench: command-line tool, poll --interval 0\n");
    std::vector<double> ourPeriods, peerPeriods;
    {
        // The program and a libmodbus loop take turns on one simulator and
        // pty, in blocks; each block's periods come from its part of the log.
        const std::string log = dir + "/backtoback.log";
        test::SimProcess sim({"--log", log}, dir + "/COM2");
        const int perBlock = std::max(1, backToBack / kBlocks);
        // Reads the periods of one block from the shared log. With 0 lines before and 505 after,
        // the first 5 are skipped and 500 stamps give 499 periods. As the slice starts inside the
        // block, no period spans the change from one master to the other. The min() keeps the
        // start within the log when a run wrote fewer lines than the warm-up.
        const auto periodsSince = [&](std::size_t before) {
            const auto times = LogTimes(log);
            const std::size_t from = std::min(times.size(), before + kWarmUp);
            return Periods({times.begin() + static_cast<std::ptrdiff_t>(from), times.end()});
        };
        for (int block = 0; sim.Running() && block < kBlocks; ++block) {
            std::size_t before = LogTimes(log).size();
            // No silence, as libmodbus keeps none: the instant pty has no wire (section 9 has the paced line).
            RunChild(cli, {"poll", "--interval", "0", "--frame-gap", "0", "--count", std::to_string(perBlock + kWarmUp),
                           "--port", sim.Link()});
            for (double p : periodsSince(before))
                ourPeriods.push_back(p);
            // The count is taken anew, so that the libmodbus periods start after the lines the
            // program has just caused.
            before = LogTimes(log).size();
            {
                ModbusMaster master(sim.Link(), 9600);
                for (int i = 0; master.ok() && i < perBlock + kWarmUp; ++i)
                    master.QueryMicros();
            }
            for (double p : periodsSince(before))
                peerPeriods.push_back(p);
        }
        // rmdir() at the end removes only an empty folder, so every log has to be deleted once it
        // has been read.
        std::remove(log.c_str());
    }
    const Summary op = Summarise(ourPeriods), pp = Summarise(peerPeriods);

    // ------------------------------------------------ polling at 50 ms: CPU and drift
    // CPU per poll as the difference of a short and a long run of the same
    // program, so that start-up and exit drop out; the long run gives the drift.
    std::fprintf(stderr, "qz-bench: command-line tool, poll --interval 50\n");
    struct PollRun {
        double cpu = NAN;
        std::vector<long long> seen;  // request times at the simulator
    };
    // Cuts off the lines that were in the log before the run, since the one-shot, the short and
    // the long run share one simulator and one log. The min() guards against a log shorter than
    // expected.
    const auto newTimes = [](const std::string& log, std::size_t before) {
        auto seen = LogTimes(log);
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(std::min(before, seen.size())));
        return seen;
    };
    // Polls count times and returns the CPU time with the requests this run added to the log. The
    // output is discarded, as it is for mbpoll, so both write to the same kind of stdout. After a
    // failed run the CPU stays NaN, and so does the figure per poll made from it.
    const auto ourRun = [&](const std::string& link, const std::string& log, int count) {
        PollRun r;
        const std::size_t before = LogTimes(log).size();
        const ChildRun run = RunChild(cli, {"poll", "--interval", "50", "--count", std::to_string(count), "--port", link},
                                      "\n", 300s, true);
        if (run.ok)
            r.cpu = run.cpu;
        r.seen = newTimes(log, before);
        return r;
    };
    // The counterpart of ourRun for a program that takes no count here. For 101 polls it is given
    // 50 × 100 + 25 = 5025 ms: the last poll is due at about 5000 ms, and the stop falls half-way
    // to the next. The CPU time is kept only if Stop() reports success.
    const auto peerRun = [&](const std::string& link, const std::string& log, int count) {
        PollRun r;
        const std::size_t before = LogTimes(log).size();
        auto args = kMbpollCommon;
        args.insert(args.end(), {"-l", "50", link});
        args.insert(args.begin(), mbpoll);
        test::ChildProcess polling(args, {.out = test::ChildOptions::Stream::Discard,
                                          .err = test::ChildOptions::Stream::Discard, .env = {}});
        // mbpoll polls until it is stopped: it is given the time of `count` polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * (count - 1) + 25));
        rusage usage{};
        if (polling.Stop(SIGINT, 5s, &usage))
            r.cpu = CpuMicros(usage);
        r.seen = newTimes(log, before);
        return r;
    };
    // Divides by the polls the simulator saw, not by those asked for. With 26 polls costing 4,000
    // µs and 101 costing 11,500 µs, the 75 polls between them cost 7,500 µs, or 100 µs each. If
    // the long run saw no more polls than the short one, the result is NaN.
    const auto perPoll = [](const PollRun& shorter, const PollRun& longer) {
        const double polls = static_cast<double>(longer.seen.size()) - static_cast<double>(shorter.seen.size());
        return polls > 0 ? (longer.cpu - shorter.cpu) / polls : double(NAN);
    };
    // The mean period from the two ends against 50 ms: 101 stamps over 5,005,000 µs have a mean of
    // 50,050, a drift of +0.1 %.
    const auto drift = [](const std::vector<long long>& seen) -> double {
        if (seen.size() < 2)
            return NAN;
        const double mean = static_cast<double>(seen.back() - seen.front()) / static_cast<double>(seen.size() - 1);
        return (mean - 50'000.0) / 50'000.0 * 100.0;
    };
    double ourCpuPerPoll = NAN, peerCpuPerPoll = NAN, ourDrift = NAN, peerDrift = NAN, ourOnce = NAN,
           peerOnce = NAN, ourP99 = NAN;
    std::size_t ourPolls = 0, peerPolls = 0;
    // One more than a round number, because N polls have N - 1 periods: 26 and 101 polls in a
    // quick run, 101 and 401 in a full one.
    const int shortPolls = polls / 4 + 1, longPolls = polls + 1;
    {
        // Both masters poll at the same time, each on a simulator of its own,
        // so that the machine's load (it is shared) weighs on both alike.
        const std::string ourLog = dir + "/ours50.log", peerLog = dir + "/peer50.log";
        test::SimProcess sim({"--log", ourLog}, dir + "/COM4");
        test::SimProcess peerSim({"--log", peerLog}, dir + "/COM5");
        const bool withPeer = !mbpoll.empty() && peerSim.Running();
        if (sim.Running()) {
            // The one-shot runs come before the second thread starts, one after the other, so
            // neither competes with the polling.
            ourOnce = RunChild(cli, {"read", "--port", sim.Link()}, "\n", 120s, true).cpu;
            if (withPeer) {
                auto once = kMbpollCommon;
                once.insert(once.end(), {"-1", peerSim.Link()});
                peerOnce = RunChild(mbpoll, once, "\n", 120s, true).cpu;
            }
            PollRun peerShort, peerLong;
            // Runs the short and the long mbpoll run beside ours. The thread alone writes
            // peerShort and peerLong, and they are read only after join(), so they need no lock.
            std::thread peer([&] {
                if (!withPeer)
                    return;
                peerShort = peerRun(peerSim.Link(), peerLog, shortPolls);
                peerLong = peerRun(peerSim.Link(), peerLog, longPolls);
            });
            const PollRun shorter = ourRun(sim.Link(), ourLog, shortPolls);
            const PollRun longer = ourRun(sim.Link(), ourLog, longPolls);
            peer.join();
            ourPolls = longer.seen.size();
            ourCpuPerPoll = perPoll(shorter, longer);
            ourDrift = drift(longer.seen);
            std::vector<double> errors;
            for (double period : Periods(longer.seen))
                errors.push_back(std::fabs(period - 50'000.0));
            ourP99 = Summarise(errors).p99;
            if (withPeer) {
                peerPolls = peerLong.seen.size();
                peerCpuPerPoll = perPoll(peerShort, peerLong);
                peerDrift = drift(peerLong.seen);
            }
        }
        std::remove(ourLog.c_str());
        std::remove(peerLog.c_str());
    }

    // ------------------------------------------------ start to first result
    std::fprintf(stderr, "qz-bench: command-line tool, start to first result\n");
    std::vector<double> ourStarts, peerStarts;
    {
        test::SimProcess sim({}, dir + "/COM6");
        for (int i = 0; sim.Running() && i < starts; ++i) {
            const ChildRun ours = RunChild(cli, {"read", "--port", sim.Link()});
            // A NaN must not get into the samples: it has no place in an order, and Summarise()
            // sorts them.
            if (ours.ok && !std::isnan(ours.firstOutput))
                ourStarts.push_back(ours.firstOutput);
            if (!mbpoll.empty()) {
                auto args = kMbpollCommon;
                args.insert(args.end(), {"-1", sim.Link()});
                // The mark is the label of mbpoll's second register, so the time runs until the
                // whole result is out and not just its first lines of text. Ours is marked by the
                // end of its first line.
                const ChildRun peer = RunChild(mbpoll, args, "[2]:");
                if (!std::isnan(peer.firstOutput))
                    peerStarts.push_back(peer.firstOutput);
            }
        }
    }
    // ------------------------------------------------ find over 16 silent ports
    std::fprintf(stderr, "qz-bench: command-line tool, find over 16 ports\n");
    std::vector<double> finds;
    std::size_t silentPorts = 0;
    {
        const std::string config = dir + "/find";
        mkdir(config.c_str(), 0700);
        mkdir((config + "/ports").c_str(), 0700);
        std::vector<std::unique_ptr<test::SimProcess>> sims;
        // The links are named COM1 to COM16 under the config folder's ports, which is the folder
        // that find is pointed at below.
        for (int n = 1; n <= 16; ++n) {
            sims.push_back(std::make_unique<test::SimProcess>(
                std::vector<std::string>{"--silent"}, config + "/ports/COM" + std::to_string(n)));
            silentPorts += sims.back()->Running() ? 1 : 0;
        }
        // Timed only with all 16 simulators up, as fewer ports would give a figure that looks too
        // good. Otherwise finds stays empty and the goal counts as missed.
        for (int i = 0; silentPorts == 16 && i < (quick ? 2 : 5); ++i) {
            const auto start = Clock::now();
            RunChild(cli, {"find", "--config-dir", config}, "\n", 30s);
            finds.push_back(Micros(Clock::now() - start));
        }
        // The simulators are ended before their folders go, since rmdir() refuses a folder that
        // still holds an entry.
        sims.clear();
        rmdir((config + "/ports").c_str());
        rmdir(config.c_str());
    }
    rmdir(scratch);
    // With so few samples the nearest rank of 99 % is the last one: for n = 20 it is ceil(19.8) =
    // 20. That is why the tables call this p99 the maximum.
    const Summary os = Summarise(ourStarts), ps = Summarise(peerStarts), fs = Summarise(finds);

    // ------------------------------------------------ report
    std::string s = "\n## 6. Command-line tool\n\n";
    s += "`qz7731r-cli` against the same simulator (9600, pty, no pacing). In process: the tool's exchange "
         "(discard, write, read into the reply checks, verdict, the window's decoding and the output row) "
         "over its termios line and over QSerialPort's blocking calls, beside libmodbus "
         "`modbus_read_registers` plus formatting, taking turns in " + std::to_string(kBlocks) +
         " blocks, timed from the call (µs).\n\n";
    s += "| Line | n | p50 | p99 | p50 / libmodbus |\n|---|---|---|---|---|\n";
    s += "| termios (`TtyLink`, what the tool uses) | " + std::to_string(t.n) + " | " + Us(t.median) + " | " +
         Us(t.p99) + " | " + Ratio(t.median, m.median) + " |\n";
    s += "| QSerialPort, blocking | " + std::to_string(q.n) + " | " + Us(q.median) + " | " + Us(q.p99) + " | " +
         Ratio(q.median, m.median) + " |\n";
    s += "| libmodbus | " + std::to_string(m.n) + " | " + Us(m.median) + " | " + Us(m.p99) + " | 1.000× |\n";
    if (failures)
        s += "\nFailed exchanges: " + std::to_string(failures) + " (not counted).\n";
    // The count shown is worked out as perBlock was, 505 in a full run and 80 in a quick one, and
    // has to change along with it.
    s += "\nThe program: `qz7731r-cli poll --interval 0 --frame-gap 0 --count " +
         std::to_string(backToBack / kBlocks + kWarmUp) +
         "` (a process of its own, printing every line to a pipe; no silence before each request, as libmodbus keeps "
         "none: this compares the programs' own cost per cycle on a line with no wire, and section 9 measures the "
         "silence on a paced line) and a libmodbus loop of as many "
         "`modbus_read_registers`, taking turns in " + std::to_string(kBlocks) + " blocks on one simulator and pty; "
         "each period between two requests as the simulator saw them (`--log`), the first " +
         std::to_string(kWarmUp) + " of a block left out (µs).\n\n";
    s += "| Master | periods | p50 | p99 |\n|---|---|---|---|\n";
    s += "| `qz7731r-cli poll --interval 0 --frame-gap 0` | " + std::to_string(op.n) + " | " + Us(op.median) + " | " +
         Us(op.p99) + " |\n";
    s += "| libmodbus loop | " + std::to_string(pp.n) + " | " + Us(pp.median) + " | " + Us(pp.p99) + " |\n";
    s += "\nPolling at 50 ms: `qz7731r-cli poll --interval 50 --count N` and `mbpoll -l 50` for as long, "
         "at the same time, each on a simulator of its own, N = " + std::to_string(shortPolls) + " and " + std::to_string(longPolls) +
         ". CPU: user + system of the process (wait4), stdout to /dev/null; per poll: the long run's CPU less the "
         "short run's, over the polls between them, so start-up and exit drop out (a one-shot run, "
         "`qz7731r-cli read` and `mbpoll -1`, is shown for what they cost). Drift (long run): "
         "mean period between requests seen by the simulator against 50 ms.\n\n";
    s += "| Master | polls seen | CPU per poll (µs) | one-shot CPU (µs) | mean drift | p99 \\|error\\| (ms) |\n"
         "|---|---|---|---|---|---|\n";
    s += "| qz7731r-cli | " + std::to_string(ourPolls) + " | " + Us(ourCpuPerPoll) + " | " + Us(ourOnce) + " | " +
         Printf("%+.3f %%", ourDrift) + " | " + Printf("%.3f", ourP99 / 1000.0) + " |\n";
    s += "| mbpoll | " + std::to_string(peerPolls) + " | " + Us(peerCpuPerPoll) + " | " + Us(peerOnce) + " | " +
         Printf("%+.3f %%", peerDrift) + " | - |\n";
    s += "\nStart to first result: from `posix_spawn` to the first result on the pipe (ours: the line of "
         "`read`; mbpoll `-1`: its line of the second register), n " + std::to_string(os.n) + " each (ms).\n\n";
    s += "| Program | p50 | p99 (max) |\n|---|---|---|\n";
    s += "| `qz7731r-cli read` | " + Printf("%.3f", os.median / 1000) + " | " + Printf("%.3f", os.p99 / 1000) + " |\n";
    s += "| `mbpoll -1` | " + Printf("%.3f", ps.median / 1000) + " | " + Printf("%.3f", ps.p99 / 1000) + " |\n";
    s += "\n`qz7731r-cli find` over 16 ports (`ports/COM1` to `COM16`, each a silent simulator), 4 rates each, "
         "default wait of 500 ms per rate, nothing answering: from the spawn to the end of the process, n " +
         std::to_string(fs.n) + ": p50 " + Printf("%.3f", fs.median / 1e6) + " s, max " +
         Printf("%.3f", fs.p99 / 1e6) + " s.\n";
    out.markdown += s;

    // The ratio is text for the table; the verdict comes from the comparison itself. When either
    // median is NaN the comparison is false and the goal is missed, not met by default.
    goals.push_back({"CLI poll back to back without the silence: period p50 ≤ 1.05× libmodbus",
                     Ratio(op.median, pp.median),
                     op.median <= 1.05 * pp.median,
                     "A cycle of the program is three system calls (write, ppoll, read), as few as the "
                     "exchange in process above; beside it the program time-stamps, decodes through the "
                     "window's reply handling and formats its line, and stdout goes to a pipe that the "
                     "benchmark reads, while the libmodbus loop prints nothing. On this shared machine the "
                     "ratio moves by some 15 % from run to run."});
    goals.push_back({"CLI exchange in process: p50 ≤ 1.05× libmodbus", Ratio(t.median, m.median),
                     t.median <= 1.05 * m.median, ""});
    goals.push_back({"CLI CPU per poll at 50 ms ≤ 1.0× mbpoll", Ratio(ourCpuPerPoll, peerCpuPerPoll),
                     ourCpuPerPoll <= peerCpuPerPoll,
                     "Both spend most of a poll in the kernel (two wake-ups, the pty's work). Ours makes five "
                     "system calls a poll to mbpoll's eight, but writes each line as it is read (mbpoll's "
                     "stdout is block-buffered when it is not a terminal) and decodes it through the window's "
                     "reply handling, which after 50 ms asleep runs from cold caches; the ratio moves by "
                     "some 15 % from run to run on this shared machine."});
    goals.push_back({"CLI poll drift ≤ 0.1 % at 50 ms", Printf("%+.3f %%", ourDrift), std::fabs(ourDrift) <= 0.1, ""});
    // Four rates of 500 ms are 2 s a port, so 16 ports one after the other would take 32 s; less
    // than 3 s can only be met by waiting on the ports at the same time. The slowest run decides,
    // and the test of n demands at least one.
    goals.push_back({"CLI find, 16 ports × 4 rates, nothing answering: < 3 s", Printf("%.3f s", fs.p99 / 1e6),
                     fs.n > 0 && fs.p99 < 3e6, ""});
    return out;
}

}  // namespace qz::bench
