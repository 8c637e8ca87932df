#include "tools/cli/Station.h"

#include "protocol/commands.h"
#include "protocol/frames.h"
#include "protocol/numbers.h"
#include "line/ReadReply.h"
#include "protocol/reply.h"
#include "serial/PortMap.h"
#include "tools/cli/Checks.h"
#include "tools/cli/Exit.h"
#include "tools/cli/Output.h"
#include "tools/cli/Session.h"
#include "tools/cli/StationReport.h"

#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

namespace qz::cli {

namespace {

using Clock = line::Clock;

// A module on the jig answers within a few tens of milliseconds, through
// a USB adapter too; waiting longer only slows the unplug check.
constexpr long kStationTimeoutMs = 300;
constexpr int kSilentProbesForUnplug = 2;

struct Range {
    double low = 0;
    double high = 0;
    std::string text;
};

struct Calibration {
    const char* what;  // 温度, 湿度
    CmdFrame frame{};
    long sent = 0;     // the value as the module takes it, for the record
    int index = 0;     // 0 temperature, 1 humidity
};

struct Plan {
    int first = 0;
    int last = 0;
    std::vector<Calibration> calibrations;
    std::optional<Range> temperature, humidity;
    std::optional<long> count;
    Format format = Format::Csv;
};

std::optional<Range> RangeOf(const std::string& text)
{
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const auto low = ParseNumber(std::string_view(text).substr(0, colon));
    const auto high = ParseNumber(std::string_view(text).substr(colon + 1));
    if (!low || !high || *low > *high)
        return std::nullopt;
    return Range{*low, *high, text};
}

// The station's options after their checks; the refusal's text otherwise.
std::string ReadPlan(const Options& o, Plan& plan)
{
    if (!o.addresses)
        return "station 需要 --addresses A-B（新地址的范围，1-35）";
    const auto range = ParseAddressRange(*o.addresses, 1, 35);
    if (!range)
        return "--addresses 的值有误：应为 A-B，1 到 35 之间，A 不大于 B（如 1-35）";
    plan.first = range->first;
    plan.last = range->last;
    if (!o.report)
        return "station 需要 --report 文件（每个模块一条记录）";
    const std::pair<const std::optional<std::string>*, const char*> calibrations[] = {{&o.tCalibration, "温度"},
                                                                                      {&o.hCalibration, "湿度"}};
    for (int index = 0; index < 2; ++index) {
        const auto& [text, what] = calibrations[index];
        if (!*text)
            continue;
        CalibrationValue value;
        if (const std::string refusal =
                CheckCalibrationValue(index, **text, index == 0 ? "--t-calibration" : "--h-calibration", value);
            !refusal.empty())
            return refusal;
        if (!value.warning.empty())
            Say(value.warning);
        plan.calibrations.push_back({what, value.frame, value.value, index});
    }
    if (o.expectTemperature) {
        plan.temperature = RangeOf(*o.expectTemperature);
        if (!plan.temperature)
            return "--expect-temperature 的值有误：应为 下限:上限（如 20:30）";
    }
    if (o.expectHumidity) {
        plan.humidity = RangeOf(*o.expectHumidity);
        if (!plan.humidity)
            return "--expect-humidity 的值有误：应为 下限:上限（如 40:70）";
    }
    if (o.count) {
        plan.count = WholeNumber(*o.count, 1, 1'000'000);
        if (!plan.count)
            return "--count 的值有误：应为正整数（模块个数）";
    }
    plan.format = o.format == Format::Json ? Format::Json : Format::Csv;
    return {};
}

// The device's name under /dev/serial/by-id, where udev gave it one.
std::string AdapterOf(const std::string& device)
{
    const PortMap map{QString()};
    return QFileInfo(map.StableNameOf(QString::fromStdString(device))).fileName().toStdString();
}

std::string Ms(Clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", std::chrono::duration<double, std::milli>(d).count());
    return text;
}

// The UTF-8 text cut to at most `columns` terminal columns, a wide (CJK)
// character taking two; cut, it ends in "…".
std::string FitColumns(const std::string& text, int columns)
{
    std::size_t at = 0;
    int used = 0;
    std::size_t cut = 0;  // where the text ends with room for the ellipsis
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = lead < 0x80 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
            code = code << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
        const int width = code >= 0x1100 && !(code >= 0x2500 && code < 0x2600) ? 2 : 1;  // box drawing: narrow
        if (used + width <= columns - 1)
            cut = at + length;
        if (used + width > columns)
            return text.substr(0, cut) + "…";
        used += width;
        at += length;
    }
    return text;
}

// What the operator sees: on a terminal one status line, rewritten in
// place, with results shown large above it; on a pipe, plain lines.
class Display {
public:
    Display() : terminal_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

