/*
 * Checks the CRC-16 and the hex text of frames against worked byte sequences. Frames are written
 * as hex strings, which Bytes() turns into the vectors that the checksum and text functions take.
 * The same worked frames pass through computing, matching, appending and sealing, so these have to
 * agree on one byte order: HiByte goes first on the wire and LoByte second. The text tests then
 * pin the spacing and padding of the two hex forms.
 */
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expects an even number of hex digits without spaces; a single digit left at the end is dropped.
// Writing the bound as i + 1 < size keeps the empty string from wrapping around below zero.
std::vector<std::uint8_t> Bytes(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each body is six bytes long, because the test passes 5 as the index of the last byte to cover.
struct CrcCase {
    const char* body;
    std::uint8_t hiByte;
    std::uint8_t loByte;
};

class Crc16Frames : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16Frames, GivesTheWireOrderedChecksumBytes)
{
    const auto body = Bytes(GetParam().body);
    const qz::Crc16Bytes crc = qz::Crc16(body, 5);
    EXPECT_EQ(crc.HiByte, GetParam().hiByte);
    EXPECT_EQ(crc.LoByte, GetParam().loByte);
}

INSTANTIATE_TEST_SUITE_P(WorkedFrames, Crc16Frames,
                         ::testing::Values(CrcCase{"010300000002", 0xC4, 0x0B},
                                           CrcCase{"010300000001", 0x84, 0x0A},
                                           CrcCase{"020300000002", 0xC4, 0x38},
                                           CrcCase{"01060B000002", 0x0A, 0x2F},
                                           CrcCase{"FA2502000001", 0x99, 0xFE},
                                           CrcCase{"FA060A00FFB0", 0xDF, 0xDD},
                                           CrcCase{"FA060A0200C8", 0x3F, 0xCF}),
                         [](const auto& info) { return std::string(info.param.body); });

// 0x4B37 is the published check value of CRC-16/MODBUS. HiByte holds the low-order half, 0x37, and
// LoByte 0x4B, hence the shift of LoByte; index 8 is the last of the nine digits.
TEST(Crc16, StandardCheckValueOverTheNineDigits)
{
    const std::string digits = "123456789";
    const std::vector<std::uint8_t> bytes(digits.begin(), digits.end());
    const qz::Crc16Bytes crc = qz::Crc16(bytes, 8);
    EXPECT_EQ((crc.LoByte << 8) | crc.HiByte, 0x4B37);
}

TEST(Crc16, CoversOnlyBytesUpToJ)
{
    auto frame = Bytes("FA25020000010000");
    const auto before = qz::Crc16(frame, 5);
    // Bytes 6 and 7 are where the checksum sits in an eight-byte frame; changing them must not
    // alter a CRC that ends at byte 5.
    frame[6] = 0x12;
    frame[7] = 0x34;
    const auto after = qz::Crc16(frame, 5);
    EXPECT_EQ(before.HiByte, 0x99);
    EXPECT_EQ(after.HiByte, 0x99);
    EXPECT_EQ(after.LoByte, 0xFE);
}

// Frames of any length, from the worked frames, a reply and the edges.
struct TailCase {
    const char* frame;
    bool matches;
};

class FrameTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(FrameTail, MatchesOnlyTheChecksumOfTheBytesBefore)
{
    EXPECT_EQ(qz::CrcMatches(Bytes(GetParam().frame)), GetParam().matches);
}

// Among the wrong ones are a checksum with its two bytes swapped (0B C4) and a body without any,
// whose last bytes 00 01 are then taken for it. FFFF equals the CRC's start value and would match
// zero bytes, so a frame needs at least one byte before its checksum; 00BF40 is the shortest that
// passes.
INSTANTIATE_TEST_SUITE_P(Frames, FrameTail,
                         ::testing::Values(TailCase{"010300000002C40B", true},
                                           TailCase{"010300000002C40C", false},
                                           TailCase{"0103000000020BC4", false},
                                           TailCase{"0103040000000FFA33", false},
                                           TailCase{"FA2502000001", false},
                                           TailCase{"FFFF", false},  // the CRC of nothing
                                           TailCase{"", false},
                                           TailCase{"00BF40", true}),
                         [](const auto& info) {
                             const std::string f = info.param.frame;
                             return (f.empty() ? std::string("empty") : f) +
                                    (info.param.matches ? "_right" : "_wrong");
                         });

TEST(FrameTail, AppendAndExpectAgreeWithTheWorkedFrames)
{
    auto bytes = Bytes("FA2502000001");
    qz::AppendCrc(bytes);
    EXPECT_EQ(bytes, Bytes("FA250200000199FE"));
    EXPECT_TRUE(qz::CrcMatches(bytes));
    // The last two bytes, AB CD, are left out of the calculation, so the answer is the checksum
    // that should have stood there.
    const qz::Crc16Bytes expected = qz::ExpectedCrc(Bytes("FA2502000001ABCD"));
    EXPECT_EQ(expected.HiByte, 0x99);
    EXPECT_EQ(expected.LoByte, 0xFE);

    // SealFrame overwrites the placeholders AA BB in bytes 6 and 7, whereas AppendCrc lengthens
    // its vector by two.
    qz::CmdFrame frame{0x01, 0x06, 0x0B, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    qz::SealFrame(frame);
    EXPECT_EQ(frame[6], 0x0A);
    EXPECT_EQ(frame[7], 0x2F);
}

TEST(FormatHex, AlwaysTwoUpperCaseDigits)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "00"}, {9, "09"}, {10, "0A"}, {15, "0F"}, {16, "10"}, {171, "AB"}, {255, "FF"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(qz::FormatHex(static_cast<std::uint8_t>(value)), text) << value;
}

TEST(HexText, EchoHasADigitPairThenASpacePerByte)
{
    const std::string echo = qz::CommandEcho(Bytes("010300000002C40B"));
    EXPECT_EQ(echo, "01 03 00 00 00 02 C4 0B ");
    // Three characters per byte, the trailing space included: 8 * 3 = 24.
    EXPECT_EQ(echo.size(), 24U);
}

TEST(HexText, DumpHasASpaceThenADigitPairPerByte)
{
    const std::string dump = qz::ReplyDump(Bytes("01030409C41770B646"));
    EXPECT_EQ(dump, " 01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(dump.size(), 27U);
    EXPECT_EQ(qz::ReplyDump({}), "");
}

// Values below 16 have a single hex digit of their own, so each one here shows whether the zero is
// filled in.
TEST(HexText, LowBytesNeverLoseTheirLeadingZero)
{
    const auto bytes = Bytes("000A0B0C0D0E0F09");
    EXPECT_EQ(qz::CommandEcho(bytes), "00 0A 0B 0C 0D 0E 0F 09 ");
    EXPECT_EQ(qz::ReplyDump(bytes), " 00 0A 0B 0C 0D 0E 0F 09");
}

}  // namespace
