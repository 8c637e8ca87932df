// qz-bench-startup PROGRAM_DIR [CYCLES [--paints] [--bare] [--record DIR] [--every N]
//                   [--poll MS TICKS [--xserver PID]]]:
// the tool's own start-up (the same parts as app/main.cpp: PortMap,
// QtSerialControl, QtMessageBoxes, frmMain and its extras unless --bare, on
// the program folder given), reporting on stdout when the window's first
// paint is done, its resident memory then, and after CYCLES back-to-back
// query/reply cycles through the query handler (and every N cycles with
// --every); --record records the trend and the traffic log to files in DIR
// meanwhile. --poll then types MS into the interval box and starts polling as
// "循环" does, and reports this process's user and system CPU time over TICKS
// ticks (after a few uncounted ones), with the X server's (PID) over the same
// span.
#include "bench/Format.h"
#include "bench/Stats.h"
#include "serial/PortMap.h"
#include "serial/QtSerialControl.h"
#include "window/MessageBoxes.h"
#include "window/QtChinese.h"
#include "window/frmMain.h"
#ifdef QZ_BENCH_HAVE_EXTRAS
#include "extras/Extras.h"
#endif

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <QLineEdit>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using qz::bench::MonotonicNanos;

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

// Resident memory by what it holds, in KiB, from /proc/self/smaps: the font
// files, Qt Charts with the OpenGL libraries it brings, the rest of Qt, the
// window's image shared with the X server, and the process's own memory.
void PrintResidentParts()
{
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> parts;
    std::string part;
    for (std::string line; std::getline(smaps, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, name;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            auto has = [&name](const char* what) { return name.find(what) != std::string::npos; };
            if (has(".ttc") || has(".ttf") || has(".otf"))
                part = "fonts";
            else if (has("libQt6Charts") || has("libQt6OpenGL"))
                part = "charts";
            else if (has("libQt6"))
                part = "qt";
            else if (has("memfd:") || has("SYSV"))
                part = "shared_image";
            else if (name.empty() || name[0] == '[')
                part = "anon";
            else
                part = "other";
        } else if (line.rfind("Rss:", 0) == 0) {
            parts[part] += std::atol(line.c_str() + 4);
        }
    }
    for (const auto& [name, kib] : parts)
        std::printf("rss_part_%s %ld\n", name.c_str(), kib);
}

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

// CPU time of a process so far, in microseconds: user and system from
// /proc/PID/stat (clock ticks).
struct ProcCpu {
    double user = -1, system = -1;
};

ProcCpu CpuOfProcess(long pid)
{
    ProcCpu cpu;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        // The fields after the command's closing parenthesis: state is the 3rd
        // field of the line, utime the 14th, stime the 15th.
        const auto close = line.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                const double us = std::atof(field.c_str()) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
                if (i == 14)
                    cpu.user = us;
                else if (i == 15)
                    cpu.system = us;
            }
        }
    }
    return cpu;
}

// The scheduler's exact run time of all of this process's threads, in
// microseconds, and how often they went to sleep (voluntary switches): the
// wake-ups. Negative where the kernel has no schedstat.
struct ThreadsCpu {
    double exact = -1;
    long wakeUps = 0;
};

ThreadsCpu CpuOfThreads(long pid)
{
    ThreadsCpu cpu;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ns = -1;
        if (!(schedstat >> ns))
            return {};
        cpu.exact = std::max(cpu.exact, 0.0) + ns / 1000.0;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                cpu.wakeUps += std::atol(line.c_str() + line.find(':') + 1);
    }
    return cpu;
}

double MicrosOf(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }

