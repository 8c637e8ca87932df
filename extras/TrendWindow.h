// The trend of temperature and humidity: one point per decoded reply, taken
// from what txtValue(0) and txtValue(1) show, kept since start; the window
// charts the latest span of them.
#pragma once

#include "extras/ExtrasCommon.h"

#include <QList>
#include <QPointF>
#include <QTimer>
#include <QWidget>

#include <vector>

QT_BEGIN_NAMESPACE
class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLineSeries;
class QPushButton;
class QStatusBar;
class QValueAxis;
QT_END_NAMESPACE

namespace qz {

class frmMain;

// 16 bytes a point: about 27 MB for a day of polling at 50 ms.
struct TrendPoint {
    qint64 epochMs = 0;
    float temperature = 0;  // NaN: the box showed no number
    float humidity = 0;
};

class TrendRecorder : public QObject {
    Q_OBJECT
public:
    // About 64 MB; past it the oldest tenth goes at once (2.3 days at 50 ms).
    static constexpr std::size_t kMaxPoints = 4'000'000;

    explicit TrendRecorder(frmMain& window, QObject* parent = nullptr);

    void Add(TrendPoint point);
    const std::vector<TrendPoint>& Points() const { return points_; }
    // Points taken since start, dropped ones included.
    qint64 Taken() const { return taken_; }
    qint64 Dropped() const { return dropped_; }
    // The clock the points are stamped with.
    qint64 NowMs() const { return clock_.EpochMs(); }

private:
    void RecordEvent(int commEvent);

    frmMain& window_;
    StampClock clock_;
    std::vector<TrendPoint> points_;
    qint64 taken_ = 0;
    qint64 dropped_ = 0;
};

// The points of [fromMs, toMs] reduced to at most about four per bucket of
// the time axis (first, lowest, highest, last of each), so a chart of any span
// draws a bounded number of points. NaN values are left out.
struct TrendLines {
    QList<QPointF> temperature;
    QList<QPointF> humidity;
};
TrendLines ReducePoints(const std::vector<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets);

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    // The shortest time between two redraws (short spans on a wide chart).
    static constexpr int kRedrawMs = 250;
    static constexpr qint64 kDefaultSpanMs = 10 * 60 * 1000;

    TrendWindow(TrendRecorder& recorder, FileChooser chooseFile, QWidget* parent = nullptr);

    // All points since start (dropped ones aside); the status line tells.
    bool ExportCsv(const QString& path);
    static QString CsvLine(const TrendPoint& point);

    // Charts the points again now (the window does it by itself while shown).
    void Redraw();
    // The span of the time axis in ms; 0 shows everything.
    qint64 SpanMs() const;

    QLineSeries* temperatureSeries() const { return temperature_; }
    QLineSeries* humiditySeries() const { return humidity_; }
    QComboBox* spanList() const { return span_; }
    QStatusBar* statusBar() const { return status_; }
    QPushButton* exportButton() const { return export_; }
    QChartView* chartView() const { return view_; }
    LiveText* pointsNote() const { return pointsNote_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void RedrawIfNew();
    void ChooseAndExport();

    TrendRecorder& recorder_;
    FileChooser chooseFile_;
    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
    QLineSeries* temperature_ = nullptr;
    QLineSeries* humidity_ = nullptr;
    QDateTimeAxis* time_ = nullptr;
    QValueAxis* temperatureAxis_ = nullptr;
    QValueAxis* humidityAxis_ = nullptr;
    QComboBox* span_ = nullptr;
    QPushButton* export_ = nullptr;
    QStatusBar* status_ = nullptr;
    LiveText* pointsNote_ = nullptr;
    QTimer redraw_;
    qint64 drawnTaken_ = -1;
    qint64 drawnAtMs_ = 0;
};

}  // namespace qz
