// The one wait of every link: a descriptor polled until a deadline, a stop
// flag, or a stop signal.
#pragma once

#include "line/Link.h"

#include <span>
#include <vector>

#include <poll.h>

namespace qz::line {

enum class Polled {
    Ready,        // revents says what
    Deadline,     // the deadline has passed
    Interrupted,  // *stop is set
    Woken,        // a signal, or a long wait cut short: ask again
    Failed,       // poll itself failed (errno)
};

// Waits on the descriptors until one of them has an event or the deadline
// passes; the stop signals are let through during the wait.
Polled PollUntil(std::span<pollfd> fds, Clock::time_point deadline, StopFlag stop);
Polled PollUntil(pollfd& fd, Clock::time_point deadline, StopFlag stop);

}  // namespace qz::line

namespace qz::line {

// Waits until one of the links has input or has hung up, or the deadline
// passes; `events[i]` tells which (their Receive then returns at once).
Polled WaitAny(std::span<Link* const> links, Clock::time_point deadline, StopFlag stop, std::vector<bool>& events);

}  // namespace qz::line
