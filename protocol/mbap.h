// Modbus TCP (MBAP) framing of the module's RTU frames, for every program:
// the header (transaction id, protocol 0, length, unit identifier) instead
// of the address and checksum, the unit identifier being the module's
// address. Frames go in and come out in RTU form, so that everything above
// reads them as frames off a tty. Plain standard C++: no Qt, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace qz {

inline constexpr std::size_t kMbapHeaderLength = 7;  // transaction, protocol, length, unit
inline constexpr std::size_t kMbapLongestPdu = 253;

// The MBAP frame for an RTU frame (address, PDU, checksum): the header with
// the address as unit identifier, then the PDU; the checksum stays behind.
std::vector<std::uint8_t> MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame);
// The same into `frame`, whose room is kept from call to call.
void MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame, std::vector<std::uint8_t>& frame);

// The same for a request, checked first: none for a frame too short to hold
// a PDU, too long for one, or whose checksum is wrong, which a module on a
// tty would not answer either.
std::optional<std::vector<std::uint8_t>> MbapRequest(std::span<const std::uint8_t> rtuFrame,
                                                     std::uint16_t transaction);

// Appends the RTU form of an MBAP frame's unit identifier and PDU: the unit
// identifier as the address, the PDU, the checksum computed.
void AppendRtuForm(std::span<const std::uint8_t> unitAndPdu, std::vector<std::uint8_t>& rtu);

// Takes MBAP frames out of a TCP stream by their length field, however the
// stream splits them, each handed out in RTU form: the unit identifier as
// the address, the PDU, a checksum computed here.
class MbapGatherer {
public:
    struct Frame {
        std::uint16_t transaction = 0;
        std::vector<std::uint8_t> frame;
        bool operator==(const Frame&) const = default;
    };

    // The frames these bytes complete, in order. A header no Modbus TCP
    // peer sends (protocol other than 0, a length no PDU has) leaves the
    // stream unreadable in step: Broken() turns true, and the bytes from
    // that header on, and all fed after it, go to notMbap (where given)
    // as they came.
    std::vector<Frame> Feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* notMbap = nullptr);
    // The same without a copy: each frame handed to `take` as it completes,
    // its transaction id and its unit identifier with the PDU (valid during
    // the call; AppendRtuForm makes the RTU frame of them).
    using Take = std::function<void(std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu)>;
    void Feed(std::span<const std::uint8_t> bytes, const Take& take, std::vector<std::uint8_t>* notMbap);
    bool Broken() const { return broken_; }
    // The start of a frame not yet whole.
    std::span<const std::uint8_t> Partial() const { return pending_; }
    // Reads the stream in step again from the next byte; a frame half in
    // keeps its place (a broken stream holds none).
    void Resume() { broken_ = false; }
    // Starts afresh: the frame half in is dropped too.
    void Reset();

private:
    std::vector<std::uint8_t> pending_;
    bool broken_ = false;
};

}  // namespace qz
