#include "tools/monitor/PollLink.h"

#include "line/ErrnoText.h"
#include "line/IsoTime.h"
#include "line/OpenLink.h"
#include "line/Overheard.h"
#include "line/ReadReply.h"
#include "protocol/foreign.h"
#include "protocol/frames.h"
#include "protocol/passreply.h"
#include "protocol/reply.h"
#include "protocol/replycheck.h"

#include <cerrno>
#include <ctime>

namespace qz::monitor {

namespace {

Result ResultOf(Verdict verdict, bool anyBytes)
{
    switch (verdict) {
    case Verdict::Good: return Result::Ok;
    case Verdict::BadChecksum: return Result::Checksum;
    case Verdict::Exception: return Result::Exception;
    case Verdict::Incomplete: return anyBytes ? Result::Other : Result::Timeout;
    default: return Result::Other;
    }
}

// A log line is one line: a text's own line breaks become "；".
std::string OneLine(std::string text)
{
    for (auto at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at))
        text.replace(at, 3, "；");
    return text;
}

// The line under the monitor's one exchange: a tty, or a network link.
class LineLink final : public PollLink {
public:
    explicit LineLink(const LineConfig& line) : line_(line) {}

    bool Open(std::string& error) override
    {
        line::LinkOptions options;
        options.baud = line_.baud;
        options.connectTimeout = std::chrono::milliseconds(line_.connectTimeoutMs);
        options.connectDelay = std::chrono::milliseconds(line_.connectDelayMs);
        options.stop = stop_;
        options.lockNote = note_;
        if (line_.frameGapMs)
            options.frameGap = std::chrono::milliseconds(*line_.frameGapMs);
        line::OpenedLink opened = line::OpenLink(line_.address, options);
        if (!opened.link) {
            error = OneLine(opened.failure);
            // Where only a killed program's exclusive flag holds the port, the unit clears it.
            if (opened.onlyExclusive)
                error += "；在 systemd 下重启本服务也会解除（启动前以 root 执行 qz7731r-monitor --clear-exclusive）";
            return false;
        }
        // A network line has no echo; a tty may (an RS-485 adapter's own).
        echo_ = opened.link->IsNetwork() ? EchoMode::Off : EchoMode::Auto;
        link_ = std::move(opened.link);
        // A Modbus TCP gateway hands up only our own transactions' replies.
        watch_ = line::OtherMasterWatch(line_.address.kind != line::LineAddress::Kind::ModbusTcp,
                                        link_->FrameSilence(), link_->WireByte());
        return true;
    }

    void Close() override { link_.reset(); }
    void SetLockNote(const std::string& note) override { note_ = note; }

    Answer Ask(int address, std::chrono::milliseconds timeout) override
    {
        Answer a;
        const CmdFrame query = QueryFrame(static_cast<std::uint8_t>(address), 3, 0, 2);
        // A network line whose connection went connects anew here: when it
        // cannot, the line is down (told once), not each module silent.
        if (link_->Reopens() && !link_->IsOpen() && !link_->Discard()) {
            a.stopped = stop_ && *stop_;
            a.lineLost = a.cannotConnect = !a.stopped;
            return a;
        }
        // What came since the last whole reply was asked by nobody here.
        watch_.Before(*link_, query, nullptr);
        const auto start = line::Clock::now();
        if (!link_->Discard() || !link_->Write(query)) {
            a.stopped = stop_ && *stop_;
            a.lineLost = !a.stopped && !link_->Reopens();
            a.result = Result::Other;
            return a;
        }
        const Expectation expected = ExpectQueryReply(query);
        stream_.Restart(query, expected, echo_);
        const auto wait = line::ReadReply(*link_, stream_, start + timeout, stop_);
        const auto end = line::Clock::now();
        if (wait == line::Wait::LineLost && !link_->Reopens()) {
            a.lineLost = true;
            return a;
        }
        if (wait == line::Wait::Interrupted) {
            a.stopped = true;
            return a;
        }
        if (stream_.EchoDropped())
            echoes_ = true;
        ReplyReader reply = stream_.Reply();
        a.result = ResultOf(reply.Judge(), !reply.Bytes().empty());
        if (a.result == Result::Timeout && !link_->FramingFault().empty())
            a.result = Result::Other;  // a frame came, and was no reply
        watch_.Count(stream_.ForeignFrames());
        if (wait == line::Wait::Complete && a.result == Result::Ok) {
            switch (watch_.After(*link_, query, expected, reply.Bytes(), nullptr)) {
            case line::OtherMasterWatch::Told::Ours: break;
            case line::OtherMasterWatch::Told::Behind:
                reply.Restart(expected);
                reply.Feed(watch_.Behind());
                break;
            // A reply that cannot be told from another master's is no reading,
            // but the module answered: no missed poll.
            case line::OtherMasterWatch::Told::NotOurs:
            case line::OtherMasterWatch::Told::Ambiguous:
                a.result = Result::Other;
                a.answeredUnread = true;
                break;
            }
        } else if (a.result != Result::Ok) {
            watch_.Unanswered();
        }
        a.foreign = watch_.Frames();
        a.otherMaster = watch_.Present();
        if (!reply.Bytes().empty() && reply.Complete())
            a.seconds = std::chrono::duration<double>(end - start).count();
        if (a.result == Result::Ok) {
            a.reading = ReadingOfReply(reply.Bytes());
            if (!a.reading)
                a.result = Result::Other;
        }
        return a;
    }

