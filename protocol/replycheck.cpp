#include "protocol/replycheck.h"

#include <algorithm>
#include <cstdio>

namespace qz {

namespace {

constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kExceptionLength = 5;
constexpr std::uint8_t kExceptionBit = 0x80;

std::string Byte(std::uint8_t b) { return FormatHex(b); }

}  // namespace

Expectation ExpectQueryReply(const CmdFrame& query)
{
    return {Expectation::Form::Registers, query[1], query[0], query[5]};
}

Expectation ExpectReadAddressReply()
{
    const CmdFrame frame = ReadAddressFrame();
    return {Expectation::Form::Echo, frame[1], std::nullopt, 0};
}

Expectation ExpectChangeAddressReply(const CmdFrame& change)
{
    return {Expectation::Form::Echo, change[1], change[5], 0};
}

Expectation ExpectCalibrationReply()
{
    return {Expectation::Form::Echo, 0x06, std::nullopt, 0};
}

bool ReplyReader::IsException() const
{
    return bytes_.size() >= 2 && expected_.function < kExceptionBit &&
           bytes_[1] == (expected_.function | kExceptionBit);
}

std::size_t ReplyReader::Length() const
{
    if (IsException())
        return kExceptionLength;
    if (expected_.form == Expectation::Form::Echo)
        return kEchoLength;
    return static_cast<std::size_t>(QueryReplyLength(expected_.registers));
}

std::size_t ReplyReader::Missing() const
{
    const std::size_t length = Length();
    return bytes_.size() >= length ? 0 : length - bytes_.size();
}

std::size_t ReplyReader::Feed(std::span<const std::uint8_t> bytes)
{
    std::size_t taken = 0;
    // One byte at a time up to byte 1, which may shorten the reply.
    while (taken < bytes.size() && Missing() > 0) {
        const std::size_t step = bytes_.size() < 2 ? 1 : std::min(Missing(), bytes.size() - taken);
        bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                      bytes.begin() + static_cast<std::ptrdiff_t>(taken + step));
        taken += step;
    }
    return taken;
}

Verdict ReplyReader::Judge() const
{
    if (!Complete())
        return Verdict::Incomplete;
    if (!CrcMatches(bytes_))
        return Verdict::BadChecksum;
    if (expected_.address && bytes_[0] != *expected_.address)
        return Verdict::BadAddress;
    if (IsException())
        return Verdict::Exception;
    if (bytes_[1] != expected_.function)
        return Verdict::BadFunction;
    if (expected_.form == Expectation::Form::Registers && bytes_[2] != 2 * expected_.registers)
        return Verdict::BadLength;
    return Verdict::Good;
}

ReplyStream::ReplyStream(const CmdFrame& command, Expectation expected, EchoMode echo)
    : command_(command), expected_(expected), echo_(echo)
{
}

bool ReplyStream::Begins(std::uint8_t address, std::uint8_t function) const
{
    if (expected_.address && address != *expected_.address)
        return false;
    return function == expected_.function ||
           (expected_.function < kExceptionBit && function == (expected_.function | kExceptionBit));
}

void ReplyStream::DropJunk()
{
    junk_.push_back(received_[at_]);
    ++at_;
}

void ReplyStream::Search()
{
    while (!settled_ && at_ < received_.size()) {
        const std::size_t left = received_.size() - at_;
        const std::uint8_t* here = received_.data() + at_;
        if (echo_ != EchoMode::Off && !echoSeen_) {
            const std::size_t n = std::min(left, command_.size());
            if (std::equal(here, here + n, command_.begin())) {
                if (n < command_.size())
                    return;  // the echo, or a reply that begins as the command does
                echoSeen_ = true;
                at_ += command_.size();
                continue;
            }
            if (echo_ == EchoMode::On) {
                DropJunk();  // nothing counts before the echo
                continue;
            }
        }
        if (left < 2) {
            if (expected_.address && here[0] != *expected_.address)
                DropJunk();
            return;
        }
        if (!Begins(here[0], here[1])) {
            DropJunk();
            continue;
        }
        ReplyReader candidate(expected_);
        candidate.Feed({here, left});
        if (!candidate.Complete())
            return;
        if (candidate.Judge() != Verdict::BadChecksum) {
            settled_ = true;
            settledBy_ = std::move(candidate);
            return;
        }
        if (!firstBad_) {
            badCameFirst_ = junk_.empty();
            firstBad_ = std::move(candidate);
        }
        DropJunk();  // a false beginning, or a damaged reply: look one byte on
    }
}