    void Step(int module, const std::string& step)
    {
        module_ = module;
        step_ = step;
        if (terminal_)
            Draw();
        else
            Say("模块 " + std::to_string(module) + "：" + step);
    }

    // The time on the status line goes on while the station waits.
    void Tick()
    {
        if (terminal_)
            Draw();
    }

    void Line(const std::string& text)
    {
        Clear();
        Say(text);
        if (terminal_)
            Draw();
    }

    void Result(bool passed, const std::string& detail)
    {
        if (!terminal_) {
            Say(std::string(passed ? "通过" : "失败") + "：" + detail);
            return;
        }
        Clear();
        const char* colour = passed ? "\033[1;97;42m" : "\033[1;97;41m";
        const char* word = passed ? "      通  过      " : "      失  败      ";
        std::fprintf(stderr, "%s                  \033[0m\n%s%s\033[0m  %s\n%s                  \033[0m\n", colour,
                     colour, word, detail.c_str(), colour);
        Draw();
    }

    void Done() { Clear(); }

private:
    void Clear()
    {
        if (terminal_)
            std::fputs("\r\033[K", stderr);
    }

    void Draw()
    {
        const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count();
        char time[32];
        std::snprintf(time, sizeof time, "%02ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60, seconds % 60);
        const std::string line =
            "模块 " + std::to_string(module_) + " │ " + step_ + " │ 已用时 " + time;
        // A line longer than the terminal wraps, and \r then rewrites only its last row.
        std::fprintf(stderr, "\r\033[K%s", FitColumns(line, Columns() - 1).c_str());
        std::fflush(stderr);
    }

    static int Columns()
    {
        winsize size{};
        return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }

    bool terminal_;
    Clock::time_point start_;
    int module_ = 0;
    std::string step_;
};

// Where a module's time goes, from its first answer to its record on the disk.
struct Timing {
    Clock::duration exchanges{};
    Clock::duration disk{};
    std::size_t bytes = 0;  // on the wire, both ways
};

Result Timed(Session& s, Timing& timing, const CmdFrame& frame, const Expectation& expected)
{
    const auto start = Clock::now();
    Result r = Exchange(s, frame, expected);
    timing.exchanges += Clock::now() - start;
    timing.bytes += frame.size() + r.reply.Bytes().size();
    return r;
}

// read-address alone, without --retries: the waits for a module and for
// its unplugging are made of these. The command's own bytes coming back
// are a 2-wire adapter's echo on an empty jig, never a module.
//
// One probe starts every kProbePeriod, so that the line stays idle most of
// the time; a module answers within tens of milliseconds, so each waits at
// most kProbeWait. A module taken off for kRemovalGap or more misses at
// least two probes in a row, however it lines up with them.
constexpr auto kProbePeriod = std::chrono::milliseconds(100);
constexpr auto kProbeWait = std::chrono::milliseconds(90);
constexpr auto kRemovalGap = std::chrono::milliseconds(250);
static_assert(kRemovalGap >= 2 * kProbePeriod + (kProbePeriod - kProbeWait));

class Prober {
public:
    explicit Prober(Session& s) : s_(s) {}

