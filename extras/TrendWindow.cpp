#include "extras/TrendWindow.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPen>
#include <QPushButton>
#include <QStatusBar>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz {

namespace {

// Never redraw less often than this, so the time axis keeps moving when no
// reply comes.
constexpr int kIdleRedrawMs = 1000;

// The shortest stretch of the time axis, so a run of a few seconds is drawn
// across the chart rather than as a line at its edge.
constexpr qint64 kShortestRunMs = 10 * 1000;

// The lines' colours, which their axes, titles and labels share.
const QColor kTemperatureColour(0xC6, 0x28, 0x28);
const QColor kHumidityColour(0x15, 0x65, 0xC0);

// The least of 1, 2 or 5 times a power of ten that is at least value.
double NiceCeil(double value)
{
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= value)
            return factor * power;
    }
    return 10 * power;
}

// A step of 1, 2 or 5 times a power of ten that divides span into about five.
double NiceStep(double span) { return NiceCeil(span / 5); }

void ColourAxis(QValueAxis* axis, const QColor& colour)
{
    axis->setLinePenColor(colour);
    axis->setLabelsColor(colour);
    axis->setTitleBrush(colour);
}

// Places the line within its band of the plot's height, so that two steady
// lines never lie on one another. The axis is touched only when the line
// leaves its band or shrinks to under a fifth of it, since every change lays
// its labels out anew.
void FitAxis(QValueAxis* axis, const QList<QPointF>& points, double minimumSpan, TrendBand band)
{
    if (points.isEmpty())
        return;
    double low = points.first().y();
    double high = low;
    for (const QPointF& point : points) {
        low = std::min(low, point.y());
        high = std::max(high, point.y());
    }
    const double needed = std::max(high - low, minimumSpan);
    const double height = axis->max() - axis->min();
    const double bandFrom = axis->min() + band.low * height;
    const double bandTo = axis->min() + band.high * height;
    if (low >= bandFrom && high <= bandTo && bandTo - bandFrom <= 5 * needed)
        return;
    const double axisHeight = NiceCeil(needed / (band.high - band.low));
    const double from = (low + high) / 2 - (band.low + band.high) / 2 * axisHeight;
    axis->setRange(from, from + axisHeight);
    axis->setTickInterval(NiceStep(axisHeight));
}

}  // namespace

TimeRange ChartedRange(qint64 spanMs, bool anyPoint, qint64 firstMs, qint64 nowMs)
{
    if (!anyPoint)
        return {nowMs - (spanMs > 0 ? spanMs : TrendWindow::kDefaultSpanMs), nowMs};
    // Until the chosen span is full, the run from its start.
    const qint64 from = spanMs > 0 ? std::max(nowMs - spanMs, firstMs) : firstMs;
    return {from, std::max(nowMs, from + kShortestRunMs)};
}

// ------------------------------------------------------------------ window

TrendWindow::TrendWindow(TrendRecorder& recorder, FileChooser chooseFile,
                         FileChooser chooseRecordFile, QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(recorder), chooseFile_(std::move(chooseFile))
{
    setObjectName("TrendWindow");
    setWindowTitle(QStringLiteral("趋势图"));
    resize(800, 480);

    temperature_ = new QLineSeries(this);
    temperature_->setName(QStringLiteral("温度(℃)"));
    temperature_->setPen(QPen(kTemperatureColour, 2));
    humidity_ = new QLineSeries(this);
    humidity_->setName(QStringLiteral("湿度(%RH)"));
    humidity_->setPen(QPen(kHumidityColour, 2));

    chart_ = new QChart;
    chart_->addSeries(temperature_);
    chart_->addSeries(humidity_);
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));

    time_ = new QDateTimeAxis(chart_);
    time_->setFormat(QStringLiteral("HH:mm:ss"));
    time_->setTickCount(6);
    temperatureAxis_ = new QValueAxis(chart_);
    temperatureAxis_->setTitleText(QStringLiteral("温度(℃)"));
    humidityAxis_ = new QValueAxis(chart_);
    humidityAxis_->setTitleText(QStringLiteral("湿度(%RH)"));
    for (QValueAxis* axis : {temperatureAxis_, humidityAxis_}) {
        axis->setLabelFormat(QStringLiteral("%.1f"));
        // Labels at whole steps wherever the band puts the axis's ends.
        axis->setTickType(QValueAxis::TicksDynamic);
        axis->setTickAnchor(0);
    }
    ColourAxis(temperatureAxis_, kTemperatureColour);
    ColourAxis(humidityAxis_, kHumidityColour);
    // One grid: the two axes' steps do not line up.
    humidityAxis_->setGridLineVisible(false);
    chart_->addAxis(time_, Qt::AlignBottom);
    chart_->addAxis(temperatureAxis_, Qt::AlignLeft);
    chart_->addAxis(humidityAxis_, Qt::AlignRight);
    temperature_->attachAxis(time_);
    temperature_->attachAxis(temperatureAxis_);
    humidity_->attachAxis(time_);
    humidity_->attachAxis(humidityAxis_);
    temperatureAxis_->setRange(0, 40);
    temperatureAxis_->setTickInterval(10);
    humidityAxis_->setRange(0, 100);
    humidityAxis_->setTickInterval(20);

    view_ = new QChartView(chart_, this);
    view_->setObjectName("TrendChart");

    span_ = new QComboBox(this);
    span_->setObjectName("TrendSpan");
    span_->addItem(QStringLiteral("1 分钟"), qint64(60 * 1000));
    span_->addItem(QStringLiteral("10 分钟"), kDefaultSpanMs);
    span_->addItem(QStringLiteral("1 小时"), qint64(60 * 60 * 1000));
    span_->addItem(QStringLiteral("全部"), qint64(0));
    span_->setCurrentIndex(1);
    connect(span_, &QComboBox::currentIndexChanged, this, &TrendWindow::Redraw);

    files_ = std::make_unique<FileControls>(this, "Trend", recorder_.recording(),
                                            std::move(chooseRecordFile),
                                            QStringLiteral("趋势记录.csv"), "TrendPointsNote",
                                            QStringLiteral("共 0000000000 个点"));
    connect(files_->exportButton, &QPushButton::clicked, this, &TrendWindow::ChooseAndExport);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("显示范围"), this));
    top->addWidget(span_);
    top->addStretch(1);
    top->addWidget(files_->exportButton);
    top->addWidget(files_->record->button());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 0);
    layout->addLayout(top);
    layout->addWidget(view_, 1);
    layout->addWidget(files_->status);

    redraw_.setInterval(kRedrawMs);
    connect(&redraw_, &QTimer::timeout, this, &TrendWindow::RedrawIfNew);
}

