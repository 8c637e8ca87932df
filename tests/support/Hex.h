// Hex text of byte strings for test tables: "01 03 00 00".
#pragma once

#include "protocol/frames.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qz::test {

inline std::vector<std::uint8_t> FromHex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty())
        throw std::invalid_argument("odd number of hex digits: " + text);
    return bytes;
}

// Groups separated by single spaces, no trailing space.
inline std::string ToHex(std::span<const std::uint8_t> bytes)
{
    std::string text = CommandEcho(bytes);
    if (!text.empty())
        text.pop_back();
    return text;
}

// Six body bytes in hex, returned with their checksum appended.
inline std::vector<std::uint8_t> Sealed(const std::string& body)
{
    const std::vector<std::uint8_t> bytes = FromHex(body);
    if (bytes.size() != 6)
        throw std::invalid_argument("a frame body has six bytes: " + body);
    CmdFrame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    SealFrame(frame);
    return {frame.begin(), frame.end()};
}

}  // namespace qz::test
