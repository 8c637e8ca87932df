/*
 * Checks the conversions between text and numbers: reading decimals, rounding into bytes, integers
 * and floats, writing numbers out, and the stricter readers of whole numbers, address ranges and
 * address lists. The tests share no state; larger sets of inputs stand in tables that a loop or a
 * parameterized test runs through. The readers and the narrowing conversions refuse with an empty
 * optional, which the tables write as nullopt, as -1 or as a first address of 0.
 */
#include "protocol/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// An empty value means the text must be refused, by ParseNumber and by IsNumber alike.
struct ParseCase {
    const char* text;
    std::optional<double> value;
};

class ParseNumberTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumberTable, Reads)
{
    const auto value = qz::ParseNumber(GetParam().text);
    // The yes-or-no check has to agree with the parser on every row, or a text could pass the one
    // and fail the other.
    EXPECT_EQ(qz::IsNumber(GetParam().text), GetParam().value.has_value());
    if (GetParam().value) {
        ASSERT_TRUE(value) << GetParam().text;
        // Equal within a few units in the last place, and blind to the sign of zero; the exact
        // comparison is left to WholeNumbersAsFromChars.
        EXPECT_DOUBLE_EQ(*value, *GetParam().value);
    } else {
        EXPECT_FALSE(value) << GetParam().text;
    }
}

// Spaces around a number are dropped, but a tab or a newline makes it invalid. Too small a number
// becomes 0 (1e-400) while too large a one is refused (1e400), and a zero stays zero whatever its
// exponent (0e99999). The words for infinity and not-a-number, hex, a decimal comma and bytes
// outside ASCII are refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNumberTable,
    ::testing::Values(ParseCase{" 12 ", 12.0}, ParseCase{"1e3", 1000.0},
                      ParseCase{"1E-2", 0.01}, ParseCase{"-0.5", -0.5},
                      ParseCase{"2.5", 2.5}, ParseCase{"+7", 7.0}, ParseCase{".5", 0.5},
                      ParseCase{"5.", 5.0}, ParseCase{"-0", 0.0}, ParseCase{"1e-400", 0.0},
                      ParseCase{"0e99999", 0.0}, ParseCase{"", std::nullopt},
                      ParseCase{"   ", std::nullopt}, ParseCase{"abc", std::nullopt},
                      ParseCase{"1e400", std::nullopt}, ParseCase{"-1e309", std::nullopt},
                      ParseCase{"inf", std::nullopt}, ParseCase{"NaN", std::nullopt},
                      ParseCase{"0x10", std::nullopt}, ParseCase{"1,5", std::nullopt},
                      ParseCase{"1.5.5", std::nullopt}, ParseCase{"+", std::nullopt},
                      ParseCase{".", std::nullopt}, ParseCase{"1e", std::nullopt},
                      ParseCase{"--1", std::nullopt}, ParseCase{"\t1", std::nullopt},
                      ParseCase{"1\n", std::nullopt}, ParseCase{"\xEF\xBC\x91", std::nullopt}));

TEST(ParseNumber, VeryLongDigitRuns)
{
    // Length alone is no reason to refuse: ten thousand nines fail because the value overflows,
    // while ten thousand zeros after the point, or 300 in front of 42, are read.
    EXPECT_FALSE(qz::ParseNumber(std::string(10000, '9')));        // beyond double
    EXPECT_TRUE(qz::ParseNumber("0." + std::string(10000, '0') + "1"));  // tiny: 0
    EXPECT_DOUBLE_EQ(*qz::ParseNumber(std::string(300, '0') + "42"), 42.0);
}

