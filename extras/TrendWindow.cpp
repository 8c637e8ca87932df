#include "extras/TrendWindow.h"

#include "protocol/numbers.h"
#include "serial/SerialControl.h"
#include "window/frmMain.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QStatusBar>
#include <QValueAxis>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz {

namespace {

constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();
// Never redraw less often than this, so the time axis keeps moving when no
// reply comes.
constexpr int kIdleRedrawMs = 1000;

float ValueIn(const QLineEdit* box)
{
    const auto number = ParseNumber(box->text().toStdString());
    return number ? static_cast<float>(*number) : kNoValue;
}

QString ValueText(float value)
{
    return std::isnan(value) ? QString() : QString::number(static_cast<double>(value), 'f', 2);
}

// Keeps, per bucket, the first, lowest, highest and last point, in time order.
class Reducer {
public:
    explicit Reducer(QList<QPointF>& out) : out_(out) {}

    void Take(qint64 bucket, qint64 ms, float value)
    {
        if (std::isnan(value))
            return;
        if (bucket != bucket_)
            Close();
        const QPointF point(static_cast<double>(ms), static_cast<double>(value));
        if (count_ == 0) {
            bucket_ = bucket;
            first_ = low_ = high_ = last_ = point;
        } else {
            if (point.y() < low_.y())
                low_ = point;
            if (point.y() > high_.y())
                high_ = point;
            last_ = point;
        }
        ++count_;
    }

    void Close()
    {
        if (count_ == 0)
            return;
        QPointF inner[2] = {low_, high_};
        if (inner[1].x() < inner[0].x())
            std::swap(inner[0], inner[1]);
        out_.append(first_);
        for (const QPointF& point : inner) {
            if (point != out_.last() && point != last_)
                out_.append(point);
        }
        if (last_ != out_.last())
            out_.append(last_);
        count_ = 0;
    }

private:
    QList<QPointF>& out_;
    qint64 bucket_ = -1;
    int count_ = 0;
    QPointF first_, low_, high_, last_;
};

// A step of 1, 2 or 5 times a power of ten that divides span into about five.
double NiceStep(double span)
{
    const double rough = span / 5;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double factor : {1.0, 2.0, 5.0}) {
        if (factor * power >= rough)
            return factor * power;
    }
    return 10 * power;
}

// Rounded outwards to whole steps; the axis is touched only when its range
// really changes, since every change lays its labels out anew.
void FitAxis(QValueAxis* axis, const QList<QPointF>& points, double minimumSpan)
{
    if (points.isEmpty())
        return;
    double low = points.first().y();
    double high = low;
    for (const QPointF& point : points) {
        low = std::min(low, point.y());
        high = std::max(high, point.y());
    }
    const double middle = (low + high) / 2;
    const double half = std::max(high - low, minimumSpan) / 2 * 1.1;
    const double step = NiceStep(2 * half);
    const double from = std::floor((middle - half) / step) * step;
    const double to = std::ceil((middle + half) / step) * step;
    if (axis->min() == from && axis->max() == to)
        return;
    axis->setRange(from, to);
    axis->setTickCount(static_cast<int>(std::lround((to - from) / step)) + 1);
}

}  // namespace

// ---------------------------------------------------------------- recorder

TrendRecorder::TrendRecorder(frmMain& window, QObject* parent) : QObject(parent), window_(window)
{
    connect(&window, &frmMain::EventHandled, this,
            [this](int commEvent, const QByteArray&) { RecordEvent(commEvent); });
}

void TrendRecorder::RecordEvent(int commEvent)
{
    // A decoded reply: a receive event read as a query reply with a register.
    const ExchangeState& exchange = window_.exchange();
    if (commEvent != kEvReceive || exchange.ReplyKind != kQueryReply ||
        exchange.ReplyLen < QueryReplyLength(1))
        return;
    const Controls& c = window_.controls();
    Add({clock_.EpochMs(), ValueIn(c.txtValue[0]), ValueIn(c.txtValue[1])});
}

void TrendRecorder::Add(TrendPoint point)
{
    if (points_.size() >= kMaxPoints) {
        const auto tenth = static_cast<std::ptrdiff_t>(kMaxPoints / 10);
        points_.erase(points_.begin(), points_.begin() + tenth);
        dropped_ += tenth;
    }
    points_.push_back(point);
    ++taken_;
}

TrendLines ReducePoints(const std::vector<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets)
{
    TrendLines lines;
    const auto byTime = [](const TrendPoint& point, qint64 ms) { return point.epochMs < ms; };
    const auto begin = std::lower_bound(points.begin(), points.end(), fromMs, byTime);
    const auto end = std::lower_bound(begin, points.end(), toMs + 1, byTime);
    const qint64 width = std::max<qint64>(1, (toMs - fromMs) / std::max(1, buckets));
    Reducer temperature(lines.temperature);
    Reducer humidity(lines.humidity);
    for (auto it = begin; it != end; ++it) {
        const qint64 bucket = (it->epochMs - fromMs) / width;
        temperature.Take(bucket, it->epochMs, it->temperature);
        humidity.Take(bucket, it->epochMs, it->humidity);
    }
    temperature.Close();
    humidity.Close();
    return lines;
}

