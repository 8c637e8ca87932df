/*
 * Opens the chosen line and runs request and reply exchanges on it, turning each result into a
 * message and an exit code. OpenSession reads the settings, picks the port and calls OpenLine,
 * which must succeed before an exchange, since the exchanges use the session's link and watch.
 * Exchange repeats ExchangeOnce while no reply or a bad one comes, and Report words the final
 * Result. The Session carries state from one request to the next: the last unanswered request, the
 * other master's traffic, and flags that keep a lasting condition from being reported again and
 * again. Stop signals reach the waits through g_stop.
 */
#include "tools/cli/Session.h"

#include "line/ReadReply.h"
#include "line/StopSignals.h"
#include "protocol/foreign.h"
#include "protocol/texts.h"
#include "tools/cli/Exit.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace qz::cli {

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_signal = 0;

void OnInterrupt(int signal)
{
    // The handler does nothing but store to volatile sig_atomic_t variables, which the language
    // permits in a signal handler; messages and clean-up are left to the code that sees the flag.
    g_stop = 1;
    g_signal = signal;
}

void CatchStopSignals()
{
    // The empty initialiser leaves sa_flags at 0, so without SA_RESTART a blocking wait such as
    // poll returns with EINTR instead of carrying on past the signal.
    struct sigaction stop {};
    stop.sa_handler = OnInterrupt;
    sigemptyset(&stop.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &stop, nullptr);
    line::BlockStopSignals();
}

void Say(const std::string& text)
{
    std::fputs(("qz7731r-cli: " + text + "\n").c_str(), stderr);
}

void Out(const std::string& text, bool flush)
{
    // Writing by size rather than as a C string keeps any zero byte in the text.
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (flush)
        std::fflush(stdout);
}

int Usage(const std::string& text)
{
    Say(text);
    Say("用法见 qz7731r-cli --help");
    return kExitUsage;
}

std::string Named(const PortChoice& port)
{
    const std::string opened = port.address.Text();
    return opened != port.name ? port.name + "（" + opened + "）" : port.name;
}

std::string Where(const PortChoice& port)
{
    if (port.address.IsNetwork())
        return Named(port);  // the rate is the server's
    return Named(port) + " " + std::to_string(port.baud) + " 波特";
}

