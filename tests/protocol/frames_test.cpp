/*
 * Pins the exact bytes of the command frames, the reply lengths and the encoding of calibration
 * values. Frames are compared as echo text, so a single string covers layout and checksum
 * together. The calibration word is tested twice: inside whole frames, and alone over a table of
 * rounding and range edges.
 */
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

std::string Echo(const qz::CmdFrame& frame) { return qz::CommandEcho(frame); }

TEST(Frames, QueryFrame)
{
    EXPECT_EQ(Echo(qz::QueryFrame(1, 3, 0, 2)), "01 03 00 00 00 02 C4 0B ");
    EXPECT_EQ(Echo(qz::QueryFrame(1, 3, 0, 1)), "01 03 00 00 00 01 84 0A ");
    EXPECT_EQ(Echo(qz::QueryFrame(2, 3, 0, 2)), "02 03 00 00 00 02 C4 38 ");
    // bytes 2 and 4 are always 0; the first register goes to byte 3
    const qz::CmdFrame frame = qz::QueryFrame(0xFF, 0x04, 0xAB, 0xCD);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[3], 0xAB);
    EXPECT_EQ(frame[4], 0);
    EXPECT_EQ(frame[5], 0xCD);
}

TEST(Frames, ChangeAddressAndReadAddress)
{
    EXPECT_EQ(Echo(qz::ChangeAddressFrame(1, 2)), "01 06 0B 00 00 02 0A 2F ");
    EXPECT_EQ(Echo(qz::ReadAddressFrame()), "FA 25 02 00 00 01 99 FE ");
}

TEST(Frames, CalibrationFrames)
{
    // Negative values are stored as 65536 plus the value: -80 gives 65456, or FF B0. Index 0
    // writes to 0A 00 and index 1 to 0A 02.
    EXPECT_EQ(Echo(*qz::CalibrationFrame(0, -80.0F)), "FA 06 0A 00 FF B0 DF DD ");
    EXPECT_EQ(Echo(*qz::CalibrationFrame(1, 200.0F)), "FA 06 0A 02 00 C8 3F CF ");
    EXPECT_FALSE(qz::CalibrationFrame(0, -0.25F));
}

TEST(Frames, ReplyLengthsArmedByEachCommand)
{
    // Five bytes of frame plus two per register: 5 + 2 * 2 = 9. At 255 registers this is 515, so
    // the length does not fit in a byte.
    EXPECT_EQ(qz::QueryReplyLength(2), 9);
    EXPECT_EQ(qz::QueryReplyLength(1), 7);
    EXPECT_EQ(qz::QueryReplyLength(0), 5);
    EXPECT_EQ(qz::QueryReplyLength(255), 515);
    EXPECT_EQ(qz::kAddressReplyLength, 6);
}

TEST(Frames, ExchangeStateStartValues)
{
    const qz::ExchangeState state;
    EXPECT_EQ(state.ReplyKind, 0);
    EXPECT_EQ(state.ReplyLen, 0);
    EXPECT_EQ(state.ErrCount, 0);
    EXPECT_TRUE(state.CmdText.empty());
}

struct CalibrationCase {
    float value;
    int word;  // -1: no encoding
};

class CalibrationEncoding : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationEncoding, Word)
{
    const auto word = qz::CalibrationWord(GetParam().value);
    if (GetParam().word < 0) {
        EXPECT_FALSE(word);
    } else {
        // Must stop the test here, since the next line dereferences the word.
        ASSERT_TRUE(word);
        EXPECT_EQ(*word, GetParam().word);
    }
}

// Halves round to the even neighbour, after 65536 has been added to a negative value. A result of
// 65536 has no encoding. The value itself must also lie within -65535 to 65535: -65535.5 would
// give 0.5 and round to 0, yet is refused.
INSTANTIATE_TEST_SUITE_P(
    Values, CalibrationEncoding,
    ::testing::Values(CalibrationCase{-80.0F, 0xFFB0}, CalibrationCase{200.0F, 0x00C8},
                      CalibrationCase{-1.5F, 0xFFFE},   // 65534.5 to the even 65534
                      CalibrationCase{0.5F, 0x0000}, CalibrationCase{2.5F, 0x0002},
                      CalibrationCase{3.5F, 0x0004}, CalibrationCase{-65535.0F, 0x0001},
                      CalibrationCase{1.0F, 0x0001}, CalibrationCase{65535.0F, 0xFFFF},
                      CalibrationCase{-0.25F, -1},       // 65535.75 rounds to 65536
                      CalibrationCase{-0.5F, -1},        // 65535.5 to the even 65536
                      CalibrationCase{-0.75F, 0xFFFF},
                      CalibrationCase{-65535.5F, -1}, CalibrationCase{65535.5F, -1},
                      CalibrationCase{std::numeric_limits<float>::quiet_NaN(), -1}));

}  // namespace
