#include "tools/cli/Commands.h"

#include "line/Poll.h"
#include "line/ReadReply.h"
#include "line/TtyLink.h"
#include "protocol/commands.h"
#include "protocol/foreign.h"
#include "protocol/numbers.h"
#include "protocol/reply.h"
#include "protocol/replycheck.h"
#include "protocol/texts.h"
#include "serial/PortList.h"
#include "tools/cli/Checks.h"
#include "tools/cli/Exit.h"
#include "tools/cli/Help.h"
#include "tools/cli/Output.h"
#include "tools/cli/Port.h"
#include "tools/cli/Ports.h"
#include "tools/cli/Session.h"
#include "tools/cli/Station.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace qz::cli {

namespace {

using Clock = line::Clock;
using namespace std::chrono_literals;

constexpr long kFindTimeoutMs = 500;  // per rate; the four rates of a port in 2 s

// ---------------------------------------------------------------- queries

struct Query {
    CmdFrame frame{};
    std::string start, tCorrection, hCorrection;
};

// The query the options describe, after the window's checks; a refusal
// ends the command with its text.
std::string PrepareQuery(const Options& o, Query& q)
{
    const std::string length = o.length ? *o.length : (o.command == "read" && o.count ? *o.count : "2");
    const QueryTexts texts{o.address, o.function, length, o.start};
    if (const char* refusal = CheckQuery(texts))
        return refusal;
    // The window sends 0 for an address that fits no byte: the broadcast
    // address, to which every module on a bus would listen.
    if (const double address = WholePart(*ParseNumber(o.address)); address < 1 || address > 255)
        return "--address 的值有误：设备地址应为 1 到 255：" + o.address;
    // A query for no register would print nothing: refused with the words
    // of the range the check names.
    if (WholePart(*ParseNumber(length)) < 1)
        return texts::kLengthAbove2;
    // The frame holds each in one byte: one that fits none would go out as 0.
    if (const auto function = ToByte(*ParseNumber(o.function)); !function || *function == 0)
        return "--function 的值有误：功能码应为 1 到 255：" + o.function;
    if (!ToByte(WholePart(*ParseNumber(o.start))))
        return "--start 的值有误：起始地址应为 0 到 255：" + o.start;
    if (!IsNumber(o.tCorrection))
        return "--t-correction 的值不是数字：" + o.tCorrection;
    if (!IsNumber(o.hCorrection))
        return "--h-correction 的值不是数字：" + o.hCorrection;
    q.frame = QueryFrameFor(texts);
    q.start = o.start;
    q.tCorrection = o.tCorrection;
    q.hCorrection = o.hCorrection;
    return {};
}

// The window's reading of a good reply: the texts of the two value boxes.
Values Decode(const Query& q, const ReplyReader& reply)
{
    const BoxUpdates boxes = DecodeQueryReply(reply.Bytes(), q.frame[5], {q.start, q.tCorrection, q.hCorrection});
    Values values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (boxes[i] && boxes[i]->text)
            values[i] = *boxes[i]->text;
    }
    return values;
}

int RunRead(const Options& o)
{
    Query q;
    if (const std::string refusal = PrepareQuery(o, q); !refusal.empty())
        return Usage(refusal);
    Session s;
    if (const int code = OpenSession(o, s))
        return code;
    const Result r = Exchange(s, q.frame, ExpectQueryReply(q.frame));
    if (r.outcome != Outcome::Good)
        return Report(s, r);
    Out(Header(o.format, false) + Row(o.format, {}, Decode(q, r.reply)));
    return kExitDone;
}

timespec RealTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

