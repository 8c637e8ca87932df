#include "protocol/passreply.h"

#include "protocol/frames.h"

#include <algorithm>

namespace qz {

namespace {

constexpr std::uint8_t kFixedAddress = 0xFA;

// Functions whose reply is address, function, four bytes, checksum: writes
// answered with what was written, and the module's read-address.
bool EightByteReply(std::uint8_t function)
{
    return function == 0x05 || function == 0x06 || function == 0x08 || function == 0x0B || function == 0x0F ||
           function == 0x10 || function == 0x25;
}

// Functions whose reply carries a byte count in its third byte.
bool CountedReply(std::uint8_t function)
{
    return (function >= 0x01 && function <= 0x04) || function == 0x0C || function == 0x11 || function == 0x14 ||
           function == 0x15 || function == 0x17;
}

}  // namespace

PassReply::PassReply(std::span<const std::uint8_t> request, bool dropEcho)
    : request_(request.begin(), request.end()), dropEcho_(dropEcho)
{
}

std::size_t PassReply::Length() const
{
    const std::size_t have = bytes_.size() - start_;
    if (have < 2)
        return 0;
    const std::uint8_t function = bytes_[start_ + 1];
    if (function & 0x80)
        return 5;
    if (EightByteReply(function))
        return 8;
    if (function == 0x16)
        return 10;
    if (CountedReply(function))
        return have < 3 ? 0 : 5 + static_cast<std::size_t>(bytes_[start_ + 2]);
    return 0;
}

std::size_t PassReply::Missing() const
{
    const std::size_t have = bytes_.size() - start_;
    // While the request's echo may still be coming, nothing beyond it is asked for.
    if (!echoDropped_ && have < request_.size() &&
        std::equal(bytes_.begin() + static_cast<std::ptrdiff_t>(start_), bytes_.end(), request_.begin()))
        return request_.size() - have;
    const std::size_t length = Length();
    if (length == 0)
        return have < 3 ? 3 - have : 1;
    return have >= length ? 0 : length - have;
}

std::size_t PassReply::Feed(std::span<const std::uint8_t> bytes)
{
    std::size_t taken = 0;
    while (taken < bytes.size() && !Complete()) {
        const std::size_t step = std::min(Missing(), bytes.size() - taken);
        bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                      bytes.begin() + static_cast<std::ptrdiff_t>(taken + step));
        taken += step;
        // The request's own bytes first: its echo, unless they are the reply
        // (a write answered with what was written) on a line without echo.
        const bool identical = bytes_.size() - start_ == request_.size() &&
                               std::equal(request_.begin(), request_.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
        if (!echoDropped_ && identical && request_.size() >= 2 &&
            (dropEcho_ || !EightByteReply(request_[1]))) {
            start_ = bytes_.size();
            echoDropped_ = true;
        }
    }
    return taken;
}

bool PassReply::Settling() const
{
    const std::size_t have = bytes_.size() - start_;
    return have >= 2 && Length() == 0 && !Complete();
}

std::span<const std::uint8_t> PassReply::Bytes() const
{
    return std::span<const std::uint8_t>(bytes_).subspan(start_);
}

PassReply::Verdict PassReply::Judge() const
{
    const auto reply = Bytes();
    if (reply.empty())
        return Verdict::NoAnswer;
    const std::size_t length = Length();
    const bool whole = length == 0 ? reply.size() >= 4 : reply.size() == length;
    if (!whole || !CrcMatches(reply))
        return Verdict::Damaged;
    // The module answers a change of its address from the address it has just taken.
    const bool addressChange = request_.size() == 8 && request_[1] == 0x06 && request_[2] == 0x0B && request_[3] == 0;
    const std::uint8_t from = addressChange && reply[1] == 0x06 ? request_[5] : request_[0];
    if (request_[0] != kFixedAddress && reply[0] != from)
        return Verdict::Damaged;
    return Verdict::Good;
}

}  // namespace qz