    // The next probe, on its own start; Interrupted when a stop came meanwhile.
    Result Next()
    {
        const auto now = Clock::now();
        if (next_ > now && line::Idle(*s_.link, next_, &g_stop) == line::Wait::Interrupted)
            return Result(ExpectReadAddressReply(), Outcome::Interrupted);
        const auto start = std::max(now, next_);
        next_ = start + kProbePeriod;
        const auto wait = std::min<Clock::duration>(std::chrono::milliseconds(s_.settings.timeoutMs), kProbeWait);
        const CmdFrame frame = ReadAddressFrame();
        Result r = ExchangeOnce(s_, frame, ExpectReadAddressReply(), start + wait);
        const auto& bytes = r.reply.Bytes();
        if (r.outcome == Outcome::Good && std::equal(bytes.begin(), bytes.end(), frame.begin(), frame.end()))
            r.outcome = Outcome::NoReply;
        return r;
    }

private:
    Session& s_;
    Clock::time_point next_{};
};

line::Wait WaitForModule(Prober& probe, Display& display, std::uint8_t& address)
{
    for (;;) {
        if (g_stop)
            return line::Wait::Interrupted;
        const Result r = probe.Next();
        if (r.outcome == Outcome::LineLost)
            return line::Wait::LineLost;
        if (r.outcome == Outcome::Good) {
            address = r.reply.Bytes()[0];
            return line::Wait::Complete;
        }
        display.Tick();
    }
}

// Until read-address goes unanswered twice in a row. A module of another
// address answering meanwhile was put on in the place of this one: it is
// the next module, and `next` tells its address (-1: none came).
line::Wait WaitForUnplug(Prober& probe, Display& display, int held, int& next)
{
    for (int silent = 0; silent < kSilentProbesForUnplug;) {
        if (g_stop)
            return line::Wait::Interrupted;
        const Result r = probe.Next();
        if (r.outcome == Outcome::LineLost)
            return line::Wait::LineLost;
        if (r.outcome == Outcome::Interrupted)
            return line::Wait::Interrupted;
        silent = r.outcome == Outcome::NoReply ? silent + 1 : 0;
        if (r.outcome == Outcome::Good) {
            const int address = r.reply.Bytes()[0];
            if (held >= 0 && address != held) {
                next = address;
                return line::Wait::Complete;
            }
            held = address;
        }
        display.Tick();
    }
    return line::Wait::Complete;
}

struct Readings {
    std::optional<std::string> temperature, humidity;
    bool errorWord[2] = {false, false};  // FFFF: the module's own error mark
};

// The window's texts of a good query reply, with no correction.
Readings Decode(const CmdFrame& query, const ReplyReader& reply)
{
    const BoxUpdates boxes = DecodeQueryReply(reply.Bytes(), query[5], {"0", "0", "0"});
    Readings readings;
    if (boxes[0] && boxes[0]->text)
        readings.temperature = *boxes[0]->text;
    if (boxes[1] && boxes[1]->text)
        readings.humidity = *boxes[1]->text;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto word = RegisterOf(reply.Bytes(), i);
        readings.errorWord[i] = word && IsErrorMark(*word);
    }
    return readings;
}

std::string Failure(const Result& r)
{
    return r.outcome == Outcome::NoReply ? std::string("模块无应答") : Describe(r.reply);
}

// Why the readings fail their ranges; empty when they pass.
std::string CheckReadings(const Plan& plan, const Readings& readings)
{
    std::string reason;
    const auto add = [&reason](const std::string& text) { reason += (reason.empty() ? "" : "；") + text; };
    const struct {
        const char* what;
        const std::optional<std::string>& text;
        bool errorWord;
        const std::optional<Range>& range;
    } checks[] = {{"温度", readings.temperature, readings.errorWord[0], plan.temperature},
                  {"湿度", readings.humidity, readings.errorWord[1], plan.humidity}};
    for (const auto& c : checks) {
        if (c.errorWord) {
            add(std::string(c.what) + "读数为 FFFF（模块的错误标记）");
            continue;
        }
        if (!c.range || !c.text)
            continue;
        const double value = ParseNumber(*c.text).value_or(0);
        if (value < c.range->low || value > c.range->high)
            add(std::string(c.what) + " " + *c.text + " 超出范围 " + c.range->text);
    }
    return reason;
}

// What one module came to: its record (without time, port and adapter), the
// address it holds now (as far as the station knows), and whether the line
// went away meanwhile.
struct Commissioned {
    StationRecord record;
    int holds = 0;
    bool lost = false;
};

// What Commission needs to know besides the plan and the line.
struct ModuleAt {
    int module = 0;             // its number in the batch
    std::uint8_t address = 0;   // where it answered read-address
    int planned = 0;            // the address it is to hold
    bool recheck = false;       // commissioned before: it keeps its address
};

// Steps 2 to 5 for one module.
Commissioned Commission(Session& s, const Plan& plan, const ModuleAt& m, Display& display, Timing& timing)
{
    Commissioned done;
    StationRecord& record = done.record;
    record.oldAddress = m.address;
    record.newAddress = m.planned;
    done.holds = m.address;
    // A second look at a module that was commissioned already says so first.
    const std::string prefix = m.recheck ? "复检：" : "";
    const auto fail = [&done, &prefix](const std::string& reason) {
        done.record.reason = prefix + reason;
        return done;
    };
    const auto lose = [&done] {
        done.lost = true;
        return done;
    };
    const std::string next = std::to_string(m.planned);

    if (m.address != m.planned) {
        display.Step(m.module, "设置地址 " + std::to_string(m.address) + " → " + next);
        const auto change = ChangeAddressCommand({std::to_string(m.address), next});
        if (!change)
            return fail(change.refusal);
        // Its reply proves nothing: the read at the new address does.
        if (Timed(s, timing, *change.value, ExpectChangeAddressReply(*change.value)).outcome == Outcome::LineLost)
            return lose();
        done.holds = -1;  // not known until the read at the new address
    }

    display.Step(m.module, "在地址 " + next + " 读取");
    const CmdFrame query = QueryFrame(static_cast<std::uint8_t>(m.planned), 3, 0, 2);
    Result r = Timed(s, timing, query, ExpectQueryReply(query));
    if (r.outcome == Outcome::LineLost)
        return lose();
    if (r.outcome == Outcome::NoReply || r.reply.Judge() == Verdict::BadAddress)
        return fail(m.recheck ? "模块在地址 " + next + " 无应答" : "模块未接受新地址");
    done.holds = m.planned;
    if (r.outcome != Outcome::Good)
        return fail("在新地址读取失败：" + Failure(r));
    Readings readings = Decode(query, r.reply);
    record.temperature = readings.temperature;
    record.humidity = readings.humidity;

    if (!plan.calibrations.empty()) {
        for (const Calibration& c : plan.calibrations) {
            display.Step(m.module, std::string("写入") + c.what + "校准值 " + std::to_string(c.sent));
            r = Timed(s, timing, c.frame, ExpectCalibrationReply());
            if (r.outcome == Outcome::LineLost)
                return lose();
            if (r.outcome != Outcome::Good)
                return fail(std::string(c.what) + "校准值写入失败：" + Failure(r));
            // The module echoes what it took.
            const auto& echo = r.reply.Bytes();
            if (!std::equal(c.frame.begin() + 1, c.frame.begin() + 6, echo.begin() + 1))
                return fail(std::string(c.what) + "校准值写入失败：写入 " + Hex(c.frame) + "，应答 " + Hex(echo));
            // The record holds what the module took, and only that.
            (c.index == 0 ? record.tCalibration : record.hCalibration) = c.sent;
        }
        display.Step(m.module, "校准后读取");
        r = Timed(s, timing, query, ExpectQueryReply(query));
        if (r.outcome == Outcome::LineLost)
            return lose();
        if (r.outcome != Outcome::Good)
            return fail("校准后读取失败：" + Failure(r));
        readings = Decode(query, r.reply);
        record.temperature = readings.temperature;
        record.humidity = readings.humidity;
    }

    display.Step(m.module, "检查读数");
    if (const std::string reason = CheckReadings(plan, readings); !reason.empty())
        return fail(reason);
    record.passed = true;
    record.reason = m.recheck ? "复检" : "";
    return done;
}

timespec RealTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::string Counts(int passed, int failed)
{
    return "通过 " + std::to_string(passed) + " 个，失败 " + std::to_string(failed) + " 个";
}

// The per-module line of --verbose: where the module's time went.
std::string TimingText(const Session& s, int module, const Timing& timing, Clock::duration total)
{
    // The bytes' time on a line at this rate, 8N1; a pseudo-terminal takes less.
    const auto bytesTime = std::chrono::duration<double>(static_cast<double>(timing.bytes) * 10.0 /
                                                         static_cast<double>(s.port.baud));
    const auto wire = std::min(timing.exchanges, std::chrono::duration_cast<Clock::duration>(bytesTime));
    return "模块 " + std::to_string(module) + " 用时 " + Ms(total) + " 毫秒（线路 " + Ms(wire) + "，等待 " +
           Ms(timing.exchanges - wire) + "，磁盘 " + Ms(timing.disk) + "，其余 " +
           Ms(total - timing.exchanges - timing.disk) + "）";
}

// One batch on one open line and one report, module after module.
class Batch {
public:
    Batch(Session& session, const Plan& plan, ReportFile& report, int next, std::string reportName)
        : s_(session), plan_(plan), report_(report), next_(next), reportName_(std::move(reportName)),
          adapter_(AdapterOf(session.port.address.device)),
          range_(std::to_string(plan.first) + "-" + std::to_string(plan.last)), given_(report.State().given),
          modules_(report.State().passed + report.State().failed), probe_(session)
    {
    }

