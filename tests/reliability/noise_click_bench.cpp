// Bench, not a test: how long an operator's click waits for the window
// while the line babbles. The simulator pushes random bytes (1 MiB at
// 256 KiB/s by default) while the window polls every 50 ms; a click on
// "单次" is posted every 20 ms and timed from posting to its handler.
// Prints the waits' median, p99 and maximum, quiet line first.
// Usage: noise_click_bench [noise-bytes [noise-rate]]
#include "tests/window/WindowHarness.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using qz::test::WindowHarness;

struct Figures {
    std::size_t clicks = 0;
    double p50 = 0, p99 = 0, max = 0;
    long long events = 0;
};

double Percentile(std::vector<double> waits, double q)
{
    if (waits.empty())
        return 0;
    std::sort(waits.begin(), waits.end());
    const auto at = static_cast<std::size_t>(q * double(waits.size() - 1) + 0.5);
    return waits[std::min(at, waits.size() - 1)];
}

Figures Run(const std::vector<std::string>& simArgs, int seconds)
{
    WindowHarness h;
    if (!h.OpenOnModule(simArgs)) {
        std::fprintf(stderr, "%s\n", h.Error().c_str());
        return {};
    }
    qz::frmMain& w = *h.window;
    w.show();
    Figures f;
    QObject::connect(&w, &qz::frmMain::EventHandled, &w, [&f](int, const QByteArray&) { ++f.events; });
    h.c().txtTimerSet->setText("50");
    h.c().cmdOneM->click();

    std::vector<double> waits;
    QElapsedTimer posted;
    bool waiting = false;
    QPushButton* button = h.c().comDoOnce;
    QObject::connect(button, &QPushButton::clicked, &w, [&] {
        if (waiting)
            waits.push_back(double(posted.nsecsElapsed()) / 1e6);
        waiting = false;
    });
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, &w, [&] {
        if (waiting)
            return;  // the last one is still queued: its wait keeps growing
        const QPointF at = QRectF(button->rect()).center();
        const QPointF global = button->mapToGlobal(at);
        waiting = true;
        posted.start();
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
    });
    probe.start(20);
    QDeadlineTimer end(seconds * 1000);
    while (!end.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    probe.stop();
    f.clicks = waits.size();
    f.p50 = Percentile(waits, 0.50);
    f.p99 = Percentile(waits, 0.99);
    f.max = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
    return f;
}

void Print(const char* name, const Figures& f)
{
    std::printf("%-22s clicks %5zu  events %7lld  wait p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", name,
                f.clicks, f.events, f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const long long bytes = argc > 1 ? std::stoll(argv[1]) : 1 << 20;
    const long long rate = argc > 2 ? std::stoll(argv[2]) : 262144;
    const int seconds = int(std::max<long long>(2, bytes / rate + 1));
    Print("quiet line", Run({}, seconds));
    const Figures noisy = Run({"--noise-bytes", std::to_string(bytes), "--noise-rate", std::to_string(rate),
                               "--seed", "7731"},
                              seconds);
    Print("noise", noisy);
    std::printf("click wait under noise: p99 %.3f ms (goal <= 50 ms): %s\n", noisy.p99,
                noisy.p99 <= 50.0 ? "met" : "MISSED");
    return 0;
}
