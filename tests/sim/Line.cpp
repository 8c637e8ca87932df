/*
 * Gives tests one end of a byte stream, either a tty opened by path or a descriptor handed over,
 * with waits that are bounded in time. Both ways of making a Line set the descriptor non-blocking,
 * so writing and reading try the call and use poll to wait. Reads collect bytes until their
 * condition holds or a steady-clock deadline passes, and then return what has come, which may be
 * less than was asked for. A Line owns its descriptor and closes it when destroyed.
 */
#include "tests/sim/Line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace qz::test {

Line::Line(const std::string& path)
{
    // O_NONBLOCK also keeps open from waiting for a carrier on a serial line, and O_NOCTTY keeps
    // the tty from becoming the process's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = path + ": " + std::strerror(errno);
        return;
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&tio, B9600);
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

Line Line::Adopt(int fd)
{
    Line line;
    line.fd_ = fd;
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return line;
}

Line::Line(Line&& other) noexcept : fd_(other.fd_), error_(std::move(other.error_))
{
    // Without this both objects would close the same descriptor, the second time perhaps after its
    // number was reused.
    other.fd_ = -1;
}

Line::~Line() { Close(); }

void Line::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool Line::Write(std::span<const std::uint8_t> bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // The send buffer is full: wait up to five seconds for room, then go on from the bytes
            // already written.
            pollfd pfd{fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 5000) <= 0)
                return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

template <typename Done>
Line::Bytes Line::ReadWhile(std::chrono::milliseconds bound, Done done)
{
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        // The cast cuts off fractions, so 4.7 ms left becomes 4; adding one makes poll wait 5
        // instead of waking early.
        if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        std::uint8_t buffer[256];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

Line::Bytes Line::Read(std::size_t n, std::chrono::milliseconds bound)
{
    // Never take more than asked: the rest stays for the next read.
    Bytes got;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (got.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count()) + 1) <= 0)
            continue;
        std::uint8_t buffer[256];
        const std::size_t want = std::min(sizeof buffer, n - got.size());
        const ssize_t r = read(fd_, buffer, want);
        if (r > 0)
            got.insert(got.end(), buffer, buffer + r);
    }
    return got;
}

Line::Bytes Line::ReadFor(std::chrono::milliseconds window)
{
    return ReadWhile(window, [](const Bytes&) { return false; });
}

Line::Bytes Line::ReadUntil(std::span<const std::uint8_t> needle, std::chrono::milliseconds bound)
{
    // The search covers everything received so far, so a needle split across two reads is still
    // found.
    return ReadWhile(bound, [&](const Bytes& got) { return Contains(got, needle); });
}

bool Contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace qz::test