std::size_t ReplyStream::Feed(std::span<const std::uint8_t> bytes)
{
    if (settled_)
        return 0;
    const std::size_t before = received_.size();
    received_.insert(received_.end(), bytes.begin(), bytes.end());
    Search();
    if (!settled_)
        return bytes.size();
    // The reply may lie within bytes taken before, behind a beginning that
    // waited for more: then nothing of these is taken.
    const std::size_t end = at_ + settledBy_->Bytes().size();
    received_.resize(end);
    return end > before ? end - before : 0;
}

std::size_t ReplyStream::Missing() const
{
    if (settled_)
        return 0;
    const std::size_t left = received_.size() - at_;
    if (echo_ != EchoMode::Off && !echoSeen_ && left < command_.size())
        return command_.size() - left;
    if (left >= 2) {
        ReplyReader candidate(expected_);
        candidate.Feed({received_.data() + at_, left});
        return std::max<std::size_t>(1, candidate.Missing());
    }
    return 2 - left;
}

ReplyReader ReplyStream::Reply() const
{
    if (settledBy_)
        return *settledBy_;
    // A module at the fixed address FA answers a command sent there with
    // the command's own bytes: taken for the echo, and then the reply.
    if (echo_ == EchoMode::Auto && echoSeen_) {
        ReplyReader echoed(expected_);
        echoed.Feed(command_);
        if (echoed.Judge() == Verdict::Good)
            return echoed;
    }
    if (firstBad_)
        return *firstBad_;
    const std::size_t left = received_.size() - at_;
    if (left >= 2 && Begins(received_[at_], received_[at_ + 1])) {
        ReplyReader partial(expected_);
        partial.Feed({received_.data() + at_, left});
        return partial;
    }
    // A whole reply from another module, dropped as junk: named as such.
    if (expected_.address) {
        Expectation anyAddress = expected_;
        anyAddress.address.reset();
        for (std::size_t i = 0; i + 2 <= junk_.size(); ++i) {
            ReplyReader other(anyAddress);
            other.Feed({junk_.data() + i, junk_.size() - i});
            if (other.Complete() && CrcMatches(other.Bytes())) {
                ReplyReader named(expected_);
                named.Feed(other.Bytes());
                if (named.Judge() != Verdict::Good)  // a good one before an awaited echo stays junk
                    return named;
            }
        }
    }
    return ReplyReader(expected_);
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string text = CommandEcho(bytes);
    if (!text.empty())
        text.pop_back();
    return text;
}

std::string Describe(const ReplyReader& reply)
{
    const auto& b = reply.Bytes();
    const Expectation& e = reply.Expected();
    std::string what;
    switch (reply.Judge()) {
    case Verdict::Good:
        return "应答正确：" + Hex(b);
    case Verdict::Incomplete:
        what = "应答不完整：收到 " + std::to_string(b.size()) + " 字节，应为 " +
               std::to_string(b.size() + reply.Missing()) + " 字节";
        break;
    case Verdict::BadChecksum: {
        const Crc16Bytes crc = ExpectedCrc(b);
        what = "应答校验和错误：应为 " + Byte(crc.HiByte) + " " + Byte(crc.LoByte) + "，收到 " +
               Byte(b[b.size() - 2]) + " " + Byte(b[b.size() - 1]);
        break;
    }
    case Verdict::BadAddress:
        what = "应答地址错误：应为 " + std::to_string(*e.address) + "，收到 " + std::to_string(b[0]);
        break;
    case Verdict::BadFunction:
        what = "应答功能码错误：应为 " + Byte(e.function) + "，收到 " + Byte(b[1]);
        break;
    case Verdict::BadLength:
        what = "应答字节数错误：应为 " + std::to_string(2 * e.registers) + "，收到 " +
               std::to_string(b[2]);
        break;
    case Verdict::Exception:
        what = "模块拒绝了命令：异常码 " + Byte(b[2]);
        break;
    }
    return what + "（应答：" + (b.empty() ? std::string("无") : Hex(b)) + "）";
}

}  // namespace qz