    int Run()
    {
        Say("工位：" + Where(s_.port) + "，新地址 " + range_ + "，从 " + std::to_string(next_) + " 开始；报告 " +
            reportName_);
        int swapped = -1;  // a module put on in the place of the last one: its address
        for (;;) {
            std::uint8_t address = static_cast<std::uint8_t>(swapped);
            if (swapped < 0) {
                display_.Step(modules_ + 1, "等待模块（请插上模块）");
                if (!Went(WaitForModule(probe_, display_, address)))
                    break;
            }
            const int held = Module(address);
            if (held == kStop || Finished())
                break;
            display_.Step(modules_, "请取下模块");
            swapped = -1;
            if (!Went(WaitForUnplug(probe_, display_, held, swapped)))
                break;
            if (swapped < 0)
                display_.Line("模块 " + std::to_string(modules_) + " 已取下");
        }
        return End();
    }

private:
    static constexpr int kStop = -2;

    // Whether a wait ended as it should; a stop or a lost line ends the batch.
    bool Went(line::Wait wait)
    {
        lost_ = lost_ || wait == line::Wait::LineLost;
        return wait == line::Wait::Complete;
    }

    // Steps 2 to 6 for the module found; the address it holds now when it
    // passed, -1 when it failed, kStop when the batch cannot go on.
    int Module(std::uint8_t address)
    {
        const auto start = Clock::now();
        ++modules_;
        // At an address this report gave a passed module: commissioned before.
        const bool recheck = given_.count(address) > 0;
        const int planned = recheck ? address : next_;
        display_.Line("模块 " + std::to_string(modules_) + "：地址 " + std::to_string(address) +
                      (recheck ? "（已调试过：复检，保留地址）" : ""));
        Timing timing;
        Commissioned done = Commission(s_, plan_, {modules_, address, planned, recheck}, display_, timing);
        if (done.lost) {
            lost_ = true;
            SayWhereItIs(done.holds, address, planned);
            return kStop;
        }
        StationRecord& record = done.record;
        record.time = IsoTime(RealTime());
        record.port = s_.port.name;
        record.adapter = adapter_;
        display_.Step(modules_, "写入记录");
        const auto diskStart = Clock::now();
        const bool written = report_.Append(record);
        timing.disk = Clock::now() - diskStart;
        const auto total = Clock::now() - start;
        if (!written) {
            display_.Done();
            Say(report_.Error() + "：模块 " + std::to_string(modules_) + " 的记录未保存，工位停止");
            SayWhereItIs(done.holds, address, planned);
            code_ = kExitReport;
            return kStop;
        }
        (record.passed ? passed_ : failed_) += 1;
        std::string where = "地址 " + std::to_string(address);
        if (done.holds == planned && address != planned)
            where += " → " + std::to_string(planned);
        else if (done.holds != planned && address != planned)
            where += "（未改为 " + std::to_string(planned) + "）";
        display_.Result(record.passed, "模块 " + std::to_string(modules_) + "，" + where +
                                           (record.reason.empty() ? "" : "：" + record.reason) + "　合计 " +
                                           Counts(passed_, failed_));
        if (s_.verbose)
            display_.Line(TimingText(s_, modules_, timing, total));
        if (!record.passed)
            return -1;
        if (!recheck) {
            if (address != planned)
                given_.insert(planned);
            ++next_;
        }
        return planned;
    }

