/*
 * Checks how the bytes of a reply become the texts and numbers of two value boxes, a learned
 * address or just a dump. HandleReply works from an ExchangeState: its ReplyKind chooses what is
 * read, its ReplyLen says how many registers to expect, and its ErrCount rises with every event
 * and again with each error word. DecodeQueryReply does the box part without a state and is held
 * to the same results. The single steps, from finding a register and the first slot to turning a
 * word and a correction into a reading, are also tested by themselves.
 */
#include "protocol/reply.h"

#include "protocol/numbers.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& hex) { return qz::test::FromHex(hex); }

// The registers are hundredths: 09C4 is 2500 and 1770 is 6000.
constexpr const char* kReply = "01030409C41770B646";  // 25.00 and 60.00

// What a value box shows after an event: untouched, touched but its text
// kept, or a new text.
constexpr const char* kUntouched = "<untouched>";
// Angle brackets keep both marks apart from a real text, since a value is written as a plain
// decimal.
constexpr const char* kKept = "<kept>";

// Flattens two levels into one string for the table: no update at all, an update that carries no
// text, and an update with its text.
std::string Shown(const std::optional<qz::ValueUpdate>& update)
{
    if (!update)
        return kUntouched;
    return update->text ? *update->text : kKept;
}

// The start and the two corrections are texts, as typed into their boxes, so rows can hold an
// empty or invalid one. errCountRise is how far the one event must raise the count.
struct DecodeCase {
    const char* name;
    const char* reply;
    int replyLen;
    const char* start;
    const char* tAdj;
    const char* hAdj;
    const char* value0;
    const char* value1;
    int errCountRise;
};

class ValueDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ValueDecoding, WritesTheBoxes)
{
    const DecodeCase& c = GetParam();
    qz::ExchangeState state;
    state.ReplyKind = qz::kQueryReply;
    state.ReplyLen = static_cast<std::int16_t>(c.replyLen);
    // A start other than zero shows that the count is added to, not set.
    state.ErrCount = 10;
    const Bytes bytes = Hex(c.reply);
    const auto outcome = qz::HandleReply(state, qz::kReceiveEvent, bytes, {c.start, c.tAdj, c.hAdj});
    EXPECT_TRUE(outcome.received);
    EXPECT_EQ(outcome.dump, qz::ReplyDump(bytes));
    EXPECT_EQ(Shown(outcome.values[0]), c.value0);
    EXPECT_EQ(Shown(outcome.values[1]), c.value1);
    EXPECT_EQ(state.ErrCount, 10 + c.errCountRise);
    // A query's reply never teaches an address, and the kind and length must survive the event, so
    // that a further event would be decoded the same way.
    EXPECT_FALSE(outcome.learnedAddress);
    EXPECT_EQ(state.ReplyKind, qz::kQueryReply);
    EXPECT_EQ(state.ReplyLen, c.replyLen);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ValueDecoding,
    ::testing::Values(
        DecodeCase{"plain", kReply, 9, "0", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"corrections", kReply, 9, "0", "1.5", "-2", "26.50", "58.00", 1},
        DecodeCase{"upper_positive_bound", "0103044E204E21B646", 9, "0", "1", "1", "201.00", "-455.35", 1},
        DecodeCase{"negative_word_no_correction", "010304FF38FF38B646", 9, "0", "5", "5", "-2.00", "-2.00", 1},
        DecodeCase{"word_ffff_counts_again", "010304FFFF1770B646", 9, "0", "0", "0", "0", "60.00", 2},
        DecodeCase{"both_ffff", "010304FFFFFFFFB646", 9, "0", "0", "0", "0", "0", 3},
        DecodeCase{"count_one", "0103020A28B646", 7, "0", "0", "0", "26.00", kUntouched, 1},
        DecodeCase{"count_zero", "010300B646", 5, "0", "0", "0", kUntouched, kUntouched, 1},
        DecodeCase{"start_one_as_zero", kReply, 9, "1", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"start_seven_as_zero", kReply, 9, "7", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"start_fraction", kReply, 9, "0.9", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"start_minus_one_no_box", kReply, 9, "-1", "0", "0", kUntouched, kUntouched, 1},
        DecodeCase{"start_minus_half_no_box", kReply, 9, "-0.5", "0", "0", kUntouched, kUntouched, 1},
        DecodeCase{"start_not_a_number", kReply, 9, "abc", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"ffff_outside_boxes_still_counts", "010304FFFFFFFFB646", 9, "-1", "0", "0", kUntouched, kUntouched, 3},
        DecodeCase{"temperature_correction_empty", kReply, 9, "0", "", "0", kKept, "60.00", 1},
        DecodeCase{"humidity_correction_text", kReply, 9, "0", "0", "x", "25.00", kKept, 1},
        DecodeCase{"longer_reply", "01030409C41770B64601020304", 9, "0", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"short_reply_second_register", "01030409C417", 9, "0", "0", "0", "25.00", kKept, 1},
        DecodeCase{"short_reply_half_register", "01030409", 9, "0", "0", "0", kKept, kKept, 1},
        DecodeCase{"no_bytes", "", 9, "0", "0", "0", kKept, kKept, 1},
        DecodeCase{"checksum_not_verified", "01030409C417700000", 9, "0", "0", "0", "25.00", "60.00", 1},
        DecodeCase{"correction_rounds", "0103020001B646", 7, "0", "0.004", "0", "0.01", kUntouched, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyHandling, NonReceiveEventOnlyCounts)
{
    qz::ExchangeState state;
    state.ReplyKind = qz::kQueryReply;
    state.ReplyLen = 9;
    const Bytes bytes = Hex(kReply);
    // The bytes hold a good reply, but the event is another one: nothing is dumped or decoded, and
    // the count still rises.
    const auto outcome = qz::HandleReply(state, 1004, bytes, {"0", "0", "0"});
    EXPECT_FALSE(outcome.received);
    EXPECT_EQ(outcome.dump, "");
    EXPECT_FALSE(outcome.values[0]);
    EXPECT_FALSE(outcome.values[1]);
    EXPECT_EQ(state.ErrCount, 1);
}

TEST(ReplyHandling, AddressLearningReadsTheFirstByteOnly)
{
    qz::ExchangeState state;
    state.ReplyKind = qz::kAddressReply;
    state.ReplyLen = 6;
    // The first byte, 0A, gives the address text 10. The frame is longer than ReplyLen and is
    // dumped whole, and 99 99 is not its right checksum, yet the address is learned.
    const auto outcome = qz::HandleReply(state, qz::kReceiveEvent, Hex("0A25020000019999"), {"0", "0", "0"});
    ASSERT_TRUE(outcome.learnedAddress);
    EXPECT_EQ(*outcome.learnedAddress, "10");
    EXPECT_EQ(outcome.dump, " 0A 25 02 00 00 01 99 99");
    EXPECT_FALSE(outcome.values[0]);
    EXPECT_FALSE(outcome.values[1]);

    // The same state is used again, so the count reaches 2. With no first byte there is no
    // address, though the event still counts as received.
    const auto empty = qz::HandleReply(state, qz::kReceiveEvent, {}, {"0", "0", "0"});
    EXPECT_TRUE(empty.received);
    EXPECT_FALSE(empty.learnedAddress);
    EXPECT_EQ(state.ErrCount, 2);
}

TEST(ReplyHandling, KindZeroOnlyDumps)
{
    qz::ExchangeState state;
    // A fresh state has kind zero. The dump takes three characters a byte, a space and two digits,
    // so nine bytes give 27.
    const auto outcome = qz::HandleReply(state, qz::kReceiveEvent, Hex(kReply), {"0", "0", "0"});
    EXPECT_TRUE(outcome.received);
    EXPECT_EQ(outcome.dump.size(), 27U);
    EXPECT_FALSE(outcome.values[0]);
    EXPECT_FALSE(outcome.learnedAddress);
    EXPECT_EQ(state.ErrCount, 1);
}

TEST(ReplyHandling, ErrCountStopsAtItsMaximum)
{
    qz::ExchangeState state;
    state.ReplyKind = qz::kQueryReply;
    state.ReplyLen = 9;
    // One below the maximum, while this event would add three, one for itself and two for the FFFF
    // words. The count must stop at the limit, as overflow of a signed integer is undefined
    // behaviour.
    state.ErrCount = std::numeric_limits<std::int32_t>::max() - 1;
    qz::HandleReply(state, qz::kReceiveEvent, Hex("010304FFFFFFFFB646"), {"0", "0", "0"});
    EXPECT_EQ(state.ErrCount, std::numeric_limits<std::int32_t>::max());
    qz::HandleReply(state, 1, {}, {"0", "0", "0"});
    EXPECT_EQ(state.ErrCount, std::numeric_limits<std::int32_t>::max());
}

TEST(ReplyHandling, NegativeReplyLenDecodesNothing)
{
    qz::ExchangeState state;
    state.ReplyKind = qz::kQueryReply;
    // The lowest 16-bit value. The register count worked out from it must come to nothing and must
    // not wrap to a large one.
    state.ReplyLen = -32768;
    const auto outcome = qz::HandleReply(state, qz::kReceiveEvent, Hex(kReply), {"0", "0", "0"});
    EXPECT_FALSE(outcome.values[0]);
    EXPECT_FALSE(outcome.values[1]);
}

// Starts from zero up all give slot 0. Below zero each step takes two off: -1 gives -4 and -2
// gives -6. An empty text counts as 0, and a huge negative start has to stay far below zero and
// not wrap around to a slot in range.
TEST(FirstSlot, FromTheWholePartOfTheStart)
{
    EXPECT_EQ(qz::FirstSlot("0"), 0);
    EXPECT_EQ(qz::FirstSlot("1"), 0);
    EXPECT_EQ(qz::FirstSlot("255"), 0);
    EXPECT_EQ(qz::FirstSlot("-1"), -4);
    EXPECT_EQ(qz::FirstSlot("-2"), -6);
    EXPECT_EQ(qz::FirstSlot(""), 0);
    EXPECT_LT(qz::FirstSlot("-1e300"), -1000000);
}

// The number handed to observers with each value text.
TEST(ReadingOf, WordAndCorrection)
{
    // A null text means that neither text nor number comes out. The correction is needed up to
    // 20000: 200.00 - 1 = 199.00. Above that the word is negative and an invalid correction does
    // no harm: FF06 is 65286 - 65536 = -250, so -2.50 with the 7 ignored. FFFF reads as 0 and is
    // written 0, not 0.00.
    const struct {
        std::uint16_t word;
        const char* correction;
        std::optional<double> reading;
        const char* text;
    } cases[] = {
        {0x09C4, "0", 25.0, "25.00"},
        {0x09C4, "1.5", 26.5, "26.50"},
        {0x09C4, "x", std::nullopt, nullptr},      // a correction is needed
        {20000, "-1", 199.0, "199.00"},
        {20001, "x", -455.35, "-455.35"},          // below zero: no correction
        {0xFF06, "7", -2.5, "-2.50"},
        {0xFFFF, "x", 0.0, "0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::ReadingOf(c.word, c.correction), c.reading) << c.word << " with " << c.correction;
        EXPECT_EQ(qz::ValueText(c.word, c.correction),
                  c.text ? std::optional<std::string>(c.text) : std::nullopt)
            << c.word << " with " << c.correction;
    }
    // The same rule through the whole handling: 25.00 + 1.5 gives 26.5 for the first box, and the
    // second has an update without a value because its correction is invalid.
    qz::ExchangeState state;
    state.ReplyKind = qz::kQueryReply;
    state.ReplyLen = qz::QueryReplyLength(2);
    const auto outcome = qz::HandleReply(state, qz::kReceiveEvent, Hex(kReply), {"0", "1.5", "x"});
    ASSERT_TRUE(outcome.values[0] && outcome.values[1]);
    EXPECT_EQ(outcome.values[0]->reading, 26.5);
    EXPECT_FALSE(outcome.values[1]->reading);  // no text, no number
}

}  // namespace

// The CLI's decoding of a query's reply is the window's: the same boxes,
// texts and numbers for each reply, start and correction.
TEST(DecodeQueryReply, IsTheWindowsReplyHandling)
{
    struct Case {
        std::vector<std::uint8_t> reply;
        int registers;
        qz::ReplyTexts texts;
    };
    // The third row has the invalid correction x, but FFFF needs none. The last is cut off inside
    // its first register, so both ways must agree on boxes that get no new text.
    const Case cases[] = {
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0xB6, 0x46}, 2, {"0", "0", "0"}},
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0xB6, 0x46}, 2, {"0", "1.5", "-2"}},
        {{0x01, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00}, 2, {"0", "x", "0"}},
        {{0x01, 0x03, 0x02, 0x09, 0xC4, 0x00, 0x00}, 1, {"2", "0", "0"}},
        {{0x01, 0x03, 0x04, 0x09}, 2, {"0", "0", "0"}},
    };
    for (const Case& c : cases) {
        qz::ExchangeState state;
        state.ReplyKind = qz::kQueryReply;
        // HandleReply takes the register count from this length, DecodeQueryReply as an argument.
        // Both must come from the same number, or the comparison means nothing.
        state.ReplyLen = static_cast<std::int16_t>(qz::QueryReplyLength(c.registers));
        const qz::ReplyOutcome window = qz::HandleReply(state, qz::kReceiveEvent, c.reply, c.texts);
        const qz::BoxUpdates cli = qz::DecodeQueryReply(c.reply, c.registers, c.texts);
        for (std::size_t i = 0; i < 2; ++i) {
            // Stops the test on a mismatch, because the lines below read both updates.
            ASSERT_EQ(window.values[i].has_value(), cli[i].has_value()) << i;
            if (cli[i]) {
                EXPECT_EQ(window.values[i]->text, cli[i]->text);
                EXPECT_EQ(window.values[i]->reading, cli[i]->reading);
            }
        }
    }
    // One fixed answer, 25.00 + 1.5, so that two decoders wrong in the same way would not pass.
    EXPECT_EQ(qz::DecodeQueryReply(cases[1].reply, 2, cases[1].texts)[0]->text, "26.50");
}

