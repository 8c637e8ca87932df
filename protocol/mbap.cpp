/*
 * Translates between RTU frames and Modbus TCP frames in both directions. Outgoing, MbapRequest
 * checks a frame and the MbapFrame overloads size a buffer for WriteMbapFrame to fill. Incoming,
 * the gatherer cuts the stream into unit identifier and PDU, and WriteRtuForm adds a fresh
 * checksum.
 */
#include "protocol/mbap.h"

#include "protocol/frames.h"

#include <algorithm>

namespace qz {

std::vector<std::uint8_t> MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame)
{
    std::vector<std::uint8_t> frame;
    MbapFrame(transaction, rtuFrame, frame);
    return frame;
}

void MbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame, std::vector<std::uint8_t>& frame)
{
    frame.resize(MbapFrameLength(rtuFrame.size()));  // every byte is written below
    WriteMbapFrame(transaction, rtuFrame, frame.data());
}

void WriteMbapFrame(std::uint16_t transaction, std::span<const std::uint8_t> rtuFrame, std::uint8_t* frame)
{
    // An eight-byte RTU frame has a PDU of 5, so the length field says 6 and the whole MBAP frame
    // takes 12 bytes.
    const std::size_t pdu = MbapFrameLength(rtuFrame.size()) - kMbapHeaderLength;
    const std::size_t length = pdu + 1;  // the unit identifier counts
    frame[0] = static_cast<std::uint8_t>(transaction >> 8);
    frame[1] = static_cast<std::uint8_t>(transaction & 0xFF);
    frame[2] = frame[3] = 0;  // the protocol: Modbus
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
    frame[6] = rtuFrame.empty() ? std::uint8_t{0} : rtuFrame[0];
    // Skips the address, already sent as the unit identifier, and stops before the checksum. With
    // no PDU the iterator stays at begin, since an empty frame has nothing to step over.
    std::copy_n(rtuFrame.begin() + (pdu > 0 ? 1 : 0), pdu, frame + kMbapHeaderLength);
}

void AppendRtuForm(std::span<const std::uint8_t> unitAndPdu, std::vector<std::uint8_t>& rtu)
{
    const std::size_t at = rtu.size();
    // Resize first, then take data(): growing may move the buffer.
    rtu.resize(at + unitAndPdu.size() + 2);
    WriteRtuForm(unitAndPdu, rtu.data() + at);
}

std::size_t WriteRtuForm(std::span<const std::uint8_t> unitAndPdu, std::uint8_t* rtu)
{
    const Crc16Bytes crc = Crc16(unitAndPdu, static_cast<int>(unitAndPdu.size()) - 1);
    std::copy(unitAndPdu.begin(), unitAndPdu.end(), rtu);
    rtu[unitAndPdu.size()] = crc.HiByte;
    rtu[unitAndPdu.size() + 1] = crc.LoByte;
    return unitAndPdu.size() + 2;
}

// The size test comes first because size() - 3 is unsigned and would wrap for shorter frames.
std::optional<std::vector<std::uint8_t>> MbapRequest(std::span<const std::uint8_t> rtuFrame,
                                                     std::uint16_t transaction)
{
    // address, at least a function code, two checksum bytes
    if (rtuFrame.size() < 4 || rtuFrame.size() - 3 > kMbapLongestPdu || !CrcMatches(rtuFrame))
        return std::nullopt;
    return MbapFrame(transaction, rtuFrame);
}

std::vector<MbapGatherer::Frame> MbapGatherer::Feed(std::span<const std::uint8_t> bytes,
                                                    std::vector<std::uint8_t>* notMbap)
{
    std::vector<Frame> frames;
    Feed(
        bytes,
        [&frames](std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu) {
            // The span handed in is valid only during the call, so its bytes are copied into the
            // new entry at once.
            Frame& frame = frames.emplace_back(Frame{transaction, {}});
            AppendRtuForm(unitAndPdu, frame.frame);
        },
        notMbap);
    return frames;
}

void MbapGatherer::Reset()
{
    // Unlike Resume, which only clears the flag, this also discards the partial frame, so the next
    // byte fed must begin a header.
    pending_.clear();
    broken_ = false;
}

}  // namespace qz