    // The module on the jig without its record: the operator must know
    // which address it holds now.
    void SayWhereItIs(int holds, int address, int planned)
    {
        if (holds >= 0)
            Say("模块 " + std::to_string(modules_) + " 现在的地址是 " + std::to_string(holds) + "（没有记录）");
        else
            Say("模块 " + std::to_string(modules_) + " 已发送修改地址 " + std::to_string(address) + " → " +
                std::to_string(planned) + "，未确认：它的地址是 " + std::to_string(address) + " 或 " +
                std::to_string(planned) + "（没有记录）");
    }

    // --count reached, the range used up, or a stop asked for.
    bool Finished()
    {
        if (plan_.count && modules_ - firstModules_ >= *plan_.count)
            return true;
        if (next_ > plan_.last) {
            display_.Line("地址 " + range_ + " 已用完，工位停止");
            return true;
        }
        return g_stop != 0;
    }

    int End()
    {
        display_.Done();
        if (lost_) {
            Say(std::string("串口断开：") + Where(s_.port) + "：" + ErrorText(s_.link->Error(), s_.verbose));
            code_ = kExitPort;
        }
        Say(std::string(g_stop ? "已停止" : "结束") + "：" + std::to_string(modules_ - firstModules_) + " 个模块，" +
            Counts(passed_, failed_) + "；报告 " + reportName_);
        if (code_ != kExitDone)
            return code_;
        return failed_ > 0 ? kExitFailed : kExitDone;
    }

