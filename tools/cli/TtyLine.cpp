#include "tools/cli/TtyLine.h"

#include "tools/tty/TtyRate.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace qz::cli {

TtyLine::~TtyLine() { Close(); }

TtyLine::TtyLine(TtyLine&& other) noexcept : fd_(other.fd_), error_(other.error_)
{
    other.fd_ = -1;
}

TtyLine& TtyLine::operator=(TtyLine&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
    }
    return *this;
}

void TtyLine::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool TtyLine::Open(const std::string& path, long baud)
{
    Close();
    mayHoldBytes_ = true;
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    // As the window's serial port does: no second program on the line.
    if (ioctl(fd_, TIOCEXCL) != 0 || !tty::SetRaw8N1(fd_, baud)) {
        error_ = errno;
        Close();
        return false;
    }
    Discard();
    return true;
}

bool TtyLine::SetRate(long baud)
{
    mayHoldBytes_ = true;  // what came at the old rate is noise at the new one
    if (tty::SetRaw8N1(fd_, baud))
        return true;
    error_ = errno;
    return false;
}

void TtyLine::Discard()
{
    if (!mayHoldBytes_)
        return;
    tcflush(fd_, TCIFLUSH);
    mayHoldBytes_ = false;
}

bool TtyLine::Write(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT))
                continue;
        }
        error_ = n < 0 ? errno : EIO;
        return false;
    }
    return true;
}

TtyLine::Chunk TtyLine::ReadChunk(Clock::time_point deadline, const volatile std::sig_atomic_t* stop,
                                  std::span<std::uint8_t> into, std::size_t& got)
{
    got = 0;
    if (stop && *stop)
        return Chunk::Interrupted;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return Chunk::Deadline;
    // The kernel may end a poll late by 0.1 % of its time-out (50 µs at the
    // least). A long wait therefore stops short by twice that, so that the
    // last, short wait alone decides when the deadline is met.
    if (left > std::chrono::milliseconds(50))
        left -= left / 500;
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ppoll(&pfd, 1, &timeout, nullptr);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Chunk::Read;
    if (ready < 0 || !(pfd.revents & POLLIN)) {
        error_ = ready < 0 ? errno : EIO;
        return Chunk::Lost;
    }
    const ssize_t n = read(fd_, into.data(), into.size());
    if (n > 0)
        got = static_cast<std::size_t>(n);
    else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
        error_ = n < 0 ? errno : EIO;
        return Chunk::Lost;
    }
    return Chunk::Read;
}

TtyLine::Wait TtyLine::Read(ReplyReader& reply, Clock::time_point deadline,
                            const volatile std::sig_atomic_t* stop)
{
    // One read normally takes the whole reply; one byte more than it needs
    // shows that something follows it.
    std::uint8_t buffer[512];
    mayHoldBytes_ = true;
    while (!reply.Complete()) {
        std::size_t got = 0;
        switch (ReadChunk(deadline, stop, {buffer, std::min(reply.Missing() + 1, sizeof buffer)}, got)) {
        case Chunk::Deadline: return Wait::TimedOut;
        case Chunk::Interrupted: return Wait::Interrupted;
        case Chunk::Lost: return Wait::LineLost;
        case Chunk::Read: break;
        }
        if (reply.Feed({buffer, got}) == got && reply.Complete())
            mayHoldBytes_ = false;
    }
    return Wait::Complete;
}

bool TtyLine::TakeWaiting(std::vector<std::uint8_t>& into)
{
    std::uint8_t buffer[256];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        mayHoldBytes_ = true;
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    error_ = n < 0 ? errno : EIO;
    return false;
}

TtyLine::Wait TtyLine::Idle(Clock::time_point until, const volatile std::sig_atomic_t* stop)
{
    std::uint8_t buffer[512];
    for (;;) {
        std::size_t got = 0;
        switch (ReadChunk(until, stop, buffer, got)) {
        case Chunk::Deadline: return Wait::Complete;
        case Chunk::Interrupted: return Wait::Interrupted;
        case Chunk::Lost: return Wait::LineLost;
        case Chunk::Read: break;
        }
        if (got > 0)
            mayHoldBytes_ = true;  // stray bytes between commands: dropped, and more may follow
    }
}

}  // namespace qz::cli
