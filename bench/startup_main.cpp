// qz-bench-startup PROGRAM_DIR [CYCLES [--paints] [--bare]]: the tool's own start-up (the same
// parts as app/main.cpp: PortMap, QtSerialControl, QtMessageBoxes, frmMain
// and its extras unless --bare, on the program folder given), reporting on stdout when the window's first
// paint is done, its resident memory then, and after CYCLES back-to-back
// query/reply cycles through the query handler.
#include "bench/Stats.h"
#include "serial/PortMap.h"
#include "serial/QtSerialControl.h"
#include "window/MessageBoxes.h"
#include "window/QtChinese.h"
#include "window/frmMain.h"
#ifdef QZ_BENCH_HAVE_EXTRAS
#include "window/Extras.h"
#endif

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <map>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

long long MonotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Waits for the window's first paint; the paint pass it starts runs to its
// end before the zero timer fires, so that is "painted".
class FirstPaint : public QObject {
public:
    explicit FirstPaint(QEventLoop& loop) : loop_(loop) {}
    long long doneAt = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                doneAt = MonotonicNanos();
                loop_.quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QEventLoop& loop_;
    bool seen_ = false;
};

// Counts the paint events per widget (--paints): which boxes a cycle repaints.
class PaintCounter : public QObject {
public:
    std::map<QString, long> counts;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            QString name = watched->objectName();
            if (name.isEmpty())
                name = QString::fromLatin1(watched->metaObject()->className());
            ++counts[name];
        }
        return QObject::eventFilter(watched, event);
    }
};

// Back-to-back queries, each waited for; false when a reply stays away.
bool RunCycles(qz::frmMain& window, long cycles)
{
    QEventLoop loop;
    bool handled = false;
    QObject::connect(&window, &qz::frmMain::EventHandled, &loop, [&] {
        handled = true;
        loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (long i = 0; i < cycles; ++i) {
        handled = false;
        guard.start(5000);
        window.SingleQuery();
        if (!handled)
            loop.exec();
        if (!handled)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    qz::InstallQtChinese(app);
    if (argc < 2) {
        std::fprintf(stderr, "usage: qz-bench-startup PROGRAM_DIR [CYCLES]\n");
        return 2;
    }
    const QString programDir = QString::fromLocal8Bit(argv[1]);
    const long cycles = argc > 2 ? std::atol(argv[2]) : 0;
    bool countPaints = false;
    bool bare = false;  // without the extras that app/main.cpp attaches
    for (int i = 3; i < argc; ++i) {
        countPaints = countPaints || std::string_view(argv[i]) == "--paints";
        bare = bare || std::string_view(argv[i]) == "--bare";
    }

    const qz::PortMap portMap(programDir);
    qz::QtSerialControl comm(portMap);
    qz::QtMessageBoxes boxes;
    qz::frmMain window(comm, boxes, programDir,
                       [&portMap](int number) { return portMap.Describe(number); });
    boxes.setParent(&window);
#ifdef QZ_BENCH_HAVE_EXTRAS
    const auto extras = bare ? nullptr : qz::AttachExtras(window);
#endif

    QEventLoop untilPainted;
    FirstPaint watch(untilPainted);
    window.installEventFilter(&watch);
    window.show();
    QTimer::singleShot(20000, &untilPainted, &QEventLoop::quit);
    untilPainted.exec();
    if (!watch.doneAt)
        return 1;
    std::printf("paint %lld\nrss %ld\nrss_anon %ld\nport %d\n", watch.doneAt, qz::bench::ResidentKiB(),
                qz::bench::ResidentKiB("RssAnon"), comm.PortOpen() ? 1 : 0);
    std::fflush(stdout);

    PaintCounter paints;
    if (countPaints) {
        for (QWidget* widget : window.findChildren<QWidget*>())
            widget->installEventFilter(&paints);
        window.installEventFilter(&paints);
    }
    if (cycles > 0) {
        const long warm = std::min(cycles, 1000L);
        if (!RunCycles(window, warm))
            return 1;
        std::printf("rss_warm %ld\n", qz::bench::ResidentKiB());
        if (!RunCycles(window, cycles - warm))
            return 1;
        std::printf("rss_cycles %ld\ncycles %ld\n", qz::bench::ResidentKiB(), cycles);
    }
    for (const auto& [name, count] : paints.counts)
        std::printf("paints %s %.2f\n", name.toUtf8().constData(), double(count) / double(cycles));
    return 0;
}