    Session& s_;
    const Plan& plan_;
    ReportFile& report_;
    int next_;  // the next planned address
    const std::string reportName_;
    const std::string adapter_;
    const std::string range_;
    std::set<int> given_;  // addresses passed modules were given, this batch's too
    // A resumed report's modules count on from its records.
    int modules_ = 0;
    const int firstModules_ = modules_;
    Prober probe_;
    Display display_;
    int passed_ = 0, failed_ = 0;
    bool lost_ = false;
    int code_ = kExitDone;
};

}  // namespace

int RunStation(const Options& o)
{
    Plan plan;
    if (const std::string refusal = ReadPlan(o, plan); !refusal.empty())
        return Usage(refusal);
    Session s;
    if (const int code = OpenSession(o, s, kStationTimeoutMs))
        return code;
    s.goOn = true;  // a lost network line is connected again
    // Opened after the port: a station refused its line leaves the report alone.
    ReportFile report;
    if (!report.Open(*o.report, plan.format)) {
        Say(report.Error());
        return kExitReport;
    }
    if (report.CutBytes() > 0)
        Say("报告末尾有一条未写完的记录（" + std::to_string(report.CutBytes()) + " 字节），已删去");
    const ReportState& before = report.State();
    const int next = std::max(plan.first, before.highestPassed + 1);
    if (before.passed + before.failed > 0)
        Say("续写报告：已有 " + Counts(before.passed, before.failed) +
            (before.passed > 0 ? "，通过的最高地址 " + std::to_string(before.highestPassed) : std::string()));
    if (next > plan.last) {
        const std::string range = std::to_string(plan.first) + "-" + std::to_string(plan.last);
        const bool usedHere = std::any_of(before.given.begin(), before.given.end(),
                                          [&plan](int a) { return a >= plan.first && a <= plan.last; });
        // New addresses follow the highest one passed: one above the range leaves none in it.
        if (usedHere)
            Say("地址 " + range + " 已用完：报告中通过的模块已用到地址 " + std::to_string(before.highestPassed));
        else
            Say("地址 " + range + " 中没有可分配的地址：报告中通过的模块已用到地址 " +
                std::to_string(before.highestPassed) + "，新地址只从它之后分配；请指定 " +
                std::to_string(before.highestPassed + 1) + " 以上的范围，或换一个报告");
        return kExitDone;
    }

    // A stop never cuts an exchange short: the module at hand is finished
    // and recorded first. Only the waits between modules watch for it.
    s.stop = nullptr;
    return Batch(s, plan, report, next, *o.report).Run();
}

}  // namespace qz::cli
