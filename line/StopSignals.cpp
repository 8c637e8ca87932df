#include "line/StopSignals.h"

namespace qz::line {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kStopSignals)
        sigaddset(&signals, signal);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

sigset_t WaitMask()
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (const int signal : kStopSignals)
        sigdelset(&mask, signal);
    return mask;
}

}  // namespace qz::line
