// Pictures the traffic log and the trend window for the README, with the
// window polling the simulated module every 100 ms while calibration writes
// move its readings, and both recording to files, with Qt's own texts in
// Chinese as the program shows them: extras_screenshot LOG.png TREND.png
#include "tests/window/WindowHarness.h"
#include "extras/Extras.h"
#include "window/QtChinese.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPixmap>
#include <QTableView>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    qz::InstallQtChinese(app);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LOG.png TREND.png\n", argv[0]);
        return 2;
    }
    qz::test::WindowHarness h;
    if (!h.OpenOnModule()) {
        std::fprintf(stderr, "%s\n", h.Error().c_str());
        return 1;
    }
    auto& window = *h.window;
    const auto extras = qz::AttachExtras(window);
    window.show();
    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    // On its default span of 10 minutes, which the half-minute run fills.
    qz::TrendWindow* trend = extras->OpenTrend();
    // Both recording to files, as on an unattended run.
    const QString records = h.dir.filePath("记录");
    QDir().mkpath(records);
    extras->traffic().recording().Start(records + "/通讯记录.csv");
    extras->trend().recording().Start(records + "/趋势记录.csv");
    log->move(40, 40);
    trend->move(440, 300);
    qz::test::Settle(300);

    const auto& c = h.c();
    c.txtTimerSet->setText("100");
    h.Click(c.cmdOneM);
    // Calibration writes between the polls: the module's readings step.
    const int temperatureSteps[] = {0, 120, 260, 310, 180, -40, -150, -90, 60, 210, 140};
    const int humiditySteps[] = {0, -150, -320, -410, -260, 80, 240, 330, 190, -60, -120};
    for (std::size_t i = 0; i < std::size(temperatureSteps); ++i) {
        qz::test::Settle(2500);
        c.txtsetValue[0]->setText(QString::number(temperatureSteps[i]));
        h.Click(c.cmdSet[0]);
        qz::test::Settle(150);
        c.txtsetValue[1]->setText(QString::number(humiditySteps[i]));
        h.Click(c.cmdSet[1]);
    }
    qz::test::Settle(2500);
    h.Click(c.cmdStopOnce);
    qz::test::Settle(1200);
    log->Refresh();
    trend->Redraw();
    qz::test::Settle(300);

    const QPixmap logShot = log->grab();
    const QPixmap trendShot = trend->grab();
    if (!logShot.save(QString::fromLocal8Bit(argv[1])) ||
        !trendShot.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write the pictures\n");
        return 1;
    }
    std::printf("%s\n%s\n", argv[1], argv[2]);
    return 0;
}
