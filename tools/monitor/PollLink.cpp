#include "tools/monitor/PollLink.h"

#include "line/ErrnoText.h"
#include "line/LineAddress.h"
#include "line/NetLink.h"
#include "line/Overheard.h"
#include "line/ReadReply.h"
#include "line/TtyLink.h"
#include "protocol/foreign.h"
#include "protocol/frames.h"
#include "protocol/reply.h"
#include "protocol/replycheck.h"
#include "tools/cli/Output.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

// A device's errno for the log, with the service's own fix where there is one.
std::string DeviceText(int error)
{
    std::string text = line::ErrorText(error, false);
    if (error == EACCES || error == EPERM)
        text += "（请把服务的用户加入 dialout 组）";
    return text;
}

// The line under the monitor's one exchange: a tty, or a network link.
class LineLink final : public PollLink {
public:
    explicit LineLink(const LineConfig& line) : line_(line) {}

    bool Open(std::string& error) override
    {
        const line::ParsedLine parsed = line::ParseLineAddress(line_.port);
        if (!parsed.address) {
            error = parsed.error;
            return false;
        }
        if (parsed.address->IsNetwork()) {
            std::unique_ptr<line::TcpLink> net;
            if (parsed.address->kind == line::LineAddress::Kind::RtuOverTcp)
                net = std::make_unique<line::RtuTcpLink>(*parsed.address, line::NetOptions{});
            else
                net = std::make_unique<line::MbapLink>(*parsed.address, line::NetOptions{});
            if (!net->Connect()) {
                error = Said(*net);  // names the address and the cause
                return false;
            }
            echo_ = EchoMode::Off;
            net_ = net.get();
            // A Modbus TCP gateway hands up only our own transactions' replies.
            watch_ = line::OtherMasterWatch(parsed.address->kind != line::LineAddress::Kind::ModbusTcp,
                                            line::FrameSilence(9600));
            link_ = std::move(net);
            return true;
        }
        auto tty = std::make_unique<line::TtyLink>();
        if (!tty->Open(line_.port, line_.baud)) {
            if (line::OnlyExclusiveHolds(tty->Error(), tty->Holder()))
                error = "串口已被占用：" + line_.port + "：" + line::ExclusiveCauseText() + "；" +
                        line::ExclusiveFixText(RealPath(line_.port)) +
                        "；在 systemd 下重启本服务也会解除（启动前以 root 执行 qz7731r-monitor --clear-exclusive）";
            else if (tty->FailedStep() == line::TtyLink::Step::Held)
                error = "串口已被占用：" + line_.port + (tty->Holder().empty() ? "" : "：" + tty->Holder());
            else
                error = "无法打开 " + line_.port + "：" + DeviceText(tty->Error());
            return false;
        }
        echo_ = EchoMode::Auto;
        watch_ = line::OtherMasterWatch(true, line::FrameSilence(line_.baud));
        link_ = std::move(tty);
        return true;
    }

    void Close() override
    {
        net_ = nullptr;
        link_.reset();
    }

    Answer Ask(int address, std::chrono::milliseconds timeout) override
    {
        Answer a;
        const CmdFrame query = QueryFrame(static_cast<std::uint8_t>(address), 3, 0, 2);
        // A network line whose connection went connects anew here: when it
        // cannot, the line is down (told once), not each module silent.
        if (net_ && !net_->IsOpen() && !net_->Connect()) {
            a.lineLost = a.cannotConnect = true;
            return a;
        }
        // What came since the last whole reply was asked by nobody here.
        watch_.Before(*link_, query, nullptr);
        const auto start = line::Clock::now();
        if (!link_->Discard() || !link_->Write(query)) {
            a.lineLost = !link_->Reopens();
            a.result = Result::Other;
            return a;
        }
        const Expectation expected = ExpectQueryReply(query);
        OwnReply stream(query, expected, echo_);
        const auto wait = line::ReadReply(*link_, stream, start + timeout);
        const auto end = line::Clock::now();
        if (wait == line::Wait::LineLost && !link_->Reopens()) {
            a.lineLost = true;
            return a;
        }
        const ReplyReader reply = stream.Reply();
        a.result = ResultOf(reply.Judge(), !reply.Bytes().empty());
        watch_.Count(stream.ForeignFrames());
        // A reply that cannot be told from another master's is no reading.
        if (wait == line::Wait::Complete && a.result == Result::Ok && watch_.After(*link_, query, expected, nullptr))
            a.result = Result::Other;
        else if (a.result != Result::Ok)
            watch_.Unanswered();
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

    std::string LostText() const override { return link_ ? Said(*link_) : std::string(); }

private:
    static std::string Said(const line::Link& link)
    {
        const std::string described = link.Describe();
        return described.empty() ? DeviceText(link.Error()) : described;
    }

    static std::string RealPath(const std::string& path)
    {
        char real[PATH_MAX];
        return realpath(path.c_str(), real) ? std::string(real) : path;
    }

    LineConfig line_;
    std::unique_ptr<line::Link> link_;
    line::TcpLink* net_ = nullptr;  // link_ when it is a network link
    EchoMode echo_ = EchoMode::Auto;
    line::OtherMasterWatch watch_{true, line::FrameSilence(9600)};
};

}  // namespace

std::optional<Reading> ReadingOfReply(const std::vector<std::uint8_t>& reply)
{
    if (reply.size() < 9)
        return std::nullopt;
    const auto word = [&](std::size_t at) { return static_cast<std::uint16_t>(reply[at] << 8 | reply[at + 1]); };
    const std::uint16_t t = word(3), h = word(5);
    if (t == 0xFFFF || h == 0xFFFF)
        return std::nullopt;
    Reading r;
    r.temperature = *ReadingOf(t, "0");
    r.humidity = *ReadingOf(h, "0");
    StampNow(r);
    return r;
}

void StampNow(Reading& r)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    r.time = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1'000'000) / 1000.0;
    r.isoTime = cli::IsoTime(now);
}

std::unique_ptr<PollLink> MakeLink(const LineConfig& line) { return std::make_unique<LineLink>(line); }

}  // namespace qz::monitor
