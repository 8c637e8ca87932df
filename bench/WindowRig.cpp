/*
 * Drives the real window for the benches and times its queries. The constructor starts a
 * simulator, writes the line settings, opens the window and makes one query, whose decoded texts
 * become the answer expected from then on; ok_ is set only after that. Query() empties the boxes,
 * asks again and waits in a local event loop, which the EventHandled handler quits through
 * waiting_. The signal handlers stamp the write, the last read and the handled reply, and Query()
 * returns differences of those stamps.
 */
#include "bench/WindowRig.h"

#include <algorithm>

#include <QSerialPort>
#include <QTimer>

#include <cstdio>
#include <memory>

#ifdef QZ_BENCH_HAVE_EXTRAS
#include "extras/Extras.h"
#endif

namespace qz::bench {

std::shared_ptr<void> AttachExtrasAs(frmMain& window, ExtrasLike like)
{
    if (like == ExtrasLike::None)
        return {};
#ifdef QZ_BENCH_HAVE_EXTRAS
    std::shared_ptr<Extras> extras = qz::AttachExtras(window);
    if (like == ExtrasLike::Open) {
        extras->OpenTrafficLog();
        extras->OpenTrend();
    }
    return extras;
#else
    (void)window;
    if (like == ExtrasLike::Open)
        std::fputs("qz-bench: --with-extras: this build has no optional windows\n", stderr);
    return {};
#endif
}

WindowRig::WindowRig(std::vector<std::string> simArgs, int rate, ExtrasLike extras)
{
    // An instant pty has no wire: the window's own cost is measured without the line's silences.
    const bool paced = std::find(simArgs.begin(), simArgs.end(), "--pace") != simArgs.end();
    const auto& sim = h_.StartSim(1, std::move(simArgs));
    if (!sim.Running()) {
        error_ = "simulator: " + sim.Error();
        return;
    }
    simLink_ = sim.Link();
    h_.WriteCommSet(QByteArray::number(1) + ',' + QByteArray::number(rate) + "\r\n");
    frmMain& window = h_.Open();
    extras_ = AttachExtrasAs(window, extras);
    window.show();
    test::Settle(200);
    if (!h_.comm->PortOpen()) {
        error_ = "the window did not open COM1";
        return;
    }
    if (!paced)
        h_.comm->Serial().SetFrameGap(std::chrono::nanoseconds(0));
    if (auto* port = h_.comm->findChild<QSerialPort*>())
        connect(port, &QSerialPort::readyRead, this, [this] {
            ++readyReads_;
            lastReadAt_ = Clock::now();
        });
    connect(&window, &frmMain::EventHandled, this, [this](int, const QByteArray& bytes) {
        ++events_;
        // An event without bytes is counted, but it neither stamps the time nor ends a wait.
        if (bytes.isEmpty())
            return;
        handledAt_ = Clock::now();
        handled_ = true;
        if (waiting_)
            waiting_->quit();
    });
    connect(&window, &frmMain::FrameSent, this, [this] { writtenAt_ = Clock::now(); });
    // The texts a reply decodes to, learnt from a first exchange.
    h_.c().txtValue[0]->clear();
    h_.c().txtValue[1]->clear();
    window.SingleQuery();
    test::WaitFor([this] { return handled_; }, 5000);
    expected_[0] = h_.c().txtValue[0]->text();
    expected_[1] = h_.c().txtValue[1]->text();
    if (!handled_ || expected_[0].isEmpty() || expected_[1].isEmpty()) {
        error_ = "no reply to the first query";
        return;
    }
    ok_ = true;
}

std::optional<WindowRig::Timing> WindowRig::Query()
{
    const Controls& c = h_.c();
    c.txtValue[0]->clear();
    c.txtValue[1]->clear();
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start(5000);
    // handled_ is cleared and waiting_ set before the query goes out. A reply handled while
    // SingleQuery() is still running then leaves handled_ true, and the loop is not entered at
    // all.
    handled_ = false;
    waiting_ = &loop;

    const auto start = Clock::now();
    h_.window->SingleQuery();
    if (!handled_)
        loop.exec();
    waiting_ = nullptr;
    // A time-out and a reply that decodes to other texts than the first exchange did both give no
    // timing, so neither gets into the samples.
    if (!handled_ || c.txtValue[0]->text() != expected_[0] || c.txtValue[1]->text() != expected_[1])
        return std::nullopt;
    return Timing{Micros(handledAt_ - writtenAt_), Micros(handledAt_ - start), Micros(handledAt_ - lastReadAt_)};
}

void WindowRig::ReleasePort()
{
    h_.comm->setPortOpen(false);
}

bool WindowRig::RetakePort()
{
    h_.window->PortSelection();
    return h_.comm->PortOpen();
}

void WindowRig::IdleUntil(Clock::time_point deadline)
{
    // The cast drops fractions of a millisecond: with 2.7 ms left the wait is 2 ms, with 0.7 ms
    // left the call returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(left.count()), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace qz::bench
