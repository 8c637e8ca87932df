/*
 * Manages the signal masks that hold stop signals back during work and let them in during a wait.
 * BlockStopSignals sets this up; WaitMask then derives the mask for ppoll from the thread's
 * present one, and TakePendingStopSignals opens the same gap briefly when ppoll returned without
 * letting a signal in. The bit positions are worked out once and shared by later calls.
 */
#include "line/StopSignals.h"

#include <algorithm>
#include <cstring>

#include <pthread.h>

namespace qz::line {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A sigset_t is a bit set of words (glibc, musl): the stop signals are
// tested and cleared in the one word that holds them, not by three library
// calls each on every wait.
struct StopBits {
    std::size_t first = 0, last = 0;  // the words that hold a stop signal
    unsigned long words[sizeof(sigset_t) / sizeof(unsigned long)] = {};
};
static_assert(sizeof(StopBits::words) == sizeof(sigset_t));

StopBits FindStopBits()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kStopSignals)
        sigaddset(&signals, signal);
    StopBits bits;
    std::memcpy(bits.words, &signals, sizeof signals);
    // Starts one past the end so that std::min takes the first word found. SIGHUP, SIGINT and
    // SIGTERM are 1, 2 and 15, so with 64-bit words they share word 0 and both bounds are 0.
    bits.first = sizeof bits.words / sizeof bits.words[0];
    for (std::size_t i = 0; i < sizeof bits.words / sizeof bits.words[0]; ++i) {
        if (bits.words[i] != 0) {
            bits.first = std::min(bits.first, i);
            bits.last = i;
        }
    }
    return bits;
}

const StopBits& Stop()
{
    static const StopBits stop = FindStopBits();
    return stop;
}

unsigned long WordOf(const sigset_t& set, std::size_t i)
{
    unsigned long word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&set) + i * sizeof word, sizeof word);
    return word;
}

bool AnyStop(const sigset_t& set)
{
    const StopBits& stop = Stop();
    unsigned long any = 0;
    for (std::size_t i = stop.first; i <= stop.last; ++i)
        any |= WordOf(set, i) & stop.words[i];
    return any != 0;
}

void ClearStop(sigset_t& set)
{
    const StopBits& stop = Stop();
    for (std::size_t i = stop.first; i <= stop.last; ++i) {
        const unsigned long word = WordOf(set, i) & ~stop.words[i];
        std::memcpy(reinterpret_cast<unsigned char*>(&set) + i * sizeof word, &word, sizeof word);
    }
}

}  // namespace

void BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : kStopSignals)
        sigaddset(&signals, signal);
    // Adds to the mask already in force; threads started afterwards inherit it.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void WaitMask(sigset_t& mask, bool& stopBlocked)
{
    // With a null new set this only reads the thread's mask.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    stopBlocked = AnyStop(mask);
    ClearStop(mask);
}

sigset_t WaitMask()
{
    sigset_t mask;
    bool stopBlocked = false;
    WaitMask(mask, stopBlocked);
    return mask;
}

void TakePendingStopSignals()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || !AnyStop(pending))
        return;
    const sigset_t open = WaitMask();
    sigset_t before;
    // Unblocking delivers a pending signal before the call returns, so a flag set by its handler
    // can be tested right after this function, as PollUntil does.
    pthread_sigmask(SIG_SETMASK, &open, &before);  // the handlers run here
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace qz::line
