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
    return size_ >= 2 && expected_.function < kExceptionBit && bytes_[1] == (expected_.function | kExceptionBit);
}

std::size_t ReplyReader::Length() const { return LengthOf(expected_, Bytes()); }

std::size_t ReplyReader::Missing() const
{
    const std::size_t length = Length();
    return size_ >= length ? 0 : length - size_;
}

std::size_t ReplyReader::Feed(std::span<const std::uint8_t> bytes)
{
    verdict_.reset();
    // Byte 1 may shorten the reply: with it at hand, all in one step.
    if (size_ == 0 && bytes.size() >= 2) {
        const std::size_t taken = std::min({bytes.size(), LengthOf(expected_, bytes), kLongest});
        std::copy_n(bytes.begin(), taken, bytes_.begin());
        size_ = taken;
        return taken;
    }
    std::size_t taken = 0;
    // One byte at a time up to byte 1, which may shorten the reply.
    while (taken < bytes.size() && Missing() > 0 && size_ < kLongest) {
        const std::size_t step = size_ < 2 ? 1 : std::min({Missing(), bytes.size() - taken, kLongest - size_});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), step,
                    bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += step;
        taken += step;
    }
    return taken;
}

Verdict ReplyReader::JudgeBytes(bool settled) const
{
    if (!settled && !Complete())
        return Verdict::Incomplete;
    if (!settled && !CrcMatches(Bytes()))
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

std::size_t ReplyReader::LengthOf(const Expectation& expected, std::span<const std::uint8_t> first)
{
    if (first.size() >= 2 && expected.function < kExceptionBit && first[1] == (expected.function | kExceptionBit))
        return kExceptionLength;
    if (expected.form == Expectation::Form::Echo)
        return kEchoLength;
    return static_cast<std::size_t>(QueryReplyLength(expected.registers));
}

ReplyStream::ReplyStream(const CmdFrame& command, Expectation expected, EchoMode echo)
    : command_(command), expected_(expected), echo_(echo), settledBy_(expected), firstBad_(expected),
      account_(expected)
{
}

void ReplyStream::Restart(const CmdFrame& command, Expectation expected, EchoMode echo)
{
    command_ = command;
    expected_ = expected;
    echo_ = echo;
    size_ = at_ = 0;
    echoSeen_ = settled_ = hasFirstBad_ = badCameFirst_ = false;
    replyLength_ = 0;
    junk_.clear();
    junkCount_ = 0;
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
    if (junk_.size() < kJunkKept)
        junk_.push_back(window_[at_]);
    ++junkCount_;
    ++at_;
}

void ReplyStream::Search()
{
    while (!settled_ && at_ < size_) {
        const std::size_t left = size_ - at_;
        const std::uint8_t* here = window_.data() + at_;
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
        // Judged once, when the whole of its length has come.
        const std::size_t length = ReplyReader::LengthOf(expected_, {here, 2});
        if (left < length)
            return;
        const std::span<const std::uint8_t> candidate(here, length);
        if (CrcMatches(candidate)) {
            Settle(candidate);
            return;
        }
        if (!hasFirstBad_) {
            badCameFirst_ = junkCount_ == 0;
            hasFirstBad_ = true;
            firstBad_.Restart(expected_);
            firstBad_.Feed(candidate);
        }
        DropJunk();  // a false beginning, or a damaged reply: look one byte on
    }
}

void ReplyStream::Settle(std::span<const std::uint8_t> candidate)
{
    settled_ = true;
    replyLength_ = candidate.size();
    settledBy_.expected_ = expected_;
    std::copy(candidate.begin(), candidate.end(), settledBy_.bytes_.begin());  // its length is the reply's
    settledBy_.size_ = candidate.size();
    settledBy_.verdict_ = settledBy_.JudgeBytes(true);  // whole, its checksum known to fit
}

std::size_t ReplyStream::FeedChecked(std::span<const std::uint8_t> frame)
{
    // Where the search would look at anything but this frame's beginning
    // (bytes held already, an echo awaited or one the frame may be), the
    // frame goes the common way.
    const auto beginsAsCommand = [&] {
        // A reply differs from the command within a few bytes: no library call.
        for (std::size_t i = 0; i < std::min(frame.size(), command_.size()); ++i) {
            if (frame[i] != command_[i])
                return false;
        }
        return true;
    };
    const bool maybeEcho = echo_ != EchoMode::Off && !echoSeen_ && (echo_ == EchoMode::On || beginsAsCommand());
    if (settled_ || size_ != 0 || frame.size() < 2 || maybeEcho || !Begins(frame[0], frame[1]) ||
        frame.size() != ReplyReader::LengthOf(expected_, frame.first(2)))
        return Feed(frame);
    Settle(frame);
    return frame.size();
}

std::size_t ReplyStream::Feed(std::span<const std::uint8_t> bytes)
{
    std::size_t taken = 0;
    while (!settled_ && taken < bytes.size()) {
        if (at_ > 0 && size_ == kWindow) {
            // Only the bytes from the present beginning on are held.
            std::copy(window_.begin() + static_cast<std::ptrdiff_t>(at_),
                      window_.begin() + static_cast<std::ptrdiff_t>(size_), window_.begin());
            size_ -= at_;
            at_ = 0;
        }
        const std::size_t before = size_;
        const std::size_t n = std::min(kWindow - size_, bytes.size() - taken);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n,
                    window_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += n;
        Search();
        if (!settled_) {
            taken += n;
            continue;
        }
        // The reply may lie within bytes taken before, behind a beginning
        // that waited for more: then nothing of these is taken.
        const std::size_t end = at_ + replyLength_;
        size_ = end;
        taken += end > before ? end - before : 0;
    }
    return taken;
}

std::size_t ReplyStream::Missing() const
{
    if (settled_)
        return 0;
    const std::size_t left = size_ - at_;
    if (echo_ != EchoMode::Off && !echoSeen_ && left < command_.size()) {
        const std::size_t echoRest = command_.size() - left;
        if (echo_ == EchoMode::On)
            return echoRest;
        // The reply may come without the echo: the longer of the two, so
        // that a reply on a paced line is asked for whole.
        const std::size_t reply = ReplyReader::LengthOf(expected_, {window_.data() + at_, std::min<std::size_t>(left, 2)});
        return std::max(echoRest, reply > left ? reply - left : 0);
    }
    if (left >= 2) {
        const std::size_t length = ReplyReader::LengthOf(expected_, {window_.data() + at_, 2});
        return std::max<std::size_t>(1, length > left ? length - left : 0);
    }
    return 2 - left;
}

const ReplyReader& ReplyStream::Account() const
{
    // A module at the fixed address FA answers a command sent there with
    // the command's own bytes: taken for the echo, and then the reply.
    if (echo_ == EchoMode::Auto && echoSeen_) {
        account_.Restart(expected_);
        account_.Feed(command_);
        if (account_.Judge() == Verdict::Good)
            return account_;
    }
    if (hasFirstBad_)
        return firstBad_;
    account_.Restart(expected_);
    const std::size_t left = size_ - at_;
    if (left >= 2 && Begins(window_[at_], window_[at_ + 1])) {
        account_.Feed({window_.data() + at_, left});
        return account_;
    }
    // A whole reply from another module, dropped as junk: named as such.
    if (expected_.address) {
        Expectation anyAddress = expected_;
        anyAddress.address.reset();
        for (std::size_t i = 0; i + 2 <= junk_.size(); ++i) {
            ReplyReader other(anyAddress);
            other.Feed({junk_.data() + i, junk_.size() - i});
            if (other.Complete() && CrcMatches(other.Bytes())) {
                account_.Restart(expected_);
                account_.Feed(other.Bytes());
                if (account_.Judge() != Verdict::Good)  // a good one before an awaited echo stays junk
                    return account_;
            }
        }
        account_.Restart(expected_);
    }
    return account_;
}

std::optional<std::size_t> ReplyPduLength(std::span<const std::uint8_t> request, std::uint8_t function)
{
    if (request.size() < 2)
        return std::nullopt;
    if (request[1] < kExceptionBit && function == (request[1] | kExceptionBit))
        return 2;  // the function, the exception code
    if (function != request[1])
        return std::nullopt;
    switch (function) {
    case 0x03:
    case 0x04:  // the function, the byte count, two bytes a register
        if (request.size() < 6)
            return std::nullopt;
        return 2 + 2 * static_cast<std::size_t>(request[4] << 8 | request[5]);
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
    case 0x25:  // the request's bytes 1 to 5 again (the module's read of its address too)
        return 5;
    default: return std::nullopt;
    }
}

WireMatch MatchRequest(std::span<const std::uint8_t> request, std::span<const std::uint8_t> pdu)
{
    if (pdu.empty() || request.size() < 2)
        return WireMatch::OtherFunction;
    const bool refusal = request[1] < kExceptionBit && pdu[0] == (request[1] | kExceptionBit);
    if (pdu[0] != request[1] && !refusal)
        return WireMatch::OtherFunction;
    const std::optional<std::size_t> length = ReplyPduLength(request, pdu[0]);
    if (length && pdu.size() != *length)
        return WireMatch::OtherLength;
    // A register reply's own byte count must agree with its length.
    if (!refusal && (pdu[0] == 0x03 || pdu[0] == 0x04) && (pdu.size() < 2 || pdu[1] + 2U != pdu.size()))
        return WireMatch::OtherLength;
    return WireMatch::Ours;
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
    const std::span<const std::uint8_t> b = reply.Bytes();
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
