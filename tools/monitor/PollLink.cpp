#include "tools/monitor/PollLink.h"

#include "protocol/frames.h"
#include "protocol/reply.h"
#include "tools/cli/Output.h"
#include "tools/cli/ReplyCheck.h"
#include "tools/cli/TtyLine.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qz::monitor {

namespace {

Result ResultOf(cli::Verdict verdict, bool anyBytes)
{
    switch (verdict) {
    case cli::Verdict::Good: return Result::Ok;
    case cli::Verdict::BadChecksum: return Result::Checksum;
    case cli::Verdict::Exception: return Result::Exception;
    case cli::Verdict::Incomplete: return anyBytes ? Result::Other : Result::Timeout;
    default: return Result::Other;
    }
}

std::string SystemText(int error)
{
    switch (error) {
    case ENOENT: return "设备不存在";
    case EACCES:
    case EPERM: return "没有访问权限（请把服务的用户加入 dialout 组）";
    case EBUSY: return "串口已被占用";
    case EIO: return "输入输出错误：设备已拔出或出现故障";
    case ENXIO:
    case ENODEV: return "设备不存在或未连接";
    case ENOTTY: return "不是串口设备，或驱动不支持该操作";
    default: return std::strerror(error);
    }
}

class TtyLink final : public PollLink {
public:
    explicit TtyLink(const LineConfig& line) : line_(line) {}

    bool Open(std::string& error) override
    {
        if (line_.port.find("://") != std::string::npos) {
            error = "此版本尚不支持网络线路：" + line_.port;
            return false;
        }
        if (tty_.Open(line_.port, line_.baud))
            return true;
        if (tty_.FailedStep() == cli::TtyLine::Step::Held)
            error = "串口已被占用：" + line_.port + (tty_.Holder().empty() ? "" : "：" + tty_.Holder());
        else
            error = "无法打开 " + line_.port + "：" + SystemText(tty_.Error());
        return false;
    }

    void Close() override { tty_ = cli::TtyLine(); }

    Answer Ask(int address, std::chrono::milliseconds timeout) override
    {
        Answer a;
        const CmdFrame query = QueryFrame(static_cast<std::uint8_t>(address), 3, 0, 2);
        const cli::Expectation expected = cli::ExpectQueryReply(query);
        const auto start = cli::TtyLine::Clock::now();
        tty_.Discard();
        if (!tty_.Write(query)) {
            a.lineLost = true;
            return a;
        }
        cli::ReplyStream stream(query, expected, cli::EchoMode::Auto);
        const auto wait = tty_.Read(stream, start + timeout);
        const auto end = cli::TtyLine::Clock::now();
        if (wait == cli::TtyLine::Wait::LineLost) {
            a.lineLost = true;
            return a;
        }
        const cli::ReplyReader reply = stream.Reply();
        a.result = ResultOf(reply.Judge(), !reply.Bytes().empty());
        if (!reply.Bytes().empty() && reply.Complete())
            a.seconds = std::chrono::duration<double>(end - start).count();
        if (a.result == Result::Ok) {
            a.reading = ReadingOfReply(reply.Bytes());
            if (!a.reading)
                a.result = Result::Other;
        }
        return a;
    }

    std::string LostText() const override { return SystemText(tty_.Error()); }

private:
    LineConfig line_;
    cli::TtyLine tty_;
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

std::unique_ptr<PollLink> MakeLink(const LineConfig& line) { return std::make_unique<TtyLink>(line); }

}  // namespace qz::monitor
