#include "line/Poll.h"

#include "line/ReadReply.h"
#include "line/StopSignals.h"

#include <cerrno>
#include <ctime>

namespace qz::line {

Polled PollUntil(std::span<pollfd> fds, Clock::time_point deadline, StopFlag stop)
{
    if (stop && *stop)
        return Polled::Interrupted;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return Polled::Deadline;
    // The kernel may end a poll late by 0.1 % of its time-out (50 µs at the
    // least). A long wait therefore stops short by twice that, so that the
    // last, short wait alone decides when the deadline is met.
    if (left > std::chrono::milliseconds(50))
        left -= left / 500;
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    bool stopBlocked = false;
    sigset_t waitMask;
    WaitMask(waitMask, stopBlocked);
    const int ready = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return Polled::Woken;
    if (ready < 0)
        return Polled::Failed;
    if (stopBlocked)
        TakePendingStopSignals();
    return stop && *stop ? Polled::Interrupted : Polled::Ready;
}

Polled PollUntil(pollfd& fd, Clock::time_point deadline, StopFlag stop)
{
    return PollUntil(std::span(&fd, 1), deadline, stop);
}

}  // namespace qz::line

namespace qz::line {

Polled WaitAny(std::span<Link* const> links, Clock::time_point deadline, StopFlag stop, std::vector<bool>& events)
{
    std::vector<pollfd> fds;
    for (Link* link : links)
        fds.push_back({link->PollFd(), POLLIN, 0});
    const Polled polled = PollUntil(fds, deadline, stop);
    events.assign(links.size(), false);
    for (std::size_t i = 0; i < fds.size(); ++i)
        events[i] = polled == Polled::Ready && fds[i].revents != 0;
    return polled;
}

}  // namespace qz::line

namespace qz::line {

Wait Pause(Clock::time_point until, StopFlag stop)
{
    for (;;) {
        switch (PollUntil(std::span<pollfd>(), until, stop)) {
        case Polled::Deadline: return Wait::Complete;
        case Polled::Interrupted: return Wait::Interrupted;
        case Polled::Failed: return Wait::LineLost;
        case Polled::Woken:
        case Polled::Ready: break;
        }
    }
}

}  // namespace qz::line
