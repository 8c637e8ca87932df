// Conversions between texts and numbers: the window's boxes, and the
// options and settings of every program (whole numbers, module addresses).
// Locale independent: the decimal point is always '.'.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz {

// The number a text stands for: decimal digits with an optional sign,
// decimal point and exponent, surrounded by optional spaces. Empty texts,
// hex, "inf", "nan", grouping commas and numbers beyond double range are not
// numbers. A number too small for a double reads as 0.
std::optional<double> ParseNumber(std::string_view text);
inline bool IsNumber(std::string_view text) { return ParseNumber(text).has_value(); }

// A whole number in decimal digits (a leading '-' for negatives), nothing
// around it, within [low, high]; none for anything else.
std::optional<long> WholeNumber(std::string_view text, long low, long high);

// Module addresses as the programs take them, each within [lowest, highest].
struct AddressRange {
    int first = 0;
    int last = 0;
};
// "A-B" or "A", A not above B; blanks around A and B are allowed.
std::optional<AddressRange> ParseAddressRange(std::string_view text, int lowest, int highest);
// "A-B", "A" or "A,B,...", each address once, in the order given.
std::optional<std::vector<int>> ParseAddressList(std::string_view text, int lowest, int highest);

// Greatest whole number not above the value: -0.5 gives -1.
double WholePart(double value);

// Nearest whole number, halves to the even neighbour; nullopt outside the type.
std::optional<std::uint8_t> ToByte(double value);
std::optional<std::int16_t> ToInt16(double value);
std::optional<std::int32_t> ToInt32(double value);

// Nearest single-precision value of the text's number; nullopt for a text
// that is not a number or a number beyond the float range.
std::optional<float> ToSingle(std::string_view text);

// Decimal digits, leading '-' for negatives.
std::string NumberToText(long long value);

// "#0.00": at least one digit before the point, exactly two after it,
// no sign for values that round to zero.
std::string FormatFixed2(double value);

}  // namespace qz