// Whole numbers, the usual box texts, read exactly as from_chars reads
// them, down to the sign of zero and the rounding to float.
TEST(ParseNumber, WholeNumbersAsFromChars)
{
    // Chosen at the edges of exactness. 16777217 is 2^24 + 1 and lies midway between two floats,
    // so it rounds to 16777216. Fifteen nines fit a double exactly, while sixteen are above 2^53
    // and round to 1e16. The last is 2^64 + 1, which no 64-bit integer holds.
    for (const std::string text : {"0", "-0", "+0", "007", "-42", "35", "16777217", "-16777219",
                                   "123456789012345", "999999999999999", "-999999999999999",
                                   "9999999999999999", "18446744073709551617"}) {
        // from_chars takes no leading plus, so the reference value is read without it.
        const std::string body = text[0] == '+' ? text.substr(1) : text;
        double d = 0;
        float f = 0;
        std::from_chars(body.data(), body.data() + body.size(), d);
        // Read straight into a float, not by way of the double, so that a value rounded twice
        // would show up as a difference.
        std::from_chars(body.data(), body.data() + body.size(), f);
        const auto parsed = qz::ParseNumber(" " + text + " ");
        const auto single = qz::ToSingle(text);
        ASSERT_TRUE(parsed && single) << text;
        EXPECT_EQ(*parsed, d) << text;
        // -0 and 0 compare equal, so the sign bit needs a check of its own.
        EXPECT_EQ(std::signbit(*parsed), std::signbit(d)) << text;
        EXPECT_EQ(*single, f) << text;
        EXPECT_EQ(std::signbit(*single), std::signbit(f)) << text;
    }
}

// -0.5 gives -1, where cutting off the fraction would give 0.
TEST(WholePart, IsTheFloor)
{
    EXPECT_EQ(qz::WholePart(2.9), 2.0);
    EXPECT_EQ(qz::WholePart(-0.5), -1.0);
    EXPECT_EQ(qz::WholePart(-2.0), -2.0);
    EXPECT_EQ(qz::WholePart(0.0), 0.0);
}

TEST(ToByte, RoundsHalfToEvenAndRefusesOutOfRange)
{
    // An expected -1 stands for refused, which no byte can be. The range is judged after rounding:
    // 255.4 becomes 255 and fits, 255.5 goes to the even 256 and does not, and -0.5 goes to 0 and
    // does.
    const std::vector<std::pair<double, int>> cases = {
        {2.5, 2}, {3.5, 4}, {0.5, 0}, {1.5, 2}, {254.5, 254}, {255.0, 255},
        {255.4, 255}, {-0.4, 0}, {255.5, -1}, {256.0, -1}, {-0.5, 0}, {-0.6, -1}, {-1.0, -1}};
    for (const auto& [value, expected] : cases) {
        const auto byte = qz::ToByte(value);
        if (expected < 0) {
            EXPECT_FALSE(byte) << value;
        } else {
            ASSERT_TRUE(byte) << value;
            EXPECT_EQ(*byte, expected) << value;
        }
    }
}

// Half goes to even here too, so the two ends differ: 32767.5 would become 32768 and is refused,
// while -32768.5 becomes -32768 and just fits. Infinity and not-a-number have no integer and are
// refused.
TEST(ToInt16AndInt32, Bounds)
{
    EXPECT_EQ(*qz::ToInt16(32767.4), 32767);
    EXPECT_FALSE(qz::ToInt16(32767.5));
    EXPECT_EQ(*qz::ToInt16(-32768.5), -32768);
    EXPECT_FALSE(qz::ToInt16(-32769.0));
    EXPECT_EQ(*qz::ToInt32(60000.9), 60001);
    EXPECT_EQ(*qz::ToInt32(50.5), 50);
    EXPECT_FALSE(qz::ToInt32(2147483647.5));
    EXPECT_FALSE(qz::ToInt32(std::nan("")));
    EXPECT_FALSE(qz::ToInt32(INFINITY));
}

// 1e39 is above the largest float and is refused, while 1e-50 is below the smallest and becomes 0.
TEST(ToSingle, NearestFloatOrFailure)
{
    EXPECT_EQ(*qz::ToSingle("-80"), -80.0F);
    EXPECT_EQ(*qz::ToSingle(" 0.1 "), 0.1F);
    EXPECT_EQ(*qz::ToSingle("65535.5"), 65535.5F);
    EXPECT_FALSE(qz::ToSingle("1e39"));
    EXPECT_FALSE(qz::ToSingle("abc"));
    EXPECT_FALSE(qz::ToSingle(""));
    EXPECT_EQ(*qz::ToSingle("1e-50"), 0.0F);
}

