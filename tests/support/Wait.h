// The one wait of the tests: the event loop runs, and sleeps until
// something happens, until a condition holds or a generous bound passes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace qz::test {

// Runs the event loop until pred holds; false once boundMs passed.
inline bool WaitFor(const std::function<bool()>& pred, int boundMs = 10000)
{
    QDeadlineTimer deadline(boundMs);
    // Wakes the loop for what no event announces (a child's exit, bytes that
    // another thread reads).
    QTimer wake;
    wake.start(5);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs the event loop for a while (to show that nothing happens).
inline void Settle(int ms)
{
    const QDeadlineTimer deadline(ms);
    WaitFor([&] { return deadline.hasExpired(); }, ms + 1000);
}

}  // namespace qz::test
