// The trend of temperature and humidity: one point per decoded reply, for as
// long as the program runs, in memory that stays flat. The newest points are
// kept as they are, older spans as the lowest and highest value per time
// bucket (all that a chart can draw of them), and every point goes to a
// temporary file of its own, from which the CSV export reads.
#pragma once

#include "extras/CsvRecording.h"
#include "extras/ExtrasCommon.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QString>

#include <deque>
#include <vector>

namespace qz {

// 16 bytes a point: about 27 MB of temporary file for a day at 50 ms.
struct TrendPoint {
    qint64 epochMs = 0;
    float temperature = 0;  // NaN: the box showed no number
    float humidity = 0;
};

// The points of a span reduced to at most about four per bucket of the
// time axis (first, lowest, highest, last of each), so a chart of any span
// draws a bounded number of points. NaN values are left out.
struct TrendLines {
    QList<QPointF> temperature;
    QList<QPointF> humidity;
};
TrendLines ReducePoints(const std::vector<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets);
TrendLines ReducePoints(const std::deque<TrendPoint>& points, qint64 fromMs, qint64 toMs,
                        int buckets);

// The lowest and highest value of each series within one time bucket, each
// with its time (ms after the bucket's start); NaN where none was a number.
struct TrendBucket {
    struct Extreme {
        qint32 atMs = 0;
        float value;
    };
    qint64 startMs = 0;
    Extreme low[2];   // temperature, humidity
    Extreme high[2];
};

// Buckets of one width, the newest maxBuckets of them; or, growing, every
// bucket since start, at most maxBuckets, the width doubling as needed.
class TrendSummary {
public:
    TrendSummary(qint64 widthMs, std::size_t maxBuckets, bool sinceStart);
    void Add(const TrendPoint& point);
    // Whether the buckets go back to fromMs (or to the first point).
    bool Covers(qint64 fromMs) const;
    TrendLines Reduce(qint64 fromMs, qint64 toMs, int buckets) const;
    qint64 WidthMs() const { return widthMs_; }
    const std::deque<TrendBucket>& Buckets() const { return buckets_; }

private:
    void Halve();

    qint64 widthMs_;
    std::size_t maxBuckets_;
    bool sinceStart_;
    bool dropped_ = false;
    std::deque<TrendBucket> buckets_;
};

// Every point since start, 16 bytes each, in a file that has no name: the
// system removes it when the program ends, however it ends.
class TrendSpill {
public:
    static constexpr std::size_t kChunkPoints = 1024;

    TrendSpill();
    ~TrendSpill();
    TrendSpill(const TrendSpill&) = delete;
    TrendSpill& operator=(const TrendSpill&) = delete;

    void Add(const TrendPoint& point);
    // Points in the file and waiting for it (all of them unless Failed()).
    qint64 Count() const { return written_ + static_cast<qint64>(waiting_.size()); }
    // Points from index first on, at most count of them (fewer at the end).
    std::vector<TrendPoint> Read(qint64 first, std::size_t count);
    // Why the file stopped taking points; empty while it takes them all.
    const QString& Failed() const { return failed_; }
    // Points taken after the file stopped taking them.
    qint64 Lost() const { return lost_; }

private:
    void WriteWaiting();

    int fd_ = -1;
    qint64 written_ = 0;
    qint64 lost_ = 0;
    std::vector<TrendPoint> waiting_;
    QString failed_;
};

class TrendRecorder : public QObject {
    Q_OBJECT
public:
    // The newest points kept as they are (over 1.5 minutes at 50 ms).
    static constexpr std::size_t kRecentPoints = 2048;
    static constexpr char kCsvHeader[] = "时间,温度(℃),湿度(%RH)";

    explicit TrendRecorder(QObject* parent = nullptr);

    void Add(TrendPoint point);
    // A point of the two values, stamped now.
    void AddNow(float temperature, float humidity) { Add({clock_.EpochMs(), temperature, humidity}); }

    // Points taken since start.
    qint64 Taken() const { return taken_; }
    // The newest points, oldest first, at most kRecentPoints.
    const std::deque<TrendPoint>& Recent() const { return recent_; }
    // Time of the first point since start (none: 0).
    qint64 FirstMs() const { return firstMs_; }
    // What a chart of [fromMs, toMs] with that many buckets draws: from the
    // points themselves where they reach back so far, else from the finest
    // summary that does.
    TrendLines Chart(qint64 fromMs, qint64 toMs, int buckets) const;

    // Every point since start, from the temporary file.
    TrendSpill& spill() { return spill_; }
    // Recording to a file of the operator's choice.
    CsvRecording& recording() { return recording_; }

    // One point as a CSV line: ISO 8601 time, the two values as the boxes
    // show them (empty where a box showed no number).
    static QString CsvLine(const TrendPoint& point);

    // The clock the points are stamped with.
    qint64 NowMs() const { return clock_.EpochMs(); }

private:
    StampClock clock_;
    std::deque<TrendPoint> recent_;
    std::vector<TrendSummary> summaries_;  // finest first, the whole run last
    TrendSpill spill_;
    CsvRecording recording_;
    qint64 taken_ = 0;
    qint64 firstMs_ = 0;
};

}  // namespace qz
