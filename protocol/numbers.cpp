/*
 * Turns text into numbers and numbers into text without consulting the locale. Decimal texts go
 * through CheckSyntax, which decides what counts as a number, and then Convert, which lets
 * from_chars compute the value and sorts out range errors. Address ranges and lists are split here
 * and each piece goes through the stricter WholeNumber. Failure is reported as an empty optional,
 * and nothing is kept between calls.
 */
#include "protocol/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qz {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The numeric part of a text, without its surrounding spaces, once its
// syntax has been checked: [sign] digits [. digits] [e [sign] digits],
// with at least one mantissa digit.
struct NumberSyntax {
    // A view into the caller's text, so it must not outlive that text.
    std::string_view body;   // what from_chars reads (no leading '+')
    bool negative = false;
};

// Trims spaces only, not tabs, then walks the text once from left to right; each part moves i on,
// and the text is valid only if i reaches the end.
std::optional<NumberSyntax> CheckSyntax(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);

    NumberSyntax syntax;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        syntax.negative = text[i] == '-';
        ++i;
    }
    const std::size_t signEnd = i;
    // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
    // fail.
    std::size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        ++digits;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i)
            ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        // Once an e is there a digit must follow: "1e" and "1e+" are refused.
        std::size_t expDigits = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i)
            ++expDigits;
        if (expDigits == 0)
            return std::nullopt;
    }
    // Catches whatever the walk stopped at, such as the x in "0x10" or the comma in "1,000".
    if (i != text.size())
        return std::nullopt;
    // from_chars takes '-' but not '+'
    syntax.body = text[0] == '+' ? text.substr(signEnd) : text;
    return syntax;
}

// Shared by double and float, each with its own range: "1e39" is a double but overflows a float.
template <typename Float>
std::optional<Float> Convert(std::string_view text)
{
    const auto syntax = CheckSyntax(text);
    if (!syntax)
        return std::nullopt;
    Float value{};
    const char* first = syntax->body.data();
    const char* last = first + syntax->body.size();
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc() && ptr == last)
        return value;
    if (ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Out of range is either overflow (no number) or underflow (zero): the
    // decimal exponent of the first significant digit tells them apart.
    const std::string_view body = syntax->body;
    // Without an exponent expAt is npos, and the mantissa is then the whole body.
    const std::size_t expAt = body.find_first_of("eE");
    const std::string_view mantissa = body.substr(0, expAt);
    const std::size_t point = mantissa.find('.');
    const long long intDigits = static_cast<long long>(
        (point == std::string_view::npos ? mantissa.size() : point) - (syntax->negative ? 1 : 0));
    // Counts zeros before the first significant digit on both sides of the point, so "0.001" has 3
    // of them against 1 integer digit.
    long long leadingZeros = 0;
    for (char c : mantissa) {
        if (c == '-' || c == '.')
            continue;
        if (c != '0')
            break;
        ++leadingZeros;
    }
    long long exponent = 0;
    if (expAt != std::string_view::npos) {
        std::string_view exp = body.substr(expAt + 1);
        const bool negExp = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-'))
            exp.remove_prefix(1);
        for (char c : exp) {
            // Leaving the loop just past 10^12 also keeps this product from overflowing, however
            // many exponent digits the text has.
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000'000'000LL)
                break;  // far beyond any range either way
        }
        if (negExp)
            exponent = -exponent;
    }
    // "1e400" gives 1 - 0 + 400 = 401, an overflow; "1e-400" gives -399 and reads as zero. An
    // all-zero mantissa never comes here, as zero is in range.
    if (intDigits - leadingZeros + exponent > 0)
        return std::nullopt;  // overflow
    // The sign survives underflow: "-1e-400" gives negative zero.
    return syntax->negative ? -Float(0) : Float(0);
}