int RunPoll(const Options& o)
{
    Query q;
    if (const std::string refusal = PrepareQuery(o, q); !refusal.empty())
        return Usage(refusal);
    if (!o.interval)
        return Usage("poll 需要 --interval 毫秒数");
    const auto interval = WholeNumber(*o.interval, 0, 3'600'000);
    if (!interval)
        return Usage("--interval 的值有误：应为 0 到 3600000 之间的整数（毫秒）");
    std::optional<long> count;
    if (o.count) {
        count = WholeNumber(*o.count, 1, 2'000'000'000);
        if (!count)
            return Usage("--count 的值有误：应为正整数（读取次数）");
    }
    Session s;
    if (const int code = OpenSession(o, s))
        return code;
    s.goOn = true;

    const Expectation expected = ExpectQueryReply(q.frame);
    const auto period = std::chrono::milliseconds(*interval);
    long readings = 0, good = 0, silent = 0, bad = 0;
    int lastFailure = kExitDone;
    Out(Header(o.format, true));
    // Each cycle starts on the grid start + k × interval, however long its
    // exchange took; a cycle that overran starts the next one interval on.
    auto next = Clock::now();
    while (!g_stop && (!count || readings < *count)) {
        const std::string time = IsoTime(RealTime());
        const Result r = Exchange(s, q.frame, expected);
        if (r.outcome == Outcome::Interrupted)
            break;
        ++readings;
        lastFailure = r.outcome == Outcome::Good ? lastFailure : Report(s, r);
        if (r.outcome == Outcome::Good) {
            ++good;
            // Back to back, lines leave in stdio's blocks unless stdout is a
            // terminal; with an interval, each line leaves when it is read.
            Out(Row(o.format, time, Decode(q, r.reply)), period.count() > 0);
        } else if (r.outcome == Outcome::NoReply) {
            ++silent;
        } else if (r.outcome == Outcome::BadReply) {
            ++bad;
        } else {
            break;  // the line is gone
        }
        if (count && readings >= *count)
            break;
        if (period.count() == 0)
            continue;  // back to back
        next += period;
        const auto now = Clock::now();
        if (next < now)
            next = now + period;
        // The wait watches the line: what comes meanwhile is dropped there,
        // so the next command finds the line clean without asking it.
        auto idle = IdleWatching(s, next);
        if (idle == line::Wait::LineLost && s.link->Reopens()) {
            SayLoss(s);  // connected again for the next reading
            idle = line::Pause(next, &g_stop);
        }
        if (idle == line::Wait::LineLost) {
            lastFailure = Report(s, Result(expected, Outcome::LineLost));
            break;
        }
        if (idle != line::Wait::Complete)
            break;
    }
    std::fflush(stdout);
    Say(std::string(g_stop ? "已停止" : "完成") + "：读取 " + std::to_string(readings) + " 次，成功 " +
        std::to_string(good) + " 次，无应答 " + std::to_string(silent) + " 次，应答错误 " +
        std::to_string(bad) + " 次");
    return lastFailure;
}

// ------------------------------------------------- address and calibration

// Sends a kind-5 command and prints the address its reply tells.
int RunAddressCommand(const Options& o, const CmdFrame& frame, const Expectation& expected)
{
    Session s;
    if (const int code = OpenSession(o, s))
        return code;
    const Result r = Exchange(s, frame, expected);
    if (r.outcome != Outcome::Good)
        return Report(s, r);
    ExchangeState state;
    state.ReplyKind = kAddressReply;
    const ReplyOutcome outcome = HandleReply(state, kReceiveEvent, r.reply.Bytes(), {});
    Out(outcome.learnedAddress.value_or("") + "\n");
    return kExitDone;
}

int RunReadAddress(const Options& o)
{
    return RunAddressCommand(o, ReadAddressFrame(), ExpectReadAddressReply());
}

int RunSetAddress(const Options& o)
{
    const auto frame = ChangeAddressCommand({o.operands[0], o.operands[1]});
    if (!frame)
        return Usage(frame.refusal);
    return RunAddressCommand(o, *frame.value, ExpectChangeAddressReply(*frame.value));
}

// The 16-bit word of a calibration as the module takes it: signed hundredths.
int SignedWord(std::uint8_t high, std::uint8_t low)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

// 0 when a single clean read-address reply came; else the exit code, said.
int OnlyOneModuleAnswersFA(Session& s)
{
    const Result r = Exchange(s, ReadAddressFrame(), ExpectReadAddressReply());
    if (r.outcome == Outcome::Good && r.junk.empty())
        return kExitDone;
    // A refusal (a gateway that does not pass the command) is no second
    // module; a gateway's word that the answer came back damaged may be.
    const bool damagedAtGateway =
        s.port.address.kind == line::LineAddress::Kind::ModbusTcp && DamagedAtGateway(r.reply);
    if (r.reply.Judge() == Verdict::Exception && !damagedAtGateway) {
        const int code = Report(s, r);
        Say("校准值未写入：读地址（FA）被拒绝");
        return code;
    }
    if (r.outcome == Outcome::Interrupted || r.outcome == Outcome::LineLost ||
        (r.outcome == Outcome::NoReply && r.junk.empty())) {
        const int code = Report(s, r);
        if (r.outcome == Outcome::NoReply)
            Say("校准值未写入：没有模块应答读地址（FA）");
        return code;
    }
    Say("线路上不止一个模块应答 FA：校准会写入所有模块；校准值未写入（确要写入所有模块，请加 --all-modules）");
    if (s.verbose)
        Say("读地址的应答：" + (r.reply.Bytes().empty() ? std::string("无") : Hex(r.reply.Bytes())) +
            (r.junk.empty() ? "" : "，另有 " + std::to_string(r.junk.size()) + " 个杂散字节"));
    return kExitBadReply;
}

int RunCalibrate(const Options& o)
{
    const std::string& what = o.operands[0];
    const int index = what == "temperature" ? 0 : what == "humidity" ? 1 : -1;
    if (index < 0)
        return Usage("calibrate 的对象应为 temperature（温度）或 humidity（湿度）：" + what);
    CalibrationValue value;
    if (const std::string refusal = CheckCalibrationValue(index, o.operands[1], "calibrate " + what, value);
        !refusal.empty())
        return Usage(refusal);
    if (!value.warning.empty())
        Say(value.warning);
    Session s;
    if (const int code = OpenSession(o, s))
        return code;
    // FA reaches every module on the line: unless all are meant, exactly
    // one must answer it cleanly first.
    if (!o.allModules) {
        if (const int code = OnlyOneModuleAnswersFA(s))
            return code;
    }
    const CmdFrame& sent = value.frame;
    const Result r = Exchange(s, sent, ExpectCalibrationReply());
    if (r.outcome != Outcome::Good)
        return Report(s, r);
    const auto& reply = r.reply.Bytes();
    const int written = SignedWord(sent[4], sent[5]);
    const int answered = SignedWord(reply[4], reply[5]);
    const std::string address = std::to_string(reply[0]);
    switch (o.format) {
    case Format::Plain:
        Out(what + " " + std::to_string(written) + " " + address + " " + std::to_string(answered) + "\n");
        break;
    case Format::Csv:
        Out("what,written,address,answered\n" + what + "," + std::to_string(written) + "," + address + "," +
            std::to_string(answered) + "\n");
        break;
    case Format::Json:
        Out("{\"what\":\"" + what + "\",\"written\":" + std::to_string(written) + ",\"sent\":\"" + Hex(sent) +
            "\",\"address\":" + address + ",\"answered\":" + std::to_string(answered) + ",\"reply\":\"" +
            Hex(reply) + "\"}\n");
        break;
    }
    // The module echoes what it took: another value or field is no success.
    if (!std::equal(sent.begin() + 1, sent.begin() + 6, reply.begin() + 1)) {
        Say("模块应答的校准值与写入的不同：写入 " + Hex(sent) + "，应答 " + Hex(reply));
        return kExitBadReply;
    }
    return kExitDone;
}

// ---------------------------------------------------------------- find

struct Probe {
    PortChoice port;
    std::unique_ptr<line::Link> link;
    std::size_t rate = 0;  // index into kListedRates
    Clock::time_point deadline{};
    std::vector<std::uint8_t> heard;
    bool done = false;
};

// Every 8-byte window of what came with a good checksum is a reply, but
// for the command's own echo where the line brings one back.
std::vector<std::uint8_t> AddressesHeard(const std::vector<std::uint8_t>& heard, EchoMode echo)
{
    static const CmdFrame command = ReadAddressFrame();
    std::vector<std::uint8_t> addresses;
    for (std::size_t at = 0; at + 8 <= heard.size();) {
        const std::span<const std::uint8_t> frame(heard.data() + at, 8);
        if (echo != EchoMode::Off && std::equal(frame.begin(), frame.end(), command.begin())) {
            at += 8;
            continue;
        }
        if (CrcMatches(frame)) {
            addresses.push_back(frame[0]);
            at += 8;
        } else {
            ++at;
        }
    }
    return addresses;
}

// From the probe's rate on, the first that the line takes: one that this
// system cannot set (14400 without termios2) is passed over, not the port.
bool StartRate(Probe& p, long timeoutMs, bool verbose)
{
    static const CmdFrame frame = ReadAddressFrame();
    while (!p.link->IsNetwork() && !p.link->SetRate(kListedRates[p.rate])) {
        if (verbose)
            Say(p.port.name + " " + std::to_string(kListedRates[p.rate]) + " 波特无法设置：" +
                ErrorText(p.link->Error(), verbose));
        if (++p.rate == kListedRates.size())
            return false;
    }
    p.heard.clear();
    p.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return p.link->Discard() && p.link->Write(frame);
}

// The ports to look on: the one named, or every port of the list that has a
// device, each device once. None when the named one has no device.
std::optional<std::vector<PortChoice>> PortsToFind(const Options& o, int& exitCode)
{
    const std::string folder = SettingsFolder(o);
    std::vector<PortChoice> ports;
    if (o.port) {
        const PortResult chosen = ChoosePort(o);
        if (chosen.exitCode != 0) {
            exitCode = chosen.exitCode == kExitUsage ? Usage(chosen.error) : (Say(chosen.error), chosen.exitCode);
            return std::nullopt;
        }
        ports.push_back(chosen.choice);
        return ports;
    }
    const std::vector<line::ResolvedLine> lines = LinesOfPorts(folder, kListedPorts);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string name = "COM" + std::to_string(i + 1);
        if (!lines[i].address) {
            if (!lines[i].nothingThere)
                Say(lines[i].error);  // an entry that names no line
            else if (o.verbose)
                Say(lines[i].error);
            continue;
        }
        const line::LineAddress& address = *lines[i].address;
        // Each device once, however many numbers lead to it.
        const bool known = !address.IsNetwork() && std::any_of(ports.begin(), ports.end(), [&](const PortChoice& p) {
            return !p.address.IsNetwork() && p.address.device == address.device;
        });
        if (!known)
            ports.push_back(PortChoice{name, address, 0});
    }
    return ports;
}