std::string ReadSettings(const Options& o, Settings& s, long defaultTimeout)
{
    // The first bad option ends the reading, so after an error the settings may be half filled and
    // must not be used. An option that is absent leaves its field as it was, except the time-out,
    // which takes the caller's default, and RS-485, which is copied in either case.
    s.timeoutMs = defaultTimeout;
    if (o.timeout) {
        const auto t = WholeNumber(*o.timeout, 1, 3'600'000);
        if (!t)
            return "--timeout 的值有误：应为 1 到 3600000 之间的整数（毫秒）";
        s.timeoutMs = *t;
    }
    if (o.retries) {
        const auto r = WholeNumber(*o.retries, 0, 100);
        if (!r)
            return "--retries 的值有误：应为 0 到 100 之间的整数";
        s.retries = *r;
    }
    if (o.echo) {
        if (*o.echo == "auto")
            s.echo = EchoMode::Auto;
        else if (*o.echo == "on")
            s.echo = EchoMode::On;
        else if (*o.echo == "off")
            s.echo = EchoMode::Off;
        else
            return "--echo 的值有误：应为 auto、on 或 off";
    }
    s.opening.tty.rs485 = o.rs485;
    if (o.connectTimeout) {
        const auto t = WholeNumber(*o.connectTimeout, 1, 600'000);
        if (!t)
            return "--connect-timeout 的值有误：应为 1 到 600000 之间的整数（毫秒）";
        s.opening.connectTimeout = std::chrono::milliseconds(*t);
    }
    if (o.connectDelay) {
        const auto d = WholeNumber(*o.connectDelay, 0, 60'000);
        if (!d)
            return "--connect-delay 的值有误：应为 0 到 60000 之间的整数（毫秒）";
        s.opening.connectDelay = std::chrono::milliseconds(*d);
    }
    if (o.frameGap) {
        const auto g = WholeNumber(*o.frameGap, 0, 1000);
        if (!g)
            return "--frame-gap 的值有误：应为 0 到 1000 之间的整数（毫秒）";
        s.opening.frameGap = std::chrono::milliseconds(*g);
    }
    return {};
}

int OpenSession(const Options& o, Session& s, long defaultTimeout)
{
    if (const std::string error = ReadSettings(o, s.settings, defaultTimeout); !error.empty())
        return Usage(error);
    const PortResult chosen = ChoosePort(o);
    if (chosen.exitCode != 0) {
        if (chosen.exitCode == kExitUsage)
            return Usage(chosen.error);
        Say(chosen.error);
        return chosen.exitCode;
    }
    s.port = chosen.choice;
    s.verbose = o.verbose;
    // The longer gateway wait replaces only the general default: without --timeout, a Modbus TCP
    // port gets 3000 ms instead of 1000. A command that passes a different default of its own
    // keeps it, as does a user who gave --timeout.
    if (!o.timeout && defaultTimeout == kDefaultTimeoutMs && s.port.address.kind == line::LineAddress::Kind::ModbusTcp)
        s.settings.timeoutMs = kGatewayAnswerMs;
    return OpenLine(s) ? kExitDone : kExitPort;
}

line::LinkOptions LinkOptionsFor(const PortChoice& port, const Settings& settings, bool verbose)
{
    line::LinkOptions options = settings.opening;
    options.baud = port.baud;
    options.name = Named(port);
    // Opening watches g_stop itself, not the session's stop pointer, so a signal can end it even
    // where exchanges are set to run to their end.
    options.stop = &g_stop;
    options.verbose = verbose;
    return options;
}

bool OpenLine(Session& s)
{
    // The handlers go in before the port is opened, so that a signal during a slow connection sets
    // the flag instead of killing the process.
    CatchStopSignals();
    line::OpenedLink opened = line::OpenLink(s.port.address, LinkOptionsFor(s.port, s.settings, s.verbose));
    if (!opened.link) {
        Say(opened.failure);
        return false;
    }
    // A Modbus TCP gateway hands up only the replies to our own transactions;
    // the watch's silence is the one the link keeps before each request.
    const bool mbap = s.port.address.kind == line::LineAddress::Kind::ModbusTcp;
    // The watch takes its timing from the link just opened, so it is rebuilt at each opening and
    // forgets what an earlier link heard. On failure the function has returned already, leaving
    // the session's link and watch untouched.
    s.watch = line::OtherMasterWatch(!mbap, opened.link->FrameSilence(), opened.link->WireByte());
    if (s.verbose && s.port.address.IsNetwork())
        Say("已连接：" + Named(s.port));
    if (s.verbose && !s.port.address.IsNetwork() && s.settings.opening.tty.rs485)
        Say("已开启 RS-485 模式（发送时 RTS 有效）：" + Named(s.port));
    s.link = std::move(opened.link);
    return true;
}

namespace {

// At most the first 32 bytes: a noisy line can bring thousands.
std::string HexShort(const std::vector<std::uint8_t>& bytes)
{
    constexpr std::size_t kShown = 32;
    if (bytes.size() <= kShown)
        return Hex(bytes);
    return Hex(std::span(bytes).first(kShown)) + " …";
}

}  // namespace

namespace {

std::string LossText(const Session& s)
{
    std::string text = s.link->Describe();
    if (text.empty())
        text = "连接断开：" + Named(s.port);
    return line::WithDropHint(*s.link, text);
}

// A lost network line where the command goes on: said once, counted as no
// reply, and the request's time waited out, so that a server that is down
// is asked again at the command's own pace.
}  // namespace

void SayLoss(Session& s);

namespace {

void GoOn(Session& s, Result& r, line::Clock::time_point deadline)
{
    // Where the command does not go on, or the link cannot reopen, the outcome stays LineLost and
    // Report tells the loss. Otherwise the loss becomes NoReply, which Exchange may retry.
    if (!s.goOn || !s.link->Reopens())
        return;
    SayLoss(s);
    r.lost = true;
    // The pause follows g_stop even if the session has no stop pointer for its exchanges;
    // otherwise a stop signal would be held up until the deadline.
    r.outcome = line::Pause(deadline, &g_stop) == line::Wait::Interrupted ? Outcome::Interrupted : Outcome::NoReply;
}

}  // namespace

void SayLoss(Session& s)
{
    // The flag silences repeats and also makes Report return the port exit code without a second
    // message. ExchangeOnce clears it once an exchange gets through without losing the line.
    if (!s.lossSaid)
        Say(LossText(s) + "；下次请求时重新连接");
    s.lossSaid = true;
}

namespace {

// Frames of another master in this exchange: said once, until none has
// come for a while; each one dropped under --verbose.
void SayOtherMaster(Session& s, std::size_t frames)
{
    if (frames == 0)
        return;
    if (s.verbose) {
        const auto& heard = s.watch.Heard();
        Say("丢弃另一个主站的帧：" + Hex(std::span(heard).first(std::min<std::size_t>(heard.size(), 32))) +
            (heard.size() > 32 ? " …" : ""));
    }
    // The flag is cleared by ExchangeOnce and IdleWatching when the watch no longer finds another
    // master present, so a later return of that master is told anew.
    if (!s.otherSaid)
        Say("线路上还有另一个主站：收到不是本程序所发请求的帧，已丢弃，不作为应答");
    s.otherSaid = true;
}

// The reply to the last unanswered request, where it is among `bytes`.
std::optional<ReplyReader> LateReplyIn(const Session& s, std::span<const std::uint8_t> bytes)
{
    if (!s.unanswered || bytes.empty())
        return std::nullopt;
    // The bytes are searched again with a fresh stream set up for the old request, leaving the
    // session's own stream alone. Only a complete reply with a matching checksum counts, but it
    // may be a refusal as well as a reading.
    OwnReply stream(s.unanswered->first, s.unanswered->second, EchoMode::Off);
    stream.Feed(bytes);
    if (stream.Complete() && stream.Reply().Judge() != Verdict::BadChecksum)
        return stream.Reply();
    return std::nullopt;
}

// RTU frames carry no transaction id: after a request that got no reply
// in its time, the reply may still come. It is waited for (up to twice as
// long as it was, then a short quiet once bytes come) and told, so that a
// slow gateway or network is said, never passed over in silence.
// `took`: how long it listened.
std::optional<ReplyReader> HearLateRtu(Session& s, line::Clock::duration& took)
{
    // Cleared before the early return, because ExchangeOnce adds this time to its deadline even
    // when nothing was listened for.
    took = {};
    if (!s.unanswered || s.port.address.kind != line::LineAddress::Kind::RtuOverTcp ||
        !s.link->IsOpen())
        return std::nullopt;
    // The floor of 20 ms keeps a tiny time-out from making the listening pointless. After a wait
    // of 1000 ms the two limits lie 2000 ms and 4000 ms from now; after one of 5 ms they lie at 40
    // ms and 80 ms.
    const auto waited = std::max<line::Clock::duration>(s.unansweredWait, std::chrono::milliseconds(20));
    const auto now = line::Clock::now();
    std::vector<std::uint8_t> bytes;
    line::Overhear(*s.link, bytes, now + 2 * waited, line::kSettleQuiet, now + 4 * waited, s.stop);
    s.link->ReplyTaken(true);  // heard here: the link's Discard need not wait for it again
    took = line::Clock::now() - now;
    return LateReplyIn(s, bytes);
}

// Modbus TCP: the link drops a reply to an earlier transaction; the last is kept.
std::optional<ReplyReader> HeardLateMbap(Session& s)
{
    // An unchanged count means that no late reply was dropped since the last look. Storing the new
    // count keeps the same reply from being reported twice.
    if (s.link->LateDropped() == s.staleSeen)
        return std::nullopt;
    s.staleSeen = s.link->LateDropped();
    return LateReplyIn(s, s.link->LastLate());
}

void SayLate(Session& s, const ReplyReader& late)
{
    if (s.verbose)
        Say("丢弃迟到的应答：" + Hex(late.Bytes()));
    // Byte 0 can be read without a test because LateReplyIn hands back only complete replies.
    if (!s.lateSaid)
        Say("地址 " + std::to_string(late.Bytes()[0]) + " 的应答在等待 " +
            std::to_string(s.settings.timeoutMs) +
            " 毫秒之后才到达，已丢弃：网关或网络较慢，可加大 --timeout");
    s.lateSaid = true;
}

}  // namespace

std::optional<ReplyReader> HearLate(Session& s)
{
    line::Clock::duration took{};
    std::optional<ReplyReader> late = HearLateRtu(s, took);
    if (!late && s.unanswered && s.link->IsOpen()) {
        const auto waited = std::max<line::Clock::duration>(s.unansweredWait, std::chrono::milliseconds(20));
        // The overheard bytes are thrown away: what matters here is the link's own count of late
        // replies, which HeardLateMbap checks afterwards.
        std::vector<std::uint8_t> ignored;
        line::Overhear(*s.link, ignored, line::Clock::now() + 2 * waited, {}, line::Clock::time_point::max(), s.stop);
        late = HeardLateMbap(s);
    }
    if (late)
        SayLate(s, *late);
    // Forgotten whether or not it came, so that the next exchange does not wait for the same reply
    // again.
    s.unanswered.reset();
    return late;
}

line::Wait IdleWatching(Session& s, line::Clock::time_point until)
{
    // Tested before the wait, so that frames heard during it are announced again if the line had
    // been free of the other master.
    if (!s.watch.Present())
        s.otherSaid = false;
    const line::Wait wait = s.watch.Idle(*s.link, until, &g_stop);
    SayOtherMaster(s, s.watch.Frames());
    return wait;
}

Result ExchangeOnce(Session& s, const CmdFrame& frame, const Expectation& expected,
                    line::Clock::time_point deadline)
{
    // The order of steps matters: late replies and foreign frames are dealt with first, then old
    // input is discarded, the frame is sent and its reply read. Only then is the reply weighed
    // against the other master's traffic, since a well-formed reply may still not be ours. Losing
    // the line at either end of this passes through GoOn, which decides whether the command
    // carries on.
    Result r(expected);
    if (!s.watch.Present())
        s.otherSaid = false;
    // What is heard before the request (a late reply, another master's
    // frames) takes none of the reply's time.
    line::Clock::duration heard{};
    if (s.unanswered)
        r.late = HearLateRtu(s, heard);
    // What came since the last whole reply was asked by nobody here.
    deadline += heard + s.watch.Before(*s.link, frame, s.stop);
    if (s.verbose)
        Say("发送：" + Hex(frame));
    // Discarding comes before writing, so that stale input is not read as the start of this reply;
    // if it fails, nothing is sent.
    if (!s.link->Discard() || !s.link->Write(frame)) {
        r.outcome = Outcome::LineLost;
        GoOn(s, r, deadline);
        return r;  // the one Result, built in place
    }
    const auto sentAt = line::Clock::now();
    OwnReply& stream = s.stream;
    stream.Restart(frame, expected, s.settings.echo);
    const auto wait = line::ReadReply(*s.link, stream, deadline, s.stop);
    // The result takes over what it needs now, because the next exchange restarts the session's
    // stream.
    r.reply = stream.Reply();
    r.junk = stream.Junk();
    r.echoDropped = stream.EchoDropped();
    s.watch.Count(stream.ForeignFrames());
    if (wait == line::Wait::Complete && r.reply.Judge() == Verdict::Good) {
        // Only a good reply is put to this test. Behind means that the watch holds the reply to
        // use, which replaces the first one. NotOurs falls through on purpose and sets both flags;
        // either way the ambiguous flag keeps the outcome from being Good.
        switch (s.watch.After(*s.link, frame, expected, r.reply.Bytes(), s.stop)) {
        case line::OtherMasterWatch::Told::Ours: break;
        case line::OtherMasterWatch::Told::Behind:
            r.reply.Restart(expected);
            r.reply.Feed(s.watch.Behind());
            break;
        case line::OtherMasterWatch::Told::NotOurs: r.othersOnly = true; [[fallthrough]];
        case line::OtherMasterWatch::Told::Ambiguous: r.ambiguous = true; break;
        }
    } else
        s.watch.Unanswered();
    r.foreign = s.watch.Frames();
    SayOtherMaster(s, r.foreign);
    if (!r.late)
        r.late = HeardLateMbap(s);
    if (r.late)
        SayLate(s, *r.late);
    // Cleared only after HeardLateMbap, which needs the earlier request to recognise its reply. A
    // request is remembered anew if its time ran out on a missing or partial reply, but not if a
    // signal cut the wait short.
    s.unanswered.reset();
    if (wait == line::Wait::TimedOut && !r.reply.Complete()) {
        s.unanswered = {frame, expected};
        s.unansweredWait = deadline - sentAt;
    }
    if (s.verbose) {
        if (r.echoDropped)
            Say("丢弃回显：" + Hex(frame));
        if (!r.junk.empty())
            Say("丢弃 " + std::to_string(r.junk.size()) + " 个不能作为应答开头的字节：" + HexShort(r.junk));
        if (!r.reply.Bytes().empty())
            Say("接收：" + Hex(r.reply.Bytes()));
    }
    // How the wait ended outranks what was read, so an interrupted exchange is never Good. A reply
    // of even one byte makes a failure BadReply rather than NoReply.
    if (wait == line::Wait::Interrupted)
        r.outcome = Outcome::Interrupted;
    else if (wait == line::Wait::LineLost)
        r.outcome = Outcome::LineLost;
    else if (r.reply.Judge() == Verdict::Good && !r.ambiguous)
        r.outcome = Outcome::Good;
    else
        r.outcome = r.reply.Bytes().empty() ? Outcome::NoReply : Outcome::BadReply;
    // A framing message turns even an empty reply into BadReply, since that is the branch of
    // Report that prints it.
    if (r.outcome == Outcome::NoReply || r.outcome == Outcome::BadReply) {
        r.otherFraming = s.link->OtherFraming();
        if (r.otherFraming.empty())
            r.otherFraming = s.link->FramingFault();
        if (!r.otherFraming.empty())
            r.outcome = Outcome::BadReply;
    }
    if (r.outcome == Outcome::LineLost) {
        GoOn(s, r, deadline);
        return r;
    }
    if (s.lossSaid && r.outcome != Outcome::Interrupted) {
        Say("已重新连接：" + Named(s.port));
        s.lossSaid = false;
    }
    return r;
}

Result Exchange(Session& s, const CmdFrame& frame, const Expectation& expected)
{
    return Exchange(s, frame, expected, s.settings.retries);
}

Result Exchange(Session& s, const CmdFrame& frame, const Expectation& expected, long retries)
{
    const auto once = [&] {
        return ExchangeOnce(s, frame, expected, line::Clock::now() + std::chrono::milliseconds(s.settings.timeoutMs));
    };
    // The first attempt's result is the one returned unless a retry follows.
    Result r = once();
    // With 2 retries the frame goes out at most 3 times, each with a fresh time-out. Good,
    // Interrupted and LineLost end the loop at once.
    for (long attempt = 1; attempt <= retries && (r.outcome == Outcome::NoReply || r.outcome == Outcome::BadReply);
         ++attempt) {
        if (s.verbose)
            Say("重试第 " + std::to_string(attempt) + " 次");
        r = once();
        // Each attempt replaces the whole result, so the number of tries has to be set again
        // afterwards.
        r.tries = attempt + 1;
    }
    return r;
}

int Report(const Session& s, const Result& r)
{
    switch (r.outcome) {
    case Outcome::Good: return kExitDone;
    case Outcome::NoReply: {
        if (s.lossSaid)
            return kExitPort;  // the loss is said already
        std::string text = "模块无应答（" +
                           (r.tries > 1 ? "共发送 " + std::to_string(r.tries) + " 次，每次" : std::string()) +
                           "等待 " + std::to_string(s.settings.timeoutMs) + " 毫秒）：" + Where(s.port);
        if (r.foreign > 0)
            text += "；线路上还有另一个主站，它的 " + std::to_string(r.foreign) + " 个帧已丢弃";
        if (s.settings.echo == EchoMode::On && !r.echoDropped)
            text += "；未收到命令的回显（--echo on）";
        if (!r.junk.empty())
            text += "；收到 " + std::to_string(r.junk.size()) + " 个不能作为应答的字节：" + HexShort(r.junk);
        // Many servers stay silent on a frame they cannot read.
        if (s.port.address.IsNetwork())
            text += "；服务器可能使用另一种帧格式，可试 " + s.port.address.OtherText();
        Say(text);
        return kExitNoReply;
    }
    case Outcome::BadReply:
        // A gateway's word that no module answered gets the same exit code as silence on a direct
        // line, so scripts see a missing module alike in both cases.
        if (ExceptionCode(r.reply) == kGatewayNoAnswer) {
            Say("模块无应答：网关报告该地址没有模块应答（异常码 0B）：" + Where(s.port));
            return kExitNoReply;
        }
        // The first match decides the message, so the special causes come before the general
        // description. The othersOnly test must precede the ambiguous one, because a reply that is
        // not ours sets both flags.
        if (s.port.address.kind == line::LineAddress::Kind::ModbusTcp && DamagedAtGateway(r.reply))
            Say("应答损坏：网关收到的不是有效应答（异常码 08），可能有多个模块使用此地址：" + Where(s.port));
        else if (s.port.address.IsNetwork() && RefusedByGateway(r.reply))
            Say(std::string("网关不转发模块的专用命令（功能码 25）") +
                (r.reply.Expected().function == 0x06 ? "：校准（功能码 06 发往 FA）也被拒绝" : "") + "（异常码 " +
                FormatHex(r.reply.Bytes()[2]) + "）：" + Where(s.port) + "；请直接连接总线，或使用转发全部功能码的网关");
        else if (r.othersOnly)
            Say("线路上还有另一个主站：收到的应答来得太早或太晚，不可能是本程序的请求的应答，是它的；本程序的应答没有到达，读数已丢弃（收到 " +
                Hex(r.reply.Bytes()) + "）：" + Where(s.port));
        else if (r.ambiguous)
            Say("线路上还有另一个主站：本程序的应答无法与它的应答分辨，读数已丢弃（收到 " + Hex(r.reply.Bytes()) +
                " 及另一个同样格式的应答）：" + Where(s.port));
        else
            Say(r.otherFraming.empty() ? Describe(r.reply) : r.otherFraming);
        return kExitBadReply;
    case Outcome::Interrupted: Say("已中断"); return kExitNoReply;
    case Outcome::LineLost:
        if (s.link->IsNetwork())
            Say(LossText(s));
        else
            Say("串口断开：" + Where(s.port) + "：" + ErrorText(s.link->Error(), s.verbose));
        return kExitPort;
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return kExitBadReply;
}

}  // namespace qz::cli
