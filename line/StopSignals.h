// The signals that stop a wait (SIGINT, SIGTERM, SIGHUP) are blocked while
// a program works and let through only inside a link's wait, so that one
// that comes just before a wait ends it instead of being slept through.
#pragma once

#include <csignal>

namespace qz::line {

void BlockStopSignals();
// The signal mask for a wait: the present one, the stop signals let through.
sigset_t WaitMask();
// The same into `mask`, and whether any stop signal is blocked now
// (outside the wait).
void WaitMask(sigset_t& mask, bool& stopBlocked);
// Lets a stop signal that came while they were blocked be handled now: a
// ppoll that finds a descriptor ready returns without letting it in, and
// under a server that never pauses it would wait unhandled for ever.
void TakePendingStopSignals();

}  // namespace qz::line
