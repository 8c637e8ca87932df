#include "line/StopSignals.h"

#include <pthread.h>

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

sigset_t WaitMask(bool& stopBlocked)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    stopBlocked = false;
    for (const int signal : kStopSignals) {
        stopBlocked = stopBlocked || sigismember(&mask, signal) == 1;
        sigdelset(&mask, signal);
    }
    return mask;
}

sigset_t WaitMask()
{
    bool stopBlocked = false;
    return WaitMask(stopBlocked);
}

void TakePendingStopSignals()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return;
    bool any = false;
    for (const int signal : kStopSignals)
        any = any || sigismember(&pending, signal) == 1;
    if (!any)
        return;
    const sigset_t open = WaitMask();
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &open, &before);  // the handlers run here
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace qz::line
