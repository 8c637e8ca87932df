/*
 * Builds the module's eight-byte command frames and computes, appends and checks their checksum.
 * Each builder fills six bytes, leaves two zeros as placeholders and passes the array through
 * Sealed, so the checksum is computed last, over final contents. The checks and AppendCrc share
 * the same route through CrcOfBody into Crc16. No state is kept between calls.
 */
#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qz {

namespace {

// The reflected polynomial A001 a byte at a time: the eight shifts of each
// byte done once, here, for all 256 values.
constexpr std::array<std::uint16_t, 256> kCrcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t crc = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1U) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001U) : static_cast<std::uint16_t>(crc >> 1);
        table[value] = crc;
    }
    return table;
}();

}  // namespace

// j is the index of the last byte included, not a count. A negative j takes no bytes and returns
// the start value FF FF; a j past the end stops at the last byte.
Crc16Bytes Crc16(std::span<const std::uint8_t> cmdstring, int j)
{
    unsigned crc = 0xFFFF;  // a full register: the table keeps it to 16 bits
    const std::size_t end = j < 0 ? 0 : std::min(cmdstring.size(), static_cast<std::size_t>(j) + 1);
    for (std::size_t i = 0; i < end; ++i)
        crc = (crc >> 8) ^ kCrcTable[(crc ^ cmdstring[i]) & 0xFFU];
    // Low-order byte first: for 01 03 00 00 00 02 the register ends as 0BC4, so HiByte is C4 and
    // LoByte is 0B.
    return {static_cast<std::uint8_t>(crc & 0xFFU), static_cast<std::uint8_t>(crc >> 8)};
}

std::string FormatHex(std::uint8_t bb)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[bb >> 4], digits[bb & 0x0F]};
}

std::string CommandEcho(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text += FormatHex(b);
        text += ' ';
    }
    return text;
}

std::string ReplyDump(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text += ' ';
        text += FormatHex(b);
    }
    return text;
}

namespace {
// The checksum of all of body.
Crc16Bytes CrcOfBody(std::span<const std::uint8_t> body)
{
    // An empty body gives j = -1, which Crc16 reads as no bytes at all.
    return Crc16(body, static_cast<int>(body.size()) - 1);
}
}  // namespace

Crc16Bytes ExpectedCrc(std::span<const std::uint8_t> frame)
{
    return CrcOfBody(frame.first(frame.size() < 2 ? 0 : frame.size() - 2));
}

bool CrcMatches(std::span<const std::uint8_t> frame)
{
    // Without this limit the two bytes FF FF would pass, being the checksum of an empty body.
    if (frame.size() < 3)
        return false;
    const Crc16Bytes crc = ExpectedCrc(frame);
    return frame[frame.size() - 2] == crc.HiByte && frame[frame.size() - 1] == crc.LoByte;
}

void AppendCrc(std::vector<std::uint8_t>& bytes)
{
    const Crc16Bytes crc = CrcOfBody(bytes);
    bytes.push_back(crc.HiByte);
    bytes.push_back(crc.LoByte);
}

void SealFrame(CmdFrame& frame)
{
    const Crc16Bytes crc = CrcOfBody(std::span(frame).first(6));
    frame[6] = crc.HiByte;
    frame[7] = crc.LoByte;
}

namespace {
CmdFrame Sealed(CmdFrame frame)
{
    SealFrame(frame);
    return frame;
}
}  // namespace

CmdFrame QueryFrame(std::uint8_t station, std::uint8_t function,
                    std::uint8_t firstRegister, std::uint8_t count)
{
    // Register and count are single bytes with a fixed zero above them, so neither can exceed 255.
    return Sealed({station, function, 0x00, firstRegister, 0x00, count, 0, 0});
}

CmdFrame ChangeAddressFrame(std::uint8_t current, std::uint8_t next)
{
    return Sealed({current, 0x06, 0x0B, 0x00, 0x00, next, 0, 0});
}

CmdFrame ReadAddressFrame()
{
    return Sealed({0xFA, 0x25, 0x02, 0x00, 0x00, 0x01, 0, 0});
}

std::optional<std::uint16_t> CalibrationWord(float v)
{
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!(v >= -65535.0F && v <= 65535.0F))
        return std::nullopt;
    // -250 becomes 65286, the word FF06.
    if (v < 0.0F)
        v = v + 65536.0F;  // single-precision sum, as the module expects
    const float w = std::nearbyint(v);  // default rounding: halves to even
    // Only a small negative v gets here: -0.25 gives 65535.75, which rounds to 65536 and would not
    // fit the cast below.
    if (w > 65535.0F)
        return std::nullopt;
    return static_cast<std::uint16_t>(w);
}

std::optional<CmdFrame> CalibrationFrame(int index, float v)
{
    const auto w = CalibrationWord(v);
    // The index selects the register's low byte as 2 * index, so only 00 and 02 can be sent.
    if (!w || index < 0 || index > 1)
        return std::nullopt;
    return Sealed({0xFA, 0x06, 0x0A, static_cast<std::uint8_t>(2 * index),
                   static_cast<std::uint8_t>(*w >> 8), static_cast<std::uint8_t>(*w & 0xFF), 0, 0});
}

}  // namespace qz