// Each port opened and asked at its first rate; those that do not open are
// counted in openFailures.
std::vector<Probe> StartProbes(const std::vector<PortChoice>& ports, const Options& o,
                               const Settings& settings, int& openFailures)
{
    std::vector<Probe> probes;
    for (const PortChoice& port : ports) {
        Probe p;
        p.port = port;
        // A tty starts at the first rate; a network line has the server's own.
        p.port.baud = kListedRates[0];
        line::OpenedLink opened = line::OpenLink(port.address, LinkOptionsFor(p.port, settings, o.verbose));
        if (!opened.link) {
            ++openFailures;
            // Held, denied or left exclusive: never passed over in silence.
            Say(opened.failure);
            continue;
        }
        p.link = std::move(opened.link);
        if (StartRate(p, settings.timeoutMs, o.verbose))
            probes.push_back(std::move(p));
    }
    return probes;
}

// A rate's time is up: prints the modules heard at it and goes on to the
// next rate. Returns how many were heard.
int EndRate(Probe& p, const Settings& settings, bool verbose)
{
    int heard = 0;
    // A network line's rate is the server's: "-".
    const std::string rate = p.link->IsNetwork() ? std::string("-") : std::to_string(kListedRates[p.rate]);
    for (std::uint8_t address : AddressesHeard(p.heard, settings.echo)) {
        Out(p.port.name + " " + rate + " " + std::to_string(address) + "\n");
        ++heard;
    }
    if (p.link->IsNetwork() || ++p.rate == kListedRates.size() || !StartRate(p, settings.timeoutMs, verbose))
        p.done = true;
    return heard;
}