namespace {

// The registers of a read reply, and the module's error mark among them:
// the one rule the window, the station and the monitor read.
TEST(RegisterOf, WordsOfAReadReplyAndTheErrorMark)
{
    // Register n, counted from 0, lies at bytes 3 + 2n and 4 + 2n. With n = 1 that is bytes 5 and
    // 6, so the reply of six bytes has just half of it and gives nothing. The mark is FFFF
    // exactly; FFFE is an ordinary word.
    const struct {
        Bytes reply;
        std::size_t n;
        std::optional<std::uint16_t> word;
        bool errorMark;
    } cases[] = {
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0x00, 0x00}, 0, 0x09C4, false},
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17, 0x70, 0x00, 0x00}, 1, 0x1770, false},
        {{0x01, 0x03, 0x04, 0xFF, 0xFF, 0x17, 0x70, 0x00, 0x00}, 0, 0xFFFF, true},
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0xFF, 0xFF, 0x00, 0x00}, 1, 0xFFFF, true},
        {{0x01, 0x03, 0x04, 0xFF, 0xFE, 0x17, 0x70, 0x00, 0x00}, 0, 0xFFFE, false},
        {{0x01, 0x03, 0x04, 0x09, 0xC4, 0x17}, 1, std::nullopt, false},
        {{0x01, 0x03, 0x04}, 0, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto word = qz::RegisterOf(c.reply, c.n);
        EXPECT_EQ(word, c.word) << qz::test::ToHex(c.reply) << " #" << c.n;
        // The word is tested before it is read, so a missing register counts as not marked.
        EXPECT_EQ(word && qz::IsErrorMark(*word), c.errorMark) << qz::test::ToHex(c.reply) << " #" << c.n;
    }
}

}  // namespace
