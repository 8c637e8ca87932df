// Checking a reply against the command it answers, as a tool for scripts
// must: unlike the window, which reads whatever comes, qz7731r-cli takes a
// reply only when its length, checksum, address and function code are the
// ones the command calls for.
#pragma once

#include "protocol/frames.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz::cli {

// What the reply to a command must look like.
struct Expectation {
    enum class Form {
        Registers,  // address, function, byte count 2 × N, N registers, checksum
        Echo,       // address, the command's bytes 1 to 5, checksum: 8 bytes
    };
    Form form = Form::Registers;
    std::uint8_t function = 0;
    // The address the reply must carry; none where the reply tells the
    // module's own address (commands sent to the fixed address FA).
    std::optional<std::uint8_t> address;
    int registers = 0;  // Registers form only
};

Expectation ExpectQueryReply(const CmdFrame& query);
Expectation ExpectReadAddressReply();
// The module answers from the address it has just taken.
Expectation ExpectChangeAddressReply(const CmdFrame& change);
Expectation ExpectCalibrationReply();

enum class Verdict {
    Incomplete,   // fewer bytes than the reply needs (at the time-out: a short reply)
    Good,
    BadChecksum,
    BadAddress,
    BadFunction,
    BadLength,    // a byte count other than the command's
    Exception,    // the module refused the command: function code + 0x80 and a code
};

// Gathers the bytes of one reply as they come, in pieces of any size, and
// takes no byte beyond the reply's length: the length follows from the
// command, or is 5 once byte 1 shows an exception reply.
class ReplyReader {
public:
    explicit ReplyReader(Expectation expected) : expected_(expected) {}

    // Takes from `bytes` what the reply still needs; returns how many.
    std::size_t Feed(std::span<const std::uint8_t> bytes);
    // How many more bytes the reply needs (0 once complete).
    std::size_t Missing() const;
    bool Complete() const { return Missing() == 0; }
    Verdict Judge() const;
    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    const Expectation& Expected() const { return expected_; }

private:
    bool IsException() const;
    std::size_t Length() const;

    Expectation expected_;
    std::vector<std::uint8_t> bytes_;
};

// The bytes as hex, pairs of digits separated by single spaces.
std::string Hex(std::span<const std::uint8_t> bytes);

// What was wrong, for the operator: names the field, what it should have
// been and what came, and shows the reply's bytes.
std::string Describe(const ReplyReader& reply);

}  // namespace qz::cli