// All probes at once, each through its four rates in turn; returns how many
// modules answered.
int ListenToProbes(std::vector<Probe>& probes, const Settings& settings, bool verbose)
{
    int found = 0;
    std::uint8_t buffer[256];
    while (!g_stop) {
        std::vector<line::Link*> links;
        std::vector<Probe*> live;
        auto wake = Clock::time_point::max();
        for (Probe& p : probes) {
            if (p.done)
                continue;
            links.push_back(p.link.get());
            live.push_back(&p);
            wake = std::min(wake, p.deadline);
        }
        if (live.empty())
            return found;
        std::vector<bool> events;
        if (line::WaitAny(links, wake + 1ms, &g_stop, events) == line::Polled::Failed)
            return found;
        for (std::size_t i = 0; i < live.size(); ++i) {
            Probe& p = *live[i];
            std::size_t got = 0;
            if (events[i] && p.link->Receive(buffer, got, p.deadline, &g_stop) == line::Link::Got::Lost) {
                p.done = true;
                continue;
            }
            p.heard.insert(p.heard.end(), buffer, buffer + got);
            if (Clock::now() >= p.deadline)
                found += EndRate(p, settings, verbose);
        }
    }
    return found;
}

int RunFind(const Options& o)
{
    Settings settings;
    if (const std::string error = ReadSettings(o, settings, kFindTimeoutMs); !error.empty())
        return Usage(error);
    if (o.port) {
        if (const std::string refusal = CheckPortText(*o.port); !refusal.empty())
            return Usage(refusal);
    }
    int exitCode = kExitPort;
    const auto ports = PortsToFind(o, exitCode);
    if (!ports)
        return exitCode;
    // Caught before anything is said, so that a stop that follows what is
    // said is told as one.
    CatchStopSignals();
    if (o.verbose) {
        for (const PortChoice& p : *ports)
            Say("查找 " + p.name + "（" + p.address.Text() + "）");
    }
    // All ports at once, each through its four rates in turn.
    int openFailures = 0;
    std::vector<Probe> probes = StartProbes(*ports, o, settings, openFailures);
    if (probes.empty() && openFailures > 0 && (o.port || openFailures == static_cast<int>(ports->size())))
        return o.port ? kExitPort : (Say("没有可以打开的串口"), kExitPort);

    const int found = ListenToProbes(probes, settings, o.verbose);
    if (g_stop) {
        Say("已中断");
        return kExitNoReply;
    }
    if (found == 0) {
        Say("没有找到模块（" + std::to_string(probes.size()) + " 个串口，每个速率等待 " +
            std::to_string(settings.timeoutMs) + " 毫秒）");
        return kExitNoReply;
    }
    return kExitDone;
}

