// The window speaks RTU frames; a Modbus TCP server wants the MBAP header.
// The request goes out as the RTU frame's PDU under a header whose unit
// identifier is the frame's address byte; a reply comes back in RTU form,
// its address byte the reply's unit identifier and its checksum appended
// here, so that the reply handling reads it as a reply off a tty.
// Plain C++.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz {

inline constexpr std::size_t kMbapHeaderLength = 7;  // transaction, protocol, length, unit

// The MBAP request for an RTU frame (address, PDU, checksum); none for a
// frame too short to hold a PDU or one whose checksum is wrong, which a
// module on a tty would not answer either.
std::optional<std::vector<std::uint8_t>> MbapRequest(std::span<const std::uint8_t> rtuFrame,
                                                     std::uint16_t transaction);

// Gathers MBAP replies from a TCP stream, by their length field, however
// the stream splits them.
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
    std::vector<std::uint8_t> partial_;
    std::optional<std::uint16_t> expected_;
    bool notMbap_ = false;
};

}  // namespace qz
