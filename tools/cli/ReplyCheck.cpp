/*
 * Derives from a command what its reply must look like, gathers reply bytes up to that length and
 * judges them. The Expect functions build an Expectation; a ReplyReader made from it takes bytes
 * through Feed, and Judge gives the Verdict that Describe puts into words. The length is worked
 * out afresh from the bytes held, so an exception reply shortens the wait as soon as its function
 * byte is in.
 */
#include "tools/cli/ReplyCheck.h"

#include <algorithm>
#include <cstdio>

namespace qz::cli {

namespace {

constexpr std::size_t kEchoLength = 8;
constexpr std::size_t kExceptionLength = 5;
constexpr std::uint8_t kExceptionBit = 0x80;

std::string Byte(std::uint8_t b) { return FormatHex(b); }

}  // namespace

Expectation ExpectQueryReply(const CmdFrame& query)
{
    // Byte 5 of the query serves as the register count: with 2 there, the reply's byte count must
    // be 4.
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
    // A function code with the top bit already set is left out, because OR-ing in 0x80 would not
    // change it and an ordinary reply would pass for a refusal. For function 06 the refusal
    // carries 86.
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
        // With 2 bytes of an 8-byte echo held and 10 more on offer, the step is 6 and the other 4
        // stay with the caller.
        const std::size_t step = bytes_.size() < 2 ? 1 : std::min(Missing(), bytes.size() - taken);
        bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                      bytes.begin() + static_cast<std::ptrdiff_t>(taken + step));
        taken += step;
    }
    return taken;
}

Verdict ReplyReader::Judge() const
{
    // Completeness comes first because the later tests index into the bytes. The checksum comes
    // before the fields, since a damaged byte could look like a wrong address or a refusal.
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

std::string Hex(std::span<const std::uint8_t> bytes)
{
    // The echo text ends in a separator, which is cut off; pop_back on an empty string would be
    // undefined.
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

}  // namespace qz::cli