// ---------------------------------------------------------------- scan

// The module's own turnaround, with room for a USB adapter's latency timer
// (16 ms) on the way back.
constexpr auto kScanTurnaround = 40ms;
constexpr int kWindowAddresses = 35;  // the window's range: 1 to 35
// A device server's own time on the way there and back (its serial
// buffering, the network).
constexpr auto kNetworkTurnaround = 100ms;

// The wait for one address: the query's and the reply's wire time, the
// 3.5-character silence and the module's turnaround.
std::chrono::milliseconds ScanWait(long baud, int replyBytes)
{
    const double charMs = 10'000.0 / static_cast<double>(baud);
    const double wireMs = (8 + replyBytes + 3.5) * charMs;
    return std::chrono::milliseconds(static_cast<long>(wireMs + 0.999)) + kScanTurnaround;
}

int RunScan(const Options& o)
{
    std::pair<int, int> range{1, kWindowAddresses};
    if (o.addresses) {
        const auto given = ParseAddressRange(*o.addresses, 1, 255);
        if (!given)
            return Usage("--addresses 的值有误：应为 起始-结束，如 1-35，地址 1 到 255");
        range = {given->first, given->last};
    }
    Session s;
    if (const int code = OpenSession(o, s))
        return code;
    s.goOn = true;
    const auto lineWait = ScanWait(s.port.baud, QueryReplyLength(2)) + (s.port.address.IsNetwork() ? kNetworkTurnaround : 0ms);
    const bool gateway = s.port.address.kind == line::LineAddress::Kind::ModbusTcp;
    // A Modbus TCP gateway answers each address itself (0B where no module
    // did), after its own retries: that answer is waited for.
    auto wait = o.timeout ? std::chrono::milliseconds(s.settings.timeoutMs)
                          : gateway ? std::chrono::milliseconds(kGatewayAnswerMs) : lineWait;
    const auto list = [&](int address, const ReplyReader& reply) {
        Query q;
        q.frame = QueryFrame(static_cast<std::uint8_t>(address), 3, 0, 2);
        q.start = "0";
        q.tCorrection = q.hCorrection = "0";
        const Values values = Decode(q, reply);
        // A network line's rate is the server's: "-", as find prints it.
        const std::string rate = s.port.address.IsNetwork() ? std::string("-") : std::to_string(s.port.baud);
        Out(s.port.name + " " + rate + " " + std::to_string(address) + " " + values[0].value_or("") + " " +
            values[1].value_or("") + "\n");
    };
    // A reply after its wait lists its module, and the waits grow.
    int answered = 0, damaged = 0, echoes = 0, gatewaySaidNone = 0;
    const auto tookLate = [&](const std::optional<ReplyReader>& late) {
        if (!late || late->Judge() != Verdict::Good)
            return;
        list(late->Bytes()[0], *late);
        ++answered;
        if (o.timeout)
            return;
        wait = gateway ? std::chrono::milliseconds(kGatewayAnswerMs) : std::min<std::chrono::milliseconds>(2 * wait, 2000ms);
        if (s.verbose)
            Say("之后每个地址等待 " + std::to_string(wait.count()) + " 毫秒");
    };
    if (s.verbose)
        Say("扫描地址 " + std::to_string(range.first) + " 到 " + std::to_string(range.second) + "，每个地址等待 " +
            std::to_string(wait.count()) + " 毫秒：" + Where(s.port));
    for (int address = range.first; address <= range.second && !g_stop; ++address) {
        const CmdFrame frame = QueryFrame(static_cast<std::uint8_t>(address), 3, 0, 2);
        const Result r = ExchangeOnce(s, frame, ExpectQueryReply(frame), Clock::now() + wait);
        tookLate(r.late);
        if (r.outcome == Outcome::LineLost || r.outcome == Outcome::Interrupted)
            return Report(s, r);
        if (r.outcome == Outcome::Good) {
            list(address, r.reply);
            ++answered;
            continue;
        }
        // Another master's frames are its own traffic, said as such: no collision.
        if (r.ambiguous || r.foreign > 0)
            continue;
        // A gateway's word that no module answered there.
        if (ExceptionCode(r.reply) == kGatewayNoAnswer) {
            ++gatewaySaidNone;
            continue;
        }
        if (gateway && DamagedAtGateway(r.reply)) {
            Say("地址 " + std::to_string(address) + "：应答损坏，可能有多个模块使用此地址：网关收到的不是有效应答（异常码 08）");
            ++damaged;
            continue;
        }
        // A refusal is a module's own answer, and a cut connection (told
        // already) no sign of two modules.
        if (r.outcome == Outcome::BadReply && r.reply.Judge() == Verdict::Exception) {
            Say("地址 " + std::to_string(address) + "：" + Describe(r.reply));
            ++answered;
            continue;
        }
        if (r.lost)
            continue;
        if (!r.otherFraming.empty()) {
            Say("地址 " + std::to_string(address) + "：" + r.otherFraming);
            ++damaged;
            continue;
        }
        // Whatever came in the address's slot without a valid reply is told
        // for that address: a collision can damage the first byte too.
        std::vector<std::uint8_t> heard = r.junk;
        heard.insert(heard.end(), r.reply.Bytes().begin(), r.reply.Bytes().end());
        if (heard.empty()) {
            // A gateway silent where no module answered: the rest at the line's pace.
            if (gateway && !o.timeout && wait > lineWait && !s.lossSaid) {
                wait = lineWait;
                if (s.verbose)
                    Say("网关对没有模块的地址不作应答：之后每个地址等待 " + std::to_string(wait.count()) + " 毫秒");
            }
            continue;
        }
        if (std::equal(heard.begin(), heard.end(), frame.begin(), frame.end())) {
            ++echoes;  // the adapter's echo of the query, not a module
            if (echoes == 1)
                Say("地址 " + std::to_string(address) + "：收到的是查询命令的回显（两线适配器），不是模块的应答：" +
                    "请用 --echo auto 或 --echo on");
            continue;
        }
        ++damaged;
        Say("地址 " + std::to_string(address) + "：应答损坏，可能有多个模块使用此地址：" +
            (r.outcome == Outcome::BadReply ? Describe(r.reply)
                                            : "收到 " + std::to_string(heard.size()) + " 个字节，没有有效的应答：" +
                                                  Hex(std::span(heard).first(std::min<std::size_t>(heard.size(), 32)))));
    }
    if (!g_stop)
        tookLate(HearLate(s));  // the last address's reply, where it comes late
    if (g_stop)
        return Report(s, Result(ExpectReadAddressReply(), Outcome::Interrupted));
    if (echoes > 1)
        Say("共 " + std::to_string(echoes) + " 个地址只收到命令的回显");
    if (damaged > 0) {
        Say(std::to_string(damaged) + " 个地址的应答损坏（地址 " + std::to_string(range.first) + " 到 " +
            std::to_string(range.second) + "，完好应答 " + std::to_string(answered) + " 个）：" + Where(s.port));
        return kExitBadReply;
    }
    // Every answer clean or the gateway's 0B: a scan that heard the bus.
    if (answered == 0) {
        Say("没有模块应答（地址 " + std::to_string(range.first) + " 到 " + std::to_string(range.second) +
            (gatewaySaidNone > 0 ? "，网关报告这些地址没有模块应答" : "") + "）：" + Where(s.port));
        if (gatewaySaidNone == 0)
            return kExitNoReply;
    }
    return kExitDone;
}

}  // namespace

