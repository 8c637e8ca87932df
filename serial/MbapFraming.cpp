#include "serial/MbapFraming.h"

namespace qz {

void MbapReplies::Discard()
{
    // A reply half in keeps its place in the stream: when the rest comes it
    // is recognised as stale and dropped whole.
    gatherer_.Resume();
}

void MbapReplies::Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& rtu)
{
    std::vector<std::uint8_t> notMbap;
    for (const auto& reply : gatherer_.Feed(bytes, &notMbap)) {
        if (expected_ && reply.transaction == *expected_)
            rtu.insert(rtu.end(), reply.frame.begin(), reply.frame.end());
    }
    rtu.insert(rtu.end(), notMbap.begin(), notMbap.end());
}

}  // namespace qz
