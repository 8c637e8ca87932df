// recording_child PROGRAM_DIR TREND.csv LOG.csv [END_MS]: the tool as
// app/main.cpp builds it, on the program folder given (its ports/COM1 leads
// to a simulator), recording the trend and the traffic log to the two files
// while it polls every 50 ms; prints "recording" once under way and runs
// until killed or told to end (SIGTERM, SIGHUP, SIGINT). With END_MS,
// closes its window that long after, which ends the program. At a normal
// end prints how many points and rows it took: "taken T R".
// The subject of the tests that kill or end the program.
#include "app/EndOnSignals.h"
#include "extras/Extras.h"
#include "serial/PortMap.h"
#include "serial/QtSerialControl.h"
#include "window/Controls.h"
#include "window/MessageBoxes.h"
#include "window/frmMain.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

namespace {

// Any box would stop the run; none is expected.
class NoBoxes : public qz::MessageBoxes {
public:
    void Show(const QString& title, const QString& text, qz::BoxIcon) override
    {
        std::fprintf(stderr, "box: %s: %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    }
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: recording_child PROGRAM_DIR TREND.csv LOG.csv [END_MS]\n");
        return 2;
    }
    const QString programDir = QString::fromLocal8Bit(argv[1]);
    const qz::PortMap portMap(programDir);
    qz::QtSerialControl comm(portMap);
    NoBoxes boxes;
    qz::frmMain window(comm, boxes, programDir);
    const auto extras = qz::AttachExtras(window);
    qz::EndOnSignals(app);
    window.show();
    if (!comm.PortOpen()) {
        std::fprintf(stderr, "COM1 did not open\n");
        return 1;
    }
    if (!extras->trend().recording().Start(QString::fromLocal8Bit(argv[2])) ||
        !extras->traffic().recording().Start(QString::fromLocal8Bit(argv[3]))) {
        std::fprintf(stderr, "recording did not start\n");
        return 1;
    }
    const qz::Controls& c = window.controls();
    c.txtTimerSet->setText("50");
    c.cmdOneM->click();
    std::printf("recording\n");
    std::fflush(stdout);
    if (argc > 4)
        QTimer::singleShot(QByteArray(argv[4]).toInt(), &window, &QWidget::close);
    const int status = app.exec();
    // The rows still on their way to the log's views count too.
    qz::TrafficModel& rows = extras->traffic().model();
    rows.Flush();
    std::printf("taken %lld %lld\n", static_cast<long long>(extras->trend().Taken()),
                static_cast<long long>(rows.rowCount() + rows.Dropped()));
    return status;
}