template <typename Int>
std::optional<Int> RoundTo(double value)
{
    // NaN must be stopped here, because it would pass both range comparisons below and reach the
    // cast.
    if (!std::isfinite(value))
        return std::nullopt;
    // Rounding comes before the range test, so for a byte 255.4 gives 255, 255.5 becomes 256 and
    // is refused, and -0.5 becomes 0 and is accepted.
    const double rounded = std::nearbyint(value);  // halves to even
    if (rounded < static_cast<double>(std::numeric_limits<Int>::min()) ||
        rounded > static_cast<double>(std::numeric_limits<Int>::max()))
        return std::nullopt;
    return static_cast<Int>(rounded);
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) { return Convert<double>(text); }

double WholePart(double value) { return std::floor(value); }

std::optional<std::uint8_t> ToByte(double value) { return RoundTo<std::uint8_t>(value); }
std::optional<std::int16_t> ToInt16(double value) { return RoundTo<std::int16_t>(value); }
std::optional<std::int32_t> ToInt32(double value) { return RoundTo<std::int32_t>(value); }

// Converts straight to float, as going through double would round twice and could land on a
// neighbouring value.
std::optional<float> ToSingle(std::string_view text) { return Convert<float>(text); }

std::string NumberToText(long long value) { return std::to_string(value); }

std::string FormatFixed2(double value)
{
    // The largest double has 309 digits before the point; with sign, point and two decimals that
    // is 313 characters, so 400 hold any finite value.
    std::array<char, 400> buffer{};
    const auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed, 2);
    if (ec != std::errc())
        return "0.00";
    std::string text(buffer.data(), ptr);
    // Small negatives such as -0.004 round to "-0.00" and lose their sign here.
    if (text == "-0.00")
        text = "0.00";
    return text;
}

std::optional<long> WholeNumber(std::string_view text, long low, long high)
{
    long value = 0;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), last, value);
    // from_chars stops at the first character it can't use, so ptr != last refuses "12a". It skips
    // no spaces and takes no '+', so those fail as well.
    if (text.empty() || ec != std::errc() || ptr != last || value < low || value > high)
        return std::nullopt;
    return value;
}

namespace {

std::string_view TrimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    // A text of blanks alone comes back empty, which WholeNumber then refuses.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<AddressRange> ParseAddressRange(std::string_view text, int lowest, int highest)
{
    // The first dash always separates, so "-5" has an empty first half and is refused, as is "1-".
    // Without a dash the one number serves as both ends.
    const auto dash = text.find('-');
    const auto first = WholeNumber(TrimBlanks(text.substr(0, dash)), lowest, highest);
    const auto last =
        dash == std::string_view::npos ? first : WholeNumber(TrimBlanks(text.substr(dash + 1)), lowest, highest);
    if (!first || !last || *first > *last)
        return std::nullopt;
    return AddressRange{static_cast<int>(*first), static_cast<int>(*last)};
}

std::optional<std::vector<int>> ParseAddressList(std::string_view text, int lowest, int highest)
{
    std::vector<int> addresses;
    // A range is only read when there is no comma: "1,3-5" fails because "3-5" is no whole number.
    if (text.find(',') == std::string_view::npos) {
        const auto range = ParseAddressRange(text, lowest, highest);
        if (!range)
            return std::nullopt;
        for (int a = range->first; a <= range->last; ++a)
            addresses.push_back(a);
        return addresses;
    }
    for (std::size_t at = 0;;) {
        const auto comma = text.find(',', at);
        const auto a = WholeNumber(TrimBlanks(text.substr(at, comma == std::string_view::npos ? comma : comma - at)),
                                   lowest, highest);
        // A repeated address makes the whole list invalid rather than being dropped. An empty
        // item, as in "1,,2" or after a trailing comma, does the same.
        if (!a || std::find(addresses.begin(), addresses.end(), *a) != addresses.end())
            return std::nullopt;
        addresses.push_back(static_cast<int>(*a));
        if (comma == std::string_view::npos)
            return addresses;
        at = comma + 1;
    }
}

}  // namespace qz
