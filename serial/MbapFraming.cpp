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
    // What is no MBAP comes after the replies before it, as on the wire.
    gatherer_.Feed(
        bytes,
        [&](std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu) {
            if (expected_ && transaction == *expected_)
                AppendRtuForm(unitAndPdu, rtu);
        },
        &rtu);
}

}  // namespace qz
