// Reading what the module sends back: one call per event of the serial
// control. Nothing here reports an error: a step that cannot be done is
// passed over, as the window expects of its reply handling.
#pragma once

#include "protocol/frames.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz {

// The boxes the reply handling reads at the moment of the event.
struct ReplyTexts {
    std::string_view startId;          // first register of the query
    std::string_view temperatureAdj;   // correction added to even slots
    std::string_view humidityAdj;      // correction added to odd slots
};

// A value box touched by a reply: its colour turns black; its text changes
// only when `text` holds one (a correction that is not a number, or a
// register cut short, keeps the previous text).
struct ValueUpdate {
    std::optional<std::string> text;
    std::optional<double> reading;  // the number of text, for observers
};

struct ReplyOutcome {
    bool received = false;  // a receive event: dump, value boxes, lamp
    std::string dump;       // the whole new text of the dump box
    std::array<std::optional<ValueUpdate>, 2> values;  // per value box
    std::optional<std::string> learnedAddress;         // kind 5 only
};

// The slot of the first register for the text of the start box: 0 for a
// start whose whole part is 0 or more, -4 or less (no box) below 0.
long long FirstSlot(std::string_view startId);

// The module's error mark: a register that reads FFFF holds no reading
// (the sensor failed). The window shows it as "0" and counts it; the CLI's
// station and the monitor take the reading as missing.
inline constexpr std::uint16_t kErrorMark = 0xFFFF;
constexpr bool IsErrorMark(std::uint16_t word) { return word == kErrorMark; }

// Register n (from 0) of a read reply (address, function, count, words):
// its word, high byte first; none where the reply is shorter.
std::optional<std::uint16_t> RegisterOf(std::span<const std::uint8_t> reply, std::size_t n);

// The text of a register word for a slot whose correction text is given;
// nullopt when the correction is needed and is not a number.
std::optional<std::string> ValueText(std::uint16_t word, std::string_view correction);

// The number of a register word for a slot whose correction text is given
// (what ValueText shows); nullopt when the correction is needed and is not a
// number.
std::optional<double> ReadingOf(std::uint16_t word, std::string_view correction);

// The value boxes a query's reply touches, as the window reads it: the one
// decoding of the readings for the window's reply handling and the CLI.
// registers: how many the query asked for; its reply is read to that length.
using BoxUpdates = std::array<std::optional<ValueUpdate>, 2>;
BoxUpdates DecodeQueryReply(std::span<const std::uint8_t> bytes, int registers, const ReplyTexts& texts);

// Handles one event: counts it in state.ErrCount (saturating at the 32-bit
// maximum), and for a receive event dumps the bytes and reads them by
// state.ReplyKind. The state's kind and length are left as they are.
ReplyOutcome HandleReply(ExchangeState& state, int commEvent,
                         std::span<const std::uint8_t> bytes, const ReplyTexts& texts);

// The serial control's CommEvent for "bytes are waiting".
constexpr int kReceiveEvent = 2;

}  // namespace qz
