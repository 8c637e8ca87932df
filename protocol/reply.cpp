/*
 * Turns the module's reply bytes into readings and texts for two boxes, slot 0 for temperature and
 * slot 1 for humidity. HandleReply goes by the reply kind and length held in ExchangeState, so the
 * command must have set them before its reply comes in. DecodeReadings then walks the registers
 * from the slot FirstSlot gives and converts each with ReadingOf. DecodeQueryReply takes the same
 * path without any exchange state.
 */
#include "protocol/reply.h"

#include "protocol/numbers.h"

#include <limits>

namespace qz {

namespace {

void CountEvent(std::int32_t& count)
{
    // Stops at the maximum, since overflowing a signed integer is undefined.
    if (count < std::numeric_limits<std::int32_t>::max())
        ++count;
}

// Slots far below any box stay there however many registers follow.
constexpr long long kFarBelow = -(1LL << 40);

}  // namespace

// Each step of the start number is worth two slots: "1" gives 0 and "-1" gives -4, so the fifth
// register is the first to reach a box. Text that is no number, zero, and starts of 2 or more all
// give 0.
long long FirstSlot(std::string_view startId)
{
    const auto start = ParseNumber(startId);
    if (!start)
        return 0;
    const double s = WholePart(*start);
    if (s == 0)
        return 0;
    const double slot = (s - 1) * 2;
    if (slot > 1)
        return 0;
    // Clamped before the cast, which is undefined for a double outside the range of long long.
    return slot < static_cast<double>(kFarBelow) ? kFarBelow : static_cast<long long>(slot);
}

std::optional<std::uint16_t> RegisterOf(std::span<const std::uint8_t> reply, std::size_t n)
{
    // Registers follow three leading bytes, high byte first: n = 1 lies at bytes 5 and 6 and needs
    // a reply of at least 7.
    const std::size_t at = 3 + 2 * n;
    if (reply.size() < at + 2)
        return std::nullopt;
    return static_cast<std::uint16_t>(reply[at] << 8 | reply[at + 1]);
}

std::optional<double> ReadingOf(std::uint16_t word, std::string_view correction)
{
    // Tested before the negative branch, which would turn FFFF into -0.01.
    if (IsErrorMark(word))
        return 0.0;
    // The word 65436 reads as -1.00.
    if (word > 20000)  // readings below zero carry no correction
        return (static_cast<double>(word) - 65536.0) / 100.0;
    const auto adjust = ParseNumber(correction);
    if (!adjust)
        return std::nullopt;
    // The word 2350 with a correction of "-0.5" gives 23.00.
    return *adjust + static_cast<double>(word) / 100.0;
}

namespace {
// The word FFFF shows "0"; every other reading its "#0.00".
std::string TextOfReading(std::uint16_t word, double reading)
{
    return IsErrorMark(word) ? std::string("0") : FormatFixed2(reading);
}
}  // namespace

std::optional<std::string> ValueText(std::uint16_t word, std::string_view correction)
{
    const auto reading = ReadingOf(word, correction);
    if (!reading)
        return std::nullopt;
    return TextOfReading(word, *reading);
}

namespace {

// The registers of a reply of replyLen bytes, each in the box of its slot;
// a word FFFF counts as an error.
BoxUpdates DecodeReadings(std::span<const std::uint8_t> bytes, long long replyLen, const ReplyTexts& texts,
                          std::int32_t& errCount)
{
    BoxUpdates values;
    long long slot = FirstSlot(texts.startId);
    // Keeps the loop off the two checksum bytes: for two registers replyLen is 9, last is 6, and i
    // takes 3 and 5.
    const long long last = replyLen - 3;
    for (long long i = 3; i <= last; i += 2, ++slot) {
        // The loop follows the expected length, not the bytes received, so a short reply still
        // gives its boxes an update, with no reading in it.
        const bool complete = i + 1 < static_cast<long long>(bytes.size());
        const auto word = complete
            ? static_cast<std::uint16_t>(bytes[static_cast<std::size_t>(i)] * 256 +
                                         bytes[static_cast<std::size_t>(i) + 1])
            : std::uint16_t{0};
        // Counted before the slot test, so an error in a register without a box counts too.
        if (complete && IsErrorMark(word))
            CountEvent(errCount);
        if (slot < 0 || slot > 1)
            continue;
        ValueUpdate& update = values[static_cast<std::size_t>(slot)].emplace();
        if (complete) {
            const std::string_view correction = slot % 2 == 0 ? texts.temperatureAdj : texts.humidityAdj;
            update.reading = ReadingOf(word, correction);
            if (update.reading)
                update.text = TextOfReading(word, *update.reading);
        }
    }
    return values;
}

}  // namespace

BoxUpdates DecodeQueryReply(std::span<const std::uint8_t> bytes, int registers, const ReplyTexts& texts)
{
    // A throwaway count: this path leaves ErrCount untouched.
    std::int32_t errors = 0;
    return DecodeReadings(bytes, QueryReplyLength(registers), texts, errors);
}

ReplyOutcome HandleReply(ExchangeState& state, int commEvent,
                         std::span<const std::uint8_t> bytes, const ReplyTexts& texts)
{
    ReplyOutcome outcome;
    // Goes up for every event, received or not; FFFF words in a query reply add to it further on.
    CountEvent(state.ErrCount);
    if (commEvent != kReceiveEvent)
        return outcome;

    outcome.received = true;
    outcome.dump = ReplyDump(bytes);

    if (state.ReplyKind == kQueryReply) {
        outcome.values = DecodeReadings(bytes, state.ReplyLen, texts, state.ErrCount);
    } else if (state.ReplyKind == kAddressReply && !bytes.empty()) {
        // The reply's first byte is the address, shown in decimal: FA becomes "250".
        outcome.learnedAddress = NumberToText(bytes[0]);
    }
    return outcome;
}

}  // namespace qz
