#include "extras/TrendRecorder.h"

#include "line/Io.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace qz {

namespace {

constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

qint64 FloorTo(qint64 ms, qint64 width)
{
    const qint64 q = ms / width;
    return (ms % width < 0 ? q - 1 : q) * width;
}

QString ValueText(float value)
{
    return std::isnan(value) ? QString() : QString::number(static_cast<double>(value), 'f', 2);
}

float ValueOf(const TrendPoint& point, int series)
{
    return series == 0 ? point.temperature : point.humidity;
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

template <typename Points>
TrendLines ReduceRange(const Points& points, qint64 fromMs, qint64 toMs, int buckets)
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

TrendBucket EmptyBucket(qint64 startMs)
{
    TrendBucket bucket;
    bucket.startMs = startMs;
    for (int s = 0; s < 2; ++s)
        bucket.low[s] = bucket.high[s] = {0, kNoValue};
    return bucket;
}

void Widen(TrendBucket& into, qint64 ms, int series, float value)
{
    if (std::isnan(value))
        return;
    const auto at = static_cast<qint32>(ms - into.startMs);
    TrendBucket::Extreme& low = into.low[series];
    TrendBucket::Extreme& high = into.high[series];
    if (std::isnan(low.value) || value < low.value)
        low = {at, value};
    if (std::isnan(high.value) || value > high.value)
        high = {at, value};
}

}  // namespace

TrendLines ReducePoints(const std::vector<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets)
{
    return ReduceRange(points, fromMs, toMs, buckets);
}

TrendLines ReducePoints(const std::deque<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets)
{
    return ReduceRange(points, fromMs, toMs, buckets);
}

// ---------------------------------------------------------------- summary

TrendSummary::TrendSummary(qint64 widthMs, std::size_t maxBuckets, bool sinceStart)
    : widthMs_(widthMs), maxBuckets_(maxBuckets), sinceStart_(sinceStart)
{
}

void TrendSummary::Add(const TrendPoint& point)
{
    const qint64 start = FloorTo(point.epochMs, widthMs_);
    if (buckets_.empty() || buckets_.back().startMs < start)
        buckets_.push_back(EmptyBucket(start));
    TrendBucket& bucket = buckets_.back();
    for (int s = 0; s < 2; ++s)
        Widen(bucket, point.epochMs, s, ValueOf(point, s));
    if (buckets_.size() <= maxBuckets_)
        return;
    if (sinceStart_) {
        Halve();
    } else {
        buckets_.pop_front();
        dropped_ = true;
    }
}

void TrendSummary::Halve()
{
    widthMs_ *= 2;
    std::deque<TrendBucket> merged;
    for (const TrendBucket& bucket : buckets_) {
        const qint64 start = FloorTo(bucket.startMs, widthMs_);
        if (merged.empty() || merged.back().startMs != start)
            merged.push_back(EmptyBucket(start));
        for (int s = 0; s < 2; ++s) {
            for (const TrendBucket::Extreme& e : {bucket.low[s], bucket.high[s]})
                Widen(merged.back(), bucket.startMs + e.atMs, s, e.value);
        }
    }
    buckets_.swap(merged);
}

bool TrendSummary::Covers(qint64 fromMs) const
{
    return sinceStart_ || !dropped_ || (!buckets_.empty() && buckets_.front().startMs <= fromMs);
}

TrendLines TrendSummary::Reduce(qint64 fromMs, qint64 toMs, int buckets) const
{
    TrendLines lines;
    const qint64 width = std::max<qint64>(1, (toMs - fromMs) / std::max(1, buckets));
    Reducer reducers[2] = {Reducer(lines.temperature), Reducer(lines.humidity)};
    const auto begin = std::lower_bound(
        buckets_.begin(), buckets_.end(), fromMs - widthMs_ + 1,
        [](const TrendBucket& bucket, qint64 ms) { return bucket.startMs < ms; });
    for (auto it = begin; it != buckets_.end() && it->startMs <= toMs; ++it) {
        for (int s = 0; s < 2; ++s) {
            TrendBucket::Extreme inOrder[2] = {it->low[s], it->high[s]};
            if (inOrder[1].atMs < inOrder[0].atMs)
                std::swap(inOrder[0], inOrder[1]);
            for (const TrendBucket::Extreme& e : inOrder) {
                const qint64 ms = it->startMs + e.atMs;
                if (ms >= fromMs && ms <= toMs)
                    reducers[s].Take((ms - fromMs) / width, ms, e.value);
            }
        }
    }
    reducers[0].Close();
    reducers[1].Close();
    return lines;
}

// ------------------------------------------------------------------ spill

TrendSpill::TrendSpill()
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    fd_ = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // Without O_TMPFILE: a named file, unlinked at once.
        QByteArray name = folder + "/qz7731r-trend-XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0)
            ::unlink(name.constData());
    }
    if (fd_ < 0)
        failed_ = QStringLiteral("无法建立临时文件（%1）：%2")
                      .arg(QDir::tempPath(), WriteErrorText(errno));
    waiting_.reserve(kChunkPoints);
}

