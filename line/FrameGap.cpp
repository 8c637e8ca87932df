/*
 * Works out the silence due before a frame and waits it out on the line's descriptor. Set stores
 * the gap, which ReadyAt adds to the time of the last byte. Keep waits for that moment, and what
 * it reads and drops meanwhile moves the moment on through Heard, up to a fixed limit.
 */
#include "line/FrameGap.h"

#include "line/Poll.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace qz::line {

Clock::duration FrameGap::Rule(long baud)
{
    // A baud of zero or less ends here too, so the division below never meets a zero. At 9600 that
    // division gives 4'010'416 ns.
    if (baud <= 0 || baud > 19200)
        return std::chrono::microseconds(1750);
    // 3.5 × 11 bits = 38.5 bit times, in whole nanoseconds.
    return std::chrono::nanoseconds(38'500'000'000LL / baud);
}

Clock::duration FrameGap::ByteTime(long baud)
{
    return std::chrono::nanoseconds(baud > 0 ? 10'000'000'000LL / baud : 0);
}

void FrameGap::Set(long baud, std::optional<Clock::duration> chosen)
{
    baud_ = baud;
    gap_ = chosen ? *chosen : Rule(baud);
}

int FrameGap::Keep(int fd, StopFlag stop)
{
    // Fixed once on entry, so later bytes cannot push it on. A 4 ms gap leaves the limit at 100
    // ms; a 50 ms gap makes it 150 ms.
    const Clock::time_point latest = Clock::now() + std::max<Clock::duration>(kLongestHold, 3 * gap_);
    for (;;) {
        const Clock::time_point ready = std::min(ReadyAt(), latest);
        pollfd pfd{fd, POLLIN, 0};
        switch (PollUntil(pfd, ready, stop)) {
        case Polled::Deadline:
        case Polled::Interrupted: return 0;
        case Polled::Woken: continue;
        case Polled::Failed: return errno;
        case Polled::Ready: break;
        }
        // POLLIN is tested first: bytes that arrived before a hangup are still read, and the
        // hangup is reported once none are left.
        if (!(pfd.revents & POLLIN))
            return (pfd.revents & POLLHUP) ? ECONNRESET : EIO;
        std::uint8_t buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            Heard(Clock::now());
        else if (n == 0)
            return ECONNRESET;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errno;
    }
}

}  // namespace qz::line
