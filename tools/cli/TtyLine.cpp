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
    if (tty::SetRaw8N1(fd_, baud))
        return true;
    error_ = errno;
    return false;
}

void TtyLine::Discard()
{
    // Asking is cheaper than flushing, and there is rarely anything to flush.
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting > 0)
        tcflush(fd_, TCIFLUSH);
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

TtyLine::Wait TtyLine::Read(ReplyReader& reply, Clock::time_point deadline,
                            const volatile std::sig_atomic_t* stop)
{
    std::uint8_t buffer[512];
    while (!reply.Complete()) {
        if (stop && *stop)
            return Wait::Interrupted;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            error_ = errno;
            return Wait::LineLost;
        }
        if (ready == 0)
            continue;  // the deadline check above ends it
        if (!(pfd.revents & POLLIN)) {
            error_ = EIO;
            return Wait::LineLost;
        }
        const std::size_t want = std::min(reply.Missing(), sizeof buffer);
        const ssize_t n = read(fd_, buffer, want);
        if (n > 0) {
            reply.Feed({buffer, static_cast<std::size_t>(n)});
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        error_ = n < 0 ? errno : EIO;
        return Wait::LineLost;
    }
    return Wait::Complete;
}

}  // namespace qz::cli
