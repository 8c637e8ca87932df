// Command frames of the QZ7731R module: checksum, hex text, the four frame
// builders and the state that ties a command to its reply.
// Plain standard C++: no Qt, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz {

// address, function, field 1 (hi, lo), field 2 (hi, lo), checksum (lo, hi)
using CmdFrame = std::array<std::uint8_t, 8>;

// The two checksum bytes in the order they go on the wire:
// HiByte is the CRC's low-order byte (frame byte 6), LoByte its
// high-order byte (frame byte 7).
struct Crc16Bytes {
    std::uint8_t HiByte = 0;
    std::uint8_t LoByte = 0;
};

// CRC-16/MODBUS over bytes 0..j: width 16, poly 0x8005 reflected (0xA001),
// init 0xFFFF, no final xor. The low-order byte is sent first.
Crc16Bytes Crc16(std::span<const std::uint8_t> cmdstring, int j);

// A frame's checksum is its last two bytes: the CRC-16 of every byte before
// them. These three are the only places that find a frame's tail.
// The checksum that frame should end in.
Crc16Bytes ExpectedCrc(std::span<const std::uint8_t> frame);
// Whether the last two bytes are that checksum; fewer than three bytes never are.
bool CrcMatches(std::span<const std::uint8_t> frame);
// Appends the checksum of all the bytes so far.
void AppendCrc(std::vector<std::uint8_t>& bytes);

// Two upper-case hex digits, high nibble first.
std::string FormatHex(std::uint8_t bb);

// Command echo: "01 03 ... 0B " (two digits then a space per byte).
std::string CommandEcho(std::span<const std::uint8_t> bytes);

// Reply dump: " 01 03 ... 46" (a space then two digits per byte).
std::string ReplyDump(std::span<const std::uint8_t> bytes);

// Fills bytes 6 and 7 with the checksum of bytes 0..5.
void SealFrame(CmdFrame& frame);

CmdFrame QueryFrame(std::uint8_t station, std::uint8_t function,
                    std::uint8_t firstRegister, std::uint8_t count);
CmdFrame ChangeAddressFrame(std::uint8_t current, std::uint8_t next);
CmdFrame ReadAddressFrame();

// The 16-bit field of a calibration value v (-65535..65535): a negative v
// is carried as v + 65536 (summed in single precision), then rounded half
// to even. Values whose word would be 65536 (v from -0.5 up to 0) have no
// encoding: nullopt.
std::optional<std::uint16_t> CalibrationWord(float v);

// index 0 temperature, 1 humidity; nullopt when v has no encoding.
std::optional<CmdFrame> CalibrationFrame(int index, float v);

// How the next reply is read.
enum ReplyKinds : std::int16_t {
    kNoCommand = 0,
    kQueryReply = 1,
    kAddressReply = 5,
};

// Receive thresholds that each command arms.
constexpr int QueryReplyLength(int count) { return 2 * count + 5; }
constexpr int kAddressReplyLength = 6;

// Ties a command to the reply that follows it; one set for the window's life.
struct ExchangeState {
    std::int16_t ReplyKind = kNoCommand;
    std::int16_t ReplyLen = 0;
    std::int32_t ErrCount = 0;
    std::string CmdText;
};

}  // namespace qz
