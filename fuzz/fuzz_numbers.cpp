// Fuzz target: the text-to-number conversions with any text, checked
// against strtod and against the rules of rounding and formatting.
#include "fuzz/FuzzInput.h"
#include "protocol/numbers.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

bool OnlyNumberChars(std::string_view text)
{
    for (const char c : text) {
        const bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        if (!ok)
            return false;
    }
    return true;
}

std::string_view TrimSpaces(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// strtod reads the same syntax once hex, "inf" and "nan" are ruled out by
// the character set; it is the independent reading of the text.
struct Reference {
    bool whole = false;  // strtod took the entire text
    double value = 0;
    bool overflow = false;
};

Reference Strtod(std::string_view body)
{
    Reference ref;
    if (body.empty())
        return ref;
    const std::string copy(body);
    char* end = nullptr;
    errno = 0;
    ref.value = std::strtod(copy.c_str(), &end);
    ref.whole = end == copy.c_str() + copy.size();
    ref.overflow = errno == ERANGE && std::isinf(ref.value);
    return ref;
}

template <typename Int>
void CheckRounding(double value, std::optional<Int> got)
{
    const double nearest = std::nearbyint(value);
    const bool fits = nearest >= double(std::numeric_limits<Int>::min())
        && nearest <= double(std::numeric_limits<Int>::max());
    QZ_FUZZ_CHECK(got.has_value() == fits);
    if (got)
        QZ_FUZZ_CHECK(double(*got) == nearest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto number = qz::ParseNumber(text);
    QZ_FUZZ_CHECK(qz::IsNumber(text) == number.has_value());

    const std::string_view body = TrimSpaces(text);
    if (OnlyNumberChars(body)) {
        const Reference ref = Strtod(body);
        // One reading agrees with the other: a number exactly when strtod
        // takes the whole text and does not overflow.
        QZ_FUZZ_CHECK(number.has_value() == (ref.whole && !ref.overflow));
        if (number && std::fabs(ref.value) >= DBL_MIN)
            QZ_FUZZ_CHECK(*number == ref.value);
        if (number && std::fabs(ref.value) < DBL_MIN)  // underflow: 0 or the subnormal
            QZ_FUZZ_CHECK(*number == 0 || *number == ref.value);
    } else {
        QZ_FUZZ_CHECK(!number);
    }

    const auto single = qz::ToSingle(text);
    if (!number) {
        QZ_FUZZ_CHECK(!single);
        return 0;
    }
    const double v = *number;
    QZ_FUZZ_CHECK(std::isfinite(v));

    // Single precision: within one step of the double, present below FLT_MAX.
    if (single) {
        QZ_FUZZ_CHECK(std::isfinite(*single));
        const double step = std::fabs(double(std::nextafter(*single, *single >= 0 ? FLT_MAX : -FLT_MAX)) - double(*single));
        QZ_FUZZ_CHECK(std::fabs(double(*single) - v) <= step);
    }
    if (std::fabs(v) <= double(FLT_MAX) * 0.9999)
        QZ_FUZZ_CHECK(single.has_value());
    if (std::fabs(v) >= double(FLT_MAX) * 1.0001)
        QZ_FUZZ_CHECK(!single);

    const double whole = qz::WholePart(v);
    // whole <= v < whole + 1; beyond 2^53 every double is whole already.
    QZ_FUZZ_CHECK(whole <= v && (v < whole + 1 || whole + 1 == whole) && whole == std::trunc(whole));

    CheckRounding(v, qz::ToByte(v));
    CheckRounding(v, qz::ToInt16(v));
    CheckRounding(v, qz::ToInt32(v));
    CheckRounding(whole, qz::ToByte(whole));

    QZ_FUZZ_CHECK(qz::fuzz::IsFixed2(qz::FormatFixed2(v)));
    QZ_FUZZ_CHECK(qz::fuzz::IsFixed2(qz::FormatFixed2(v + 25.0)));

    // Whole numbers come back from their text unchanged.
    if (std::fabs(whole) < 9.0e15) {
        const std::string back = qz::NumberToText(static_cast<long long>(whole));
        const auto again = qz::ParseNumber(back);
        QZ_FUZZ_CHECK(again && *again == whole);
        QZ_FUZZ_CHECK(back.find('+') == std::string::npos);
    }
    return 0;
}