qint64 TrendWindow::SpanMs() const { return span_->currentData().toLongLong(); }

void TrendWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    Redraw();
    redraw_.start();
}

void TrendWindow::hideEvent(QHideEvent* event)
{
    redraw_.stop();
    QWidget::hideEvent(event);
}

void TrendWindow::RedrawIfNew()
{
    if (recorder_.Taken() != drawnTaken_ || recorder_.NowMs() - drawnAtMs_ >= kIdleRedrawMs)
        Redraw();
}

void TrendWindow::Redraw()
{
    const qint64 now = recorder_.NowMs();
    const TimeRange range = ChartedRange(SpanMs(), recorder_.Taken() > 0, recorder_.FirstMs(), now);
    const qint64 from = range.fromMs;
    // Four points at most per pair of pixels: no more than the eye can see.
    const int buckets = std::max(16, static_cast<int>(chart_->plotArea().width()) / 2);
    const TrendLines lines = recorder_.Chart(from, now, buckets);

    time_->setRange(QDateTime::fromMSecsSinceEpoch(from),
                    QDateTime::fromMSecsSinceEpoch(range.toMs));
    // As many times under the axis as fit whole in a narrow window.
    const int labelWidth = view_->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00")) * 3 / 2;
    const int ticks = std::clamp(static_cast<int>(chart_->plotArea().width()) / labelWidth + 1, 2, 6);
    if (time_->tickCount() != ticks)
        time_->setTickCount(ticks);
    FitAxis(temperatureAxis_, lines.temperature, 1.0, kTemperatureBand);
    FitAxis(humidityAxis_, lines.humidity, 2.0, kHumidityBand);
    temperature_->replace(lines.temperature);
    humidity_->replace(lines.humidity);

    drawnTaken_ = recorder_.Taken();
    drawnAtMs_ = now;
    // Redrawn about once per pixel of the time axis: smooth to the eye, and
    // a long span costs the poll next to nothing.
    const double plotWidth = std::max(1.0, chart_->plotArea().width());
    const auto perPixel = static_cast<qint64>(static_cast<double>(now - from) / plotWidth);
    const int interval = static_cast<int>(std::clamp<qint64>(perPixel, kRedrawMs, kIdleRedrawMs));
    if (redraw_.interval() != interval)
        redraw_.setInterval(interval);
    files_->count->setText(QStringLiteral("共 %1 个点").arg(recorder_.Taken()));
}

bool TrendWindow::ExportCsv(const QString& path)
{
    TrendSpill& spill = recorder_.spill();
    const qint64 count = spill.Count();
    // Read from the temporary file a block at a time, in order.
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<TrendPoint> block;
    qint64 blockFirst = 0;
    const auto lineAt = [&](qsizetype i) -> std::optional<QString> {
        if (i < blockFirst || i >= blockFirst + static_cast<qint64>(block.size())) {
            block = spill.Read(i, kBlock);
            blockFirst = i;
        }
        if (block.empty())
            return std::nullopt;  // the temporary file could not be read
        return TrendRecorder::CsvLine(block[static_cast<std::size_t>(i - blockFirst)]);
    };
    QString error;
    const bool written = WriteCsvFile(path, QString::fromUtf8(TrendRecorder::kCsvHeader),
                                      static_cast<qsizetype>(count), lineAt, &error);
    if (!written) {
        files_->status->showMessage(QStringLiteral("导出失败：%1（%2）").arg(path, error), kMessageMs);
        return false;
    }
    QString message = QStringLiteral("已导出 %1 个点到 %2").arg(count).arg(path);
    if (!spill.Failed().isEmpty())
        message += QStringLiteral("（%1，之后的 %2 个点未能保存）").arg(spill.Failed()).arg(spill.Lost());
    files_->status->showMessage(message, kMessageMs);
    return true;
}

void TrendWindow::ChooseAndExport()
{
    const QString path = chooseFile_ ? chooseFile_(this, QStringLiteral("趋势.csv")) : QString();
    if (!path.isEmpty())
        ExportCsv(path);
}

}  // namespace qz