TrendSpill::~TrendSpill()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void TrendSpill::Add(const TrendPoint& point)
{
    if (!failed_.isEmpty()) {
        ++lost_;
        return;
    }
    waiting_.push_back(point);
    if (waiting_.size() >= kChunkPoints)
        WriteWaiting();
}

void TrendSpill::WriteWaiting()
{
    const auto* bytes = reinterpret_cast<const char*>(waiting_.data());
    const auto size = static_cast<qint64>(waiting_.size() * sizeof(TrendPoint));
    const line::IoResult r = line::WriteAll(fd_, std::span(bytes, static_cast<std::size_t>(size)),
                                            static_cast<off_t>(written_ * qint64(sizeof(TrendPoint))));
    if (!r.ok()) {
        failed_ = QStringLiteral("临时文件写入失败（%1）：%2").arg(QDir::tempPath(), WriteErrorText(r.error));
        lost_ += static_cast<qint64>(waiting_.size());
        waiting_.clear();
        return;
    }
    written_ += static_cast<qint64>(waiting_.size());
    waiting_.clear();
}

std::vector<TrendPoint> TrendSpill::Read(qint64 first, std::size_t count)
{
    std::vector<TrendPoint> points;
    const qint64 end = std::min(Count(), first + static_cast<qint64>(count));
    if (first >= end || first < 0)
        return points;
    points.resize(static_cast<std::size_t>(end - first));
    const qint64 fromFile = std::max<qint64>(0, std::min(end, written_) - first);
    if (fromFile > 0) {
        auto* bytes = reinterpret_cast<char*>(points.data());
        const auto size = static_cast<qint64>(fromFile * qint64(sizeof(TrendPoint)));
        const line::IoResult r = line::ReadAll(fd_, std::span(bytes, static_cast<std::size_t>(size)),
                                               static_cast<off_t>(first * qint64(sizeof(TrendPoint))));
        if (!r.ok() || r.done < static_cast<std::size_t>(size))
            return {};
    }
    for (qint64 i = std::max(first, written_); i < end; ++i)
        points[static_cast<std::size_t>(i - first)] = waiting_[static_cast<std::size_t>(i - written_)];
    return points;
}

// --------------------------------------------------------------- recorder

TrendRecorder::TrendRecorder(QObject* parent)
    : QObject(parent), recording_(QString::fromUtf8(kCsvHeader))
{
    // Finest first, each with buckets enough for its span (and a little
    // more) at two pixels a bucket on a wide screen; the last holds the
    // whole run. Below 34 points a second the newest points alone reach
    // back a minute, so the first serves only faster queries.
    summaries_.emplace_back(50, 1300, false);    // 1 分钟
    summaries_.emplace_back(500, 1300, false);   // 10 分钟
    summaries_.emplace_back(3000, 1300, false);  // 1 小时
    summaries_.emplace_back(50, 1024, true);     // 全部
}

void TrendRecorder::Add(TrendPoint point)
{
    if (taken_ == 0)
        firstMs_ = point.epochMs;
    ++taken_;
    recent_.push_back(point);
    if (recent_.size() > kRecentPoints)
        recent_.pop_front();
    for (TrendSummary& summary : summaries_)
        summary.Add(point);
    spill_.Add(point);
    if (recording_.Active())
        recording_.Append(CsvLine(point));
}

TrendLines TrendRecorder::Chart(qint64 fromMs, qint64 toMs, int buckets) const
{
    if (recent_.empty())
        return {};
    if (taken_ == static_cast<qint64>(recent_.size()) || recent_.front().epochMs <= fromMs)
        return ReducePoints(recent_, fromMs, toMs, buckets);
    for (const TrendSummary& summary : summaries_) {
        if (summary.Covers(fromMs))
            return summary.Reduce(fromMs, toMs, buckets);
    }
    return {};
}

QString TrendRecorder::CsvLine(const TrendPoint& point)
{
    return IsoTime(point.epochMs) + QLatin1Char(',') + ValueText(point.temperature) +
           QLatin1Char(',') + ValueText(point.humidity);
}

}  // namespace qz
