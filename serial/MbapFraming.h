// The window speaks RTU frames; a Modbus TCP server wants the MBAP header
// (protocol/mbap.h builds and takes it apart). A reply comes back in RTU
// form, so that the reply handling reads it as a reply off a tty.
#pragma once

#include "protocol/mbap.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz {

// The window's reading of an MBAP stream: the reply to the request just
// sent, and what was no MBAP shown as it came.
class MbapReplies {
public:
    // The request just sent: only its reply is taken, earlier ones are
    // stale and dropped.
    void Expect(std::uint16_t transaction) { expected_ = transaction; }
    // Bytes waiting are discarded: a stream that was not MBAP starts afresh.
    void Discard();
    // Appends to `rtu` the RTU form of every complete reply to the expected
    // request. Bytes that cannot be MBAP (a protocol identifier other than
    // 0, a length no PDU has) are passed on as they came, up to the next
    // Discard, so that the operator sees what the server sent.
    void Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& rtu);

private:
    MbapGatherer gatherer_;
    std::optional<std::uint16_t> expected_;
};

}  // namespace qz