std::span<const Command> Commands()
{
    static const Command kCommands[] = {
        {.name = "read",
         .help = "读取一次温度和湿度",
         .options = InGroup(Group::Line) + InGroup(Group::Query),
         .run = RunRead},
        {.name = "poll",
         .synopsis = "poll --interval 毫秒",
         .help = "按间隔循环读取，每次一行：时间、温度、湿度；Ctrl+C 停止\n"
                 "（间隔 0：连续读取）",
         .options = InGroup(Group::Line) + InGroup(Group::Query) + OptionList{"interval"},
         .endsOnSignal = true,
         .run = RunPoll},
        {.name = "read-address",
         .help = "以固定地址 FA 读取模块地址",
         .options = InGroup(Group::Line),
         .run = RunReadAddress},
        {.name = "set-address",
         .synopsis = "set-address 原地址 目标地址",
         .help = "修改模块地址（1-35）",
         .operands = 2,
         .usage = "set-address 原地址 目标地址",
         .options = InGroup(Group::Line),
         .run = RunSetAddress},
        {.name = "calibrate",
         .synopsis = "calibrate temperature|humidity 值",
         .help = "写入温度或湿度校准值（如 calibrate temperature -80），\n"
                 "输出 对象 写入值 模块地址 应答值。校准命令发往固定地址\n"
                 "FA，线路上的每个模块都会写入：因此先以读地址确认只有\n"
                 "一个模块应答（多个应答：退出码 4，无应答：退出码 3，\n"
                 "都不写入）；--all-modules 不确认，写入线路上所有模块。\n"
                 "值应在 -32768 到 32767 之内（否则模块读成另一个数，\n"
                 "拒绝）；超出 -500 到 500（温度）或 -1000 到 1000（湿度）\n"
                 "时提示，仍然写入",
         .operands = 2,
         .usage = "calibrate temperature|humidity 值",
         .options = InGroup(Group::Line) + OptionList{"csv", "json", "all-modules"},
         .run = RunCalibrate},
        {.name = "find",
         .help = "在每个串口、每个速率（4800、9600、14400、19200，8N1）\n"
                 "上查找模块，列出 端口 速率 地址；打不开的串口（被占用、\n"
                 "没有权限、处于独占状态）写到标准错误输出；网络线路只按\n"
                 "服务器的速率查找一次，速率列为 -",
         .options = Without(InGroup(Group::Line), {"baud", "retries"}),
         .run = RunFind},
        {.name = "scan",
         .synopsis = "scan [--addresses 起-止]",
         .help = "列出总线上的模块：向每个地址（默认 1-35）发送测量查询，\n"
                 "每行 端口 速率 地址 温度 湿度；某个地址收到字节却没有有效\n"
                 "应答时，作为可能的地址冲突写到标准错误输出（退出码 4，\n"
                 "完好的照样列出）；只收到命令回显时说明是回显",
         .options = Without(InGroup(Group::Line), {"retries"}) + OptionList{"addresses"},
         .run = RunScan},
        {.name = "ports",
         .help = "列出 COM1-COM16 对应的设备、by-id 名称、ports/ 链接、\n"
                 "USB 适配器、延迟定时器、占用它的程序（锁文件或 flock），以及能否\n"
                 "打开和解决办法；写有网络地址的 ports/COMn 文件显示地址\n"
                 "和帧格式，或文件的问题",
         .options = OptionList{"config-dir", "json", "verbose"},
         .run = RunPorts},
        {.name = "station",
         .synopsis = "station --addresses A-B --report 文件",
         .help = "生产线批量调试：逐个插上模块，依次分配地址 A 到 B、\n"
                 "写入校准值、检查读数，每个模块一条记录（见下）",
         .options = InGroup(Group::Line) + InGroup(Group::Station),
         .endsOnSignal = true,
         .run = RunStation},
    };
    return kCommands;
}

const std::string& HelpText()
{
    static const std::string help = MakeHelp(Commands());
    return help;
}

int Run(const Parsed& parsed)
{
    const Options& o = parsed.options;
    if (o.help) {
        Out(HelpText());
        return kExitDone;
    }
    if (o.version) {
        Out("qz7731r-cli " QZ_VERSION "\n");
        return kExitDone;
    }
    return parsed.command->run(o);
}

}  // namespace qz::cli