    Passed Pass(std::span<const std::uint8_t> request, std::chrono::milliseconds timeout) override
    {
        Passed p;
        if (link_->Reopens() && !link_->IsOpen() && !link_->Discard()) {
            p.lineLost = p.cannotConnect = true;
            return p;
        }
        const auto start = line::Clock::now();
        if (!link_->Discard() || !link_->Write(request)) {
            p.lineLost = !(stop_ && *stop_) && !link_->Reopens();
            return p;
        }
        PassReply reply(request, echoes_);
        const auto wait = line::ReadReply(*link_, reply, start + timeout, stop_);
        // A client's exchange is none of the watch's: what follows it is not heard as another master's.
        watch_.Unanswered();
        if (wait == line::Wait::LineLost && !link_->Reopens()) {
            p.lineLost = true;
            return p;
        }
        switch (reply.Judge()) {
        case PassReply::Verdict::Good:
            p.kind = Passed::Kind::Reply;
            p.reply.assign(reply.Bytes().begin(), reply.Bytes().end());
            break;
        case PassReply::Verdict::Damaged: p.kind = Passed::Kind::Damaged; break;
        case PassReply::Verdict::NoAnswer: p.kind = Passed::Kind::NoAnswer; break;
        }
        return p;
    }

    std::string LostText() const override { return link_ ? Said(*link_) : std::string(); }
    void StopBy(const volatile std::sig_atomic_t* stop) override { stop_ = stop; }

private:
    static std::string Said(const line::Link& link)
    {
        const std::string described = link.Describe();
        return described.empty() ? line::ErrorText(link.Error(), false, line::ErrnoContext::Device) : described;
    }

    LineConfig line_;
    std::unique_ptr<line::Link> link_;
    EchoMode echo_ = EchoMode::Auto;
    bool echoes_ = false;  // the polls saw the line bring their requests back
    std::string note_;     // a line for the tty's lock file
    line::StopFlag stop_ = nullptr;
    // Kept from exchange to exchange: its room is taken once.
    OwnReply stream_{CmdFrame{}, ExpectQueryReply(CmdFrame{}), EchoMode::Off};
    line::OtherMasterWatch watch_{true, line::FrameGap::Rule(9600)};
};

}  // namespace

std::optional<Reading> ReadingOfReply(std::span<const std::uint8_t> reply)
{
    const auto t = RegisterOf(reply, 0), h = RegisterOf(reply, 1);
    if (!t || !h || IsErrorMark(*t) || IsErrorMark(*h))
        return std::nullopt;
    Reading r;
    r.temperature = *ReadingOf(*t, "0");
    r.humidity = *ReadingOf(*h, "0");
    StampNow(r);
    return r;
}

void StampNow(Reading& r)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    r.time = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1'000'000) / 1000.0;
    r.isoTime = line::IsoTime(now);
}

std::unique_ptr<PollLink> MakeLink(const LineConfig& line) { return std::make_unique<LineLink>(line); }

}  // namespace qz::monitor
