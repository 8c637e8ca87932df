#include "serial/MbapFraming.h"

#include "protocol/frames.h"

namespace qz {

namespace {

constexpr std::size_t kMaxPduLength = 253;

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> MbapRequest(std::span<const std::uint8_t> rtuFrame,
                                                     std::uint16_t transaction)
{
    // address, at least a function code, two checksum bytes
    if (rtuFrame.size() < 4 || rtuFrame.size() - 3 > kMaxPduLength || !CrcMatches(rtuFrame))
        return std::nullopt;
    const auto pdu = rtuFrame.subspan(1, rtuFrame.size() - 3);
    const std::size_t length = pdu.size() + 1;  // the unit identifier counts
    std::vector<std::uint8_t> request = {
        static_cast<std::uint8_t>(transaction >> 8), static_cast<std::uint8_t>(transaction & 0xFF),
        0, 0,
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
        rtuFrame[0]};
    request.insert(request.end(), pdu.begin(), pdu.end());
    return request;
}

void MbapReplies::Discard()
{
    notMbap_ = false;
    // A reply half in keeps its place in the stream: when the rest comes it
    // is recognised as stale and dropped whole.
}

void MbapReplies::Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& rtu)
{
    if (notMbap_) {
        rtu.insert(rtu.end(), bytes.begin(), bytes.end());
        return;
    }
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    while (partial_.size() - at >= 6) {
        const std::size_t length = static_cast<std::size_t>(partial_[at + 4] << 8 | partial_[at + 5]);
        if (Word(partial_, at + 2) != 0 || length < 2 || length > kMaxPduLength + 1) {
            notMbap_ = true;
            rtu.insert(rtu.end(), partial_.begin() + static_cast<std::ptrdiff_t>(at), partial_.end());
            partial_.clear();
            return;
        }
        if (partial_.size() - at < 6 + length)
            break;
        if (expected_ && Word(partial_, at) == *expected_) {
            const auto unitAndPdu = partial_.begin() + static_cast<std::ptrdiff_t>(at + 6);
            std::vector<std::uint8_t> reply(unitAndPdu, unitAndPdu + static_cast<std::ptrdiff_t>(length));
            AppendCrc(reply);
            rtu.insert(rtu.end(), reply.begin(), reply.end());
        }
        at += 6 + length;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace qz