TEST(NumberToText, PlainDecimal)
{
    EXPECT_EQ(qz::NumberToText(0), "0");
    EXPECT_EQ(qz::NumberToText(10), "10");
    EXPECT_EQ(qz::NumberToText(-7), "-7");
    EXPECT_EQ(qz::NumberToText(2147483647), "2147483647");
}

// A value that rounds to zero loses its minus (-0.001 gives 0.00), while -0.02 keeps it. Large
// values are written out in full, without an exponent.
TEST(FormatFixed2, HashZeroPointZeroZero)
{
    const std::vector<std::pair<double, std::string>> cases = {
        {25.0, "25.00"}, {0.5, "0.50"}, {-2.0, "-2.00"}, {1234.5, "1234.50"},
        {0.0, "0.00"},   {-455.35, "-455.35"}, {-0.02, "-0.02"}, {200.0, "200.00"},
        {-0.001, "0.00"}, {60.0, "60.00"}, {26.5, "26.50"}, {1e20, "100000000000000000000.00"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(qz::FormatFixed2(value), text) << value;
}

// Stricter than ParseNumber: no spaces, plus, point or exponent. Leading zeros are allowed and
// both bounds are included. Twenty nines must be refused, not wrapped into the range.
TEST(WholeNumber, DigitsWithinTheBoundsAndNothingAround)
{
    const struct {
        const char* text;
        long low, high;
        std::optional<long> value;
    } cases[] = {
        {"0", 0, 10, 0},          {"10", 0, 10, 10},       {"-5", -10, 10, -5},        {"11", 0, 10, std::nullopt},
        {"-1", 0, 10, std::nullopt}, {"", 0, 10, std::nullopt}, {" 5", 0, 10, std::nullopt}, {"5 ", 0, 10, std::nullopt},
        {"+5", 0, 10, std::nullopt}, {"5x", 0, 10, std::nullopt}, {"0x5", 0, 10, std::nullopt}, {"1.0", 0, 10, std::nullopt},
        {"007", 0, 10, 7},        {"99999999999999999999", 0, 10, std::nullopt},
        {"4000000", 1, 4'000'000, 4'000'000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qz::WholeNumber(c.text, c.low, c.high), c.value) << '"' << c.text << '"';
}

TEST(AddressRange, AOrAToBWithinTheBounds)
{
    const struct {
        const char* text;
        // Zero can mark a refusal because the lower bound passed below is 1.
        int first, last;  // 0: refused
    } cases[] = {
        {"1-35", 1, 35}, {"7", 7, 7},  {"3 - 5", 3, 5}, {"35-35", 35, 35}, {"5-3", 0, 0}, {"0-3", 0, 0},
        {"1-36", 0, 0},  {"", 0, 0},   {"-", 0, 0},     {"1-", 0, 0},      {"-3", 0, 0},  {"1-2-3", 0, 0},
        {"a-b", 0, 0},   {"1,2", 0, 0},
    };
    for (const auto& c : cases) {
        const auto r = qz::ParseAddressRange(c.text, 1, 35);
        EXPECT_EQ(r.has_value(), c.first != 0) << c.text;
        // Both conditions are needed: the check above does not stop the test, so r may be empty
        // here.
        if (r && c.first != 0) {
            EXPECT_EQ(r->first, c.first) << c.text;
            EXPECT_EQ(r->last, c.last) << c.text;
        }
    }
}

// The order written is kept (4, 2, 9 is not sorted). One bad part refuses the whole text: a
// repeated address, an empty item, a value past 255, or a range inside a list.
TEST(AddressList, RangesAndListsEachAddressOnce)
{
    const struct {
        const char* text;
        std::optional<std::vector<int>> addresses;
    } cases[] = {
        {"1-3", std::vector<int>{1, 2, 3}},
        {"7", std::vector<int>{7}},
        {"4, 2,9", std::vector<int>{4, 2, 9}},
        {"255", std::vector<int>{255}},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"3-1", std::nullopt},
        {"1-256", std::nullopt},
        {"1,1", std::nullopt},
        {"1,,2", std::nullopt},
        {"a", std::nullopt},
        {"1-", std::nullopt},
        {"-3", std::nullopt},
        {"1,2-3", std::nullopt},
        {"1,", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qz::ParseAddressList(c.text, 1, 255), c.addresses) << c.text;
}

}  // namespace
