// The trend window: charts the latest span of what the trend recorder
// holds, exports every point since start and records to a file.
#pragma once

#include "extras/ExtrasCommon.h"
#include "extras/TrendRecorder.h"

#include <QTimer>
#include <QWidget>

#include <memory>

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

// The part of the plot's height, from the bottom, that a line is kept in.
struct TrendBand {
    double low;
    double high;
};
inline constexpr TrendBand kTemperatureBand{0.55, 0.95};
inline constexpr TrendBand kHumidityBand{0.05, 0.45};

// The time axis for a span (0: everything) at nowMs: the last span, or
// the run from its first point while the run is shorter.
struct TimeRange {
    qint64 fromMs;
    qint64 toMs;
};
TimeRange ChartedRange(qint64 spanMs, bool anyPoint, qint64 firstMs, qint64 nowMs);

class TrendWindow : public QWidget {
    Q_OBJECT
public:
    // The shortest time between two redraws (short spans on a wide chart).
    static constexpr int kRedrawMs = 250;
    static constexpr qint64 kDefaultSpanMs = 10 * 60 * 1000;

    TrendWindow(TrendRecorder& recorder, FileChooser chooseFile, FileChooser chooseRecordFile,
                QWidget* parent = nullptr);

    // All points since start, from the recorder's temporary file; the
    // status line tells.
    bool ExportCsv(const QString& path);

    // Charts the points again now (the window does it by itself while shown).
    void Redraw();
    // The span of the time axis in ms; 0 shows everything.
    qint64 SpanMs() const;

    QLineSeries* temperatureSeries() const { return temperature_; }
    QLineSeries* humiditySeries() const { return humidity_; }
    QComboBox* spanList() const { return span_; }
    QStatusBar* statusBar() const { return files_->status; }
    QPushButton* exportButton() const { return files_->exportButton; }
    QPushButton* recordButton() const { return files_->record->button(); }
    LiveText* recordNote() const { return files_->record->note(); }
    QChartView* chartView() const { return view_; }
    QValueAxis* temperatureAxis() const { return temperatureAxis_; }
    QValueAxis* humidityAxis() const { return humidityAxis_; }
    QDateTimeAxis* timeAxis() const { return time_; }
    LiveText* pointsNote() const { return files_->count; }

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
    std::unique_ptr<FileControls> files_;
    QTimer redraw_;
    qint64 drawnTaken_ = -1;
    qint64 drawnAtMs_ = 0;
};

}  // namespace qz
