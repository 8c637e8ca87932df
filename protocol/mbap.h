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
// An MBAP frame's unit identifier and PDU in RTU form: with the checksum.
inline constexpr std::size_t kMbapLongestRtu = kMbapLongestPdu + 3;

// The MBAP frame for an RTU frame (address, PDU, checksum): the header with
// the address as unit identifier, then the PDU; the checksum stays behind.
std::vector<std::uint8_t> MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame);
// The same into `frame`, whose room is kept from call to call.
void MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame, std::vector<std::uint8_t>& frame);
// How long the MBAP frame for an RTU frame of `rtuLength` bytes is.
constexpr std::size_t MbapFrameLength(std::size_t rtuLength)
{
    return kMbapHeaderLength + (rtuLength >= 4 ? rtuLength - 3 : 0);
}
// The same written at `frame`, which has room for MbapFrameLength bytes.
void WriteMbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame, std::uint8_t* frame);

// The same for a request, checked first: none for a frame too short to hold
// a PDU, too long for one, or whose checksum is wrong, which a module on a
// tty would not answer either.
std::optional<std::vector<std::uint8_t>> MbapRequest(std::span<const std::uint8_t> rtuFrame,
                                                     std::uint16_t transaction);

// Appends the RTU form of an MBAP frame's unit identifier and PDU: the unit
// identifier as the address, the PDU, the checksum computed.
void AppendRtuForm(std::span<const std::uint8_t> unitAndPdu, std::vector<std::uint8_t>& rtu);
// The same written at `rtu`, which has room for unitAndPdu.size() + 2
// bytes; how many were written.
std::size_t WriteRtuForm(std::span<const std::uint8_t> unitAndPdu, std::uint8_t* rtu);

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
    // `take(std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu)`.
    template <class Take>
    void Feed(std::span<const std::uint8_t> bytes, Take&& take, std::vector<std::uint8_t>* notMbap);
    bool Broken() const { return broken_; }
    // The start of a frame not yet whole.
    std::span<const std::uint8_t> Partial() const { return pending_; }
    // Reads the stream in step again from the next byte; a frame half in
    // keeps its place (a broken stream holds none).
    void Resume() { broken_ = false; }
    // Starts afresh: the frame half in is dropped too.
    void Reset();

private:
    // Takes the whole frames at the start of `bytes` (their length field
    // first checked); how many bytes they hold, or none once a bad header
    // breaks the stream.
    template <class Take>
    std::size_t Whole(std::span<const std::uint8_t> bytes, Take& take, std::vector<std::uint8_t>* notMbap);

    std::vector<std::uint8_t> pending_;
    bool broken_ = false;
};

template <class Take>
std::size_t MbapGatherer::Whole(std::span<const std::uint8_t> bytes, Take& take, std::vector<std::uint8_t>* notMbap)
{
    std::size_t at = 0;
    // The length is known after six bytes: a bad header is found without
    // waiting for the unit identifier.
    while (bytes.size() - at >= kMbapHeaderLength - 1) {
        const std::uint8_t* h = bytes.data() + at;
        const unsigned protocol = static_cast<unsigned>(h[2] << 8 | h[3]);
        const std::size_t length = static_cast<std::size_t>(h[4] << 8 | h[5]);
        if (protocol != 0 || length < 2 || length > kMbapLongestPdu + 1) {
            broken_ = true;
            if (notMbap)
                notMbap->insert(notMbap->end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
            return bytes.size();
        }
        if (bytes.size() - at < 6 + length)
            break;
        take(static_cast<std::uint16_t>(h[0] << 8 | h[1]), std::span(h + 6, length));
        at += 6 + length;
    }
    return at;
}

template <class Take>
void MbapGatherer::Feed(std::span<const std::uint8_t> bytes, Take&& take, std::vector<std::uint8_t>* notMbap)
{
    if (broken_) {
        if (notMbap)
            notMbap->insert(notMbap->end(), bytes.begin(), bytes.end());
        return;
    }
    if (pending_.empty()) {
        // The usual case, a reply in one piece: read where it lies.
        const std::size_t used = Whole(bytes, take, notMbap);
        if (!broken_ && used < bytes.size())
            pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
        return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    const std::size_t used = Whole(std::span<const std::uint8_t>(pending_), take, notMbap);
    if (broken_)
        pending_.clear();
    else
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace qz