// Polling as the operator starts it, measured over `ticks` ticks after
// `warmUp` uncounted ones.
bool RunPolling(qz::frmMain& window, int intervalMs, int ticks, long xServer)
{
    constexpr int warmUp = 10;
    QEventLoop loop;
    int seen = 0;
    long replies = 0, repliesAtFirst = 0;
    rusage first{}, last{};
    ProcCpu xFirst, xLast;
    ThreadsCpu threadsFirst, threadsLast, xThreadsFirst, xThreadsLast;
    long long firstAt = 0, lastAt = 0;
    QObject::connect(&window, &qz::frmMain::EventHandled, &loop, [&](int, const QByteArray& bytes) {
        if (!bytes.isEmpty())
            ++replies;
    });
    QObject::connect(window.Timer2(), &QTimer::timeout, &loop, [&] {
        ++seen;
        if (seen == warmUp) {
            getrusage(RUSAGE_SELF, &first);
            threadsFirst = CpuOfThreads(getpid());
            if (xServer > 0) {
                xFirst = CpuOfProcess(xServer);
                xThreadsFirst = CpuOfThreads(xServer);
            }
            firstAt = MonotonicNanos();
            repliesAtFirst = replies;
        } else if (seen == warmUp + ticks) {
            getrusage(RUSAGE_SELF, &last);
            threadsLast = CpuOfThreads(getpid());
            if (xServer > 0) {
                xLast = CpuOfProcess(xServer);
                xThreadsLast = CpuOfThreads(xServer);
            }
            lastAt = MonotonicNanos();
            loop.quit();
        }
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    guard.start((warmUp + ticks) * intervalMs * 2 + 10000);
    window.controls().txtTimerSet->setText(QString::number(intervalMs));
    window.StartPolling();
    loop.exec();
    window.StopPolling();
    if (lastAt == 0)
        return false;
    std::printf("poll_ticks %d\npoll_seconds %.6f\npoll_replies %ld\npoll_user_us %.0f\npoll_system_us %.0f\n", ticks,
                static_cast<double>(lastAt - firstAt) / 1e9, replies - repliesAtFirst,
                MicrosOf(last.ru_utime) - MicrosOf(first.ru_utime), MicrosOf(last.ru_stime) - MicrosOf(first.ru_stime));
    if (threadsFirst.exact >= 0 && threadsLast.exact >= 0)
        std::printf("poll_exact_us %.0f\npoll_wakeups %ld\n", threadsLast.exact - threadsFirst.exact,
                    threadsLast.wakeUps - threadsFirst.wakeUps);
    if (xServer > 0 && xLast.user >= 0 && xFirst.user >= 0)
        std::printf("x_user_us %.0f\nx_system_us %.0f\n", xLast.user - xFirst.user, xLast.system - xFirst.system);
    if (xThreadsFirst.exact >= 0 && xThreadsLast.exact >= 0)
        std::printf("x_exact_us %.0f\nx_wakeups %ld\n", xThreadsLast.exact - xThreadsFirst.exact,
                    xThreadsLast.wakeUps - xThreadsFirst.wakeUps);
    std::printf("rss_polling %ld\n", qz::bench::ResidentKiB());
    std::fflush(stdout);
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
    int pollInterval = 0, pollTicks = 0;
    long xServer = 0;
    QString recordDir;  // --record DIR: both recorders write to files there
    long every = 0;     // --every N: resident memory each N cycles
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        countPaints = countPaints || arg == "--paints";
        bare = bare || arg == "--bare";
        if (arg == "--poll" && i + 2 < argc) {
            pollInterval = std::atoi(argv[++i]);
            pollTicks = std::atoi(argv[++i]);
        } else if (arg == "--xserver" && i + 1 < argc) {
            xServer = std::atol(argv[++i]);
        } else if (arg == "--record" && i + 1 < argc) {
            recordDir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--every" && i + 1 < argc) {
            every = std::atol(argv[++i]);
        }
    }

    const qz::PortMap portMap(programDir);
    qz::QtSerialControl comm(portMap);
    qz::QtMessageBoxes boxes;
    qz::frmMain window(comm, boxes, programDir,
                       [&portMap](int number) { return portMap.Describe(number); });
    boxes.setParent(&window);
#ifdef QZ_BENCH_HAVE_EXTRAS
    const auto extras = bare ? nullptr : qz::AttachExtras(window);
    if (extras && !recordDir.isEmpty() &&
        !(extras->trend().recording().Start(recordDir + "/trend.csv") &&
          extras->traffic().recording().Start(recordDir + "/log.csv")))
        return 1;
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
    PrintResidentParts();
    std::fflush(stdout);

    PaintCounter paints;
    if (countPaints) {
        for (QWidget* widget : window.findChildren<QWidget*>())
            widget->installEventFilter(&paints);
        window.installEventFilter(&paints);
    }
    if (cycles > 0) {
        // Back-to-back cycles on an instant pty: no wire, so no silence between them to wait for.
        comm.SetFrameGap(std::chrono::nanoseconds(0));
        const long warm = std::min(cycles, 1000L);
        if (!RunCycles(window, warm))
            return 1;
        std::printf("rss_warm %ld\n", qz::bench::ResidentKiB());
        for (long done = warm; done < cycles;) {
            const long next = every > 0 ? std::min(cycles, (done / every + 1) * every) : cycles;
            if (!RunCycles(window, next - done))
                return 1;
            done = next;
            if (every > 0)
                std::printf("rss_at %ld %ld %ld\n", done, qz::bench::ResidentKiB(),
                            qz::bench::ResidentKiB("RssAnon"));
            std::fflush(stdout);
        }
        std::printf("rss_cycles %ld\ncycles %ld\n", qz::bench::ResidentKiB(), cycles);
    }
    if (pollTicks > 0 && !RunPolling(window, pollInterval, pollTicks, xServer))
        return 1;
    const double per = pollTicks > 0 ? pollTicks : static_cast<double>(cycles);
    for (const auto& [name, count] : paints.counts)
        std::printf("paints %s %.2f\n", name.toUtf8().constData(), double(count) / per);
    return 0;
}
