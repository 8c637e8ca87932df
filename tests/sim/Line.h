// The tool's end of a simulated line: a tty opened by path in raw mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qz::test {

class Line {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit Line(const std::string& path);
    // Takes over an fd already open (e.g. the master of a pty pair).
    static Line Adopt(int fd);
    ~Line();
    Line(Line&& other) noexcept;
    Line& operator=(Line&&) = delete;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Error() const { return error_; }

    bool Write(std::span<const std::uint8_t> bytes);
    // Bytes until n have come or bound has passed.
    Bytes Read(std::size_t n, std::chrono::milliseconds bound);
    // Everything that comes within window.
    Bytes ReadFor(std::chrono::milliseconds window);
    // Bytes until the received stream contains needle or bound has passed.
    Bytes ReadUntil(std::span<const std::uint8_t> needle, std::chrono::milliseconds bound);
    void Close();

private:
    Line() = default;
    template <typename Done>
    Bytes ReadWhile(std::chrono::milliseconds bound, Done done);

    int fd_ = -1;
    std::string error_;
};

bool Contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle);

}  // namespace qz::test