// ------------------------------------------------------------------ window

TrendWindow::TrendWindow(TrendRecorder& recorder, FileChooser chooseFile, QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(recorder), chooseFile_(std::move(chooseFile))
{
    setObjectName("TrendWindow");
    setWindowTitle(QStringLiteral("趋势图"));
    resize(800, 480);

    temperature_ = new QLineSeries(this);
    temperature_->setName(QStringLiteral("温度(℃)"));
    humidity_ = new QLineSeries(this);
    humidity_->setName(QStringLiteral("湿度(%RH)"));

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
    temperatureAxis_->setLabelFormat(QStringLiteral("%.1f"));
    humidityAxis_ = new QValueAxis(chart_);
    humidityAxis_->setTitleText(QStringLiteral("湿度(%RH)"));
    humidityAxis_->setLabelFormat(QStringLiteral("%.1f"));
    chart_->addAxis(time_, Qt::AlignBottom);
    chart_->addAxis(temperatureAxis_, Qt::AlignLeft);
    chart_->addAxis(humidityAxis_, Qt::AlignRight);
    temperature_->attachAxis(time_);
    temperature_->attachAxis(temperatureAxis_);
    humidity_->attachAxis(time_);
    humidity_->attachAxis(humidityAxis_);
    temperatureAxis_->setRange(0, 40);
    humidityAxis_->setRange(0, 100);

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

    export_ = new QPushButton(QStringLiteral("导出CSV…"), this);
    export_->setObjectName("TrendExport");
    connect(export_, &QPushButton::clicked, this, &TrendWindow::ChooseAndExport);

    status_ = new QStatusBar(this);
    status_->setObjectName("TrendStatus");
    status_->setSizeGripEnabled(false);
    pointsNote_ = new LiveText(status_, Qt::AlignRight);
    pointsNote_->setMinimumWidth(pointsNote_->fontMetrics().horizontalAdvance(
        QStringLiteral("共 0000000 个点（已舍弃最早的 0000000 个点）")));
    pointsNote_->setObjectName("TrendPointsNote");
    status_->addPermanentWidget(pointsNote_);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("显示范围"), this));
    top->addWidget(span_);
    top->addStretch(1);
    top->addWidget(export_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 0);
    layout->addLayout(top);
    layout->addWidget(view_, 1);
    layout->addWidget(status_);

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
    const std::vector<TrendPoint>& points = recorder_.Points();
    const qint64 now = recorder_.NowMs();
    const qint64 span = SpanMs();
    const qint64 from = span > 0 ? now - span
                                 : (points.empty() ? now - kDefaultSpanMs : points.front().epochMs);
    // Four points at most per pair of pixels: no more than the eye can see.
    const int buckets = std::max(16, static_cast<int>(chart_->plotArea().width()) / 2);
    const TrendLines lines = ReducePoints(points, from, now, buckets);

    time_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(now));
    FitAxis(temperatureAxis_, lines.temperature, 1.0);
    FitAxis(humidityAxis_, lines.humidity, 2.0);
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
    QString note = QStringLiteral("共 %1 个点").arg(recorder_.Points().size());
    if (recorder_.Dropped() > 0)
        note += QStringLiteral("（已舍弃最早的 %1 个点）").arg(recorder_.Dropped());
    pointsNote_->setText(note);
}

QString TrendWindow::CsvLine(const TrendPoint& point)
{
    return IsoTime(point.epochMs) + QLatin1Char(',') + ValueText(point.temperature) +
           QLatin1Char(',') + ValueText(point.humidity);
}

bool TrendWindow::ExportCsv(const QString& path)
{
    const std::vector<TrendPoint>& points = recorder_.Points();
    QString error;
    const bool written = WriteCsvFile(
        path, QStringLiteral("时间,温度(℃),湿度(%RH)"), static_cast<qsizetype>(points.size()),
        [&points](qsizetype i) { return CsvLine(points[static_cast<std::size_t>(i)]); }, &error);
    if (!written) {
        status_->showMessage(QStringLiteral("导出失败：%1（%2）").arg(path, error));
        return false;
    }
    status_->showMessage(QStringLiteral("已导出 %1 个点到 %2").arg(points.size()).arg(path));
    return true;
}

void TrendWindow::ChooseAndExport()
{
    const QString path = chooseFile_ ? chooseFile_(this, QStringLiteral("趋势.csv")) : QString();
    if (!path.isEmpty())
        ExportCsv(path);
}

}  // namespace qz
