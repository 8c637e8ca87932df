// Helpers shared by the fuzz targets: a reader that splits one fuzz input
// into the fields a target needs, and checks that abort on a broken
// invariant whatever the build type (assert vanishes under NDEBUG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#define QZ_FUZZ_CHECK(cond)                                                              \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

namespace qz::fuzz {

// Takes fields from the front of the input; once it runs dry every field
// reads as 0 or empty, so any input, even an empty one, is a valid case.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte()
    {
        return pos_ < size_ ? data_[pos_++] : std::uint8_t{0};
    }
    std::uint16_t Word()
    {
        const std::uint16_t hi = Byte();
        return static_cast<std::uint16_t>(hi << 8 | Byte());
    }
    std::uint32_t Long()
    {
        const std::uint32_t hi = Word();
        return hi << 16 | Word();
    }
    // A text of up to 255 bytes, its length given by the byte before it.
    std::string_view Text()
    {
        const std::size_t wanted = Byte();
        const std::size_t length = wanted < size_ - pos_ ? wanted : size_ - pos_;
        const std::string_view text(reinterpret_cast<const char*>(data_ + pos_), length);
        pos_ += length;
        return text;
    }
    std::span<const std::uint8_t> Rest()
    {
        const std::span<const std::uint8_t> rest(data_ + pos_, size_ - pos_);
        pos_ = size_;
        return rest;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// "#0.00": an optional minus, a whole part without leading zeros, a point
// and two decimals; never "-0.00".
inline bool IsFixed2(std::string_view text)
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative)
        ++i;
    const std::size_t wholeStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    const std::size_t wholeDigits = i - wholeStart;
    if (wholeDigits == 0 || (wholeDigits > 1 && text[wholeStart] == '0'))
        return false;
    if (text.size() != i + 3 || text[i] != '.')
        return false;
    for (std::size_t d = i + 1; d < text.size(); ++d) {
        if (text[d] < '0' || text[d] > '9')
            return false;
    }
    return !(negative && text.substr(1) == "0.00");
}

}  // namespace qz::fuzz
