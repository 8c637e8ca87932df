// The traffic log's recorder: every frame the window sends and every receive
// event it handles, one row each, with the checksum status of what came in
// and the time a reply took; the newest rows in a table model, the counters
// since start, and recording to a file. A plain object: it is told what
// happened (RecordSent, RecordEvent) and needs no window.
#pragma once

#include "extras/CsvRecording.h"
#include "extras/ExtrasCommon.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qz {

enum class TrafficKind : std::uint8_t { Sent, Received, NoReply };
enum class ChecksumStatus : std::uint8_t { NotApplicable, Right, Wrong };

struct TrafficRow {
    qint64 epochMs = 0;
    TrafficKind kind = TrafficKind::Sent;
    QByteArray bytes;
    ChecksumStatus checksum = ChecksumStatus::NotApplicable;
    // Received: since the command that armed it. NoReply: how long it waited.
    // Negative: none.
    qint64 elapsedUs = -1;
};

// A received frame's last two bytes against the CRC-16 of the bytes before
// them (low byte first); frames of fewer than three bytes cannot be right.
// Display only: the window's reply handling never looks at it.
ChecksumStatus ChecksumOf(const QByteArray& bytes);

// The rows, newest last, at most kMaxRows of them, 32 bytes each (the bytes
// of a frame inside; only longer reads, such as noise, outside). Rows come
// in through Append and reach views in batches (Flush), so a fast poll never
// re-renders the table per row: twice a second under steady traffic, soon
// after a row that follows a quiet spell (a single query), and at once when
// kMaxWaiting rows wait (queries back to back).
class TrafficModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 10000;
    static constexpr int kFlushMs = 500;
    static constexpr int kFirstFlushMs = 100;
    enum Column { kTime, kDirection, kBytes, kLength, kChecksum, kElapsed, kColumns };

    explicit TrafficModel(QObject* parent = nullptr);

    void Append(TrafficRow row);
    // Hands the waiting rows to the views now and drops the oldest beyond
    // kMaxRows.
    void Flush();

    // One of the rows the views know, oldest first (waiting rows not
    // included).
    TrafficRow Row(int index) const;
    // Rows dropped at the old end since start.
    qint64 Dropped() const { return dropped_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The texts of one row's cells, as the table and the CSV show them
    // (the time column in the table's form).
    static QString CellText(const TrafficRow& row, int column);

signals:
    void Flushed();

private:
    static constexpr std::size_t kMaxWaiting = 512;
    // Commands are 8 bytes, the longest reply to a query 9.
    static constexpr std::size_t kInlineBytes = 10;
    struct StoredRow {
        qint64 epochMs;
        qint64 elapsedUs;
        std::uint32_t size;
        TrafficKind kind;
        ChecksumStatus checksum;
        // Longer: the number of the long row since start, which finds its
        // bytes in longBytes_ without counting.
        std::array<char, kInlineBytes> bytes;
    };
    static_assert(sizeof(StoredRow) == 32);

    // The rows, oldest first, in one block of kMaxRows taken at the start:
    // a long run neither grows it nor frees and takes blocks as rows come
    // and go.
    class RowRing {
    public:
        RowRing() : slots_(kMaxRows) {}
        std::size_t size() const { return size_; }
        const StoredRow& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
        void push_back(const StoredRow& row);  // room for it made by DropOldest
        void DropOldest(std::size_t n);
        // How many of the oldest n rows hold their bytes outside (for a drop:
        // each row is counted once, as it goes).
        std::size_t LongOnes(std::size_t n) const;

    private:
        std::vector<StoredRow> slots_;
        std::size_t head_ = 0;
        std::size_t size_ = 0;
    };
    RowRing rows_;
    // The bytes of the rows too long to hold inside, in the rows' order; the
    // first is long row number longDropped_.
    std::deque<QByteArray> longBytes_;
    std::uint64_t longAppended_ = 0;
    std::uint64_t longDropped_ = 0;
    std::vector<TrafficRow> waiting_;
    qint64 dropped_ = 0;
    QTimer flushTimer_;
    QElapsedTimer sinceFlush_;
};

struct TrafficCounters {
    qint64 sent = 0;
    qint64 replies = 0;
    qint64 checksumErrors = 0;
    qint64 noReplies = 0;
    std::optional<double> lastMs;
    std::optional<double> medianMs;
    std::optional<double> maxMs;
};

// A command whose reply has not come kNoReplyMs after it went out gets a
// "无应答" row; so does one that a newer command overtakes first, because
// the newer command's prepare discards whatever was still to come for it.
// The first receive event after a command is its reply; one that comes
// after the no-reply row still shows how late it was but is not counted as
// a reply.
class TrafficRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kNoReplyMs = 1000;
    static constexpr char kCsvHeader[] = "时间,方向,数据,长度,校验,响应时间(ms)";

    explicit TrafficRecorder(QObject* parent = nullptr);

    TrafficModel& model() { return model_; }
    TrafficCounters Counters() const;
    // Recording to a file of the operator's choice.
    CsvRecording& recording() { return recording_; }

    void RecordSent(const QByteArray& frame);
    void RecordEvent(int commEvent, const QByteArray& bytes);

    // One row as a CSV line: ISO 8601 time, then the table's columns.
    static QString CsvLine(const TrafficRow& row);

private:
    TrafficRow RowNow(TrafficKind kind) const;
    void Take(TrafficRow row);
    void GiveUpWaiting();
    void CountResponse(qint64 elapsedUs);

    TrafficModel model_;
    CsvRecording recording_;
    StampClock clock_;
    QTimer noReply_;
    bool awaiting_ = false;     // a command is within its no-reply time
    bool unanswered_ = false;   // the last command has had no receive event yet
    qint64 sentAtNs_ = 0;

    qint64 sent_ = 0;
    qint64 replies_ = 0;
    qint64 checksumErrors_ = 0;
    qint64 noReplies_ = 0;
    qint64 lastUs_ = -1;
    qint64 maxUs_ = -1;
    // Replies by response time in 0.1 ms steps up to the no-reply time: the
    // median since start in constant memory.
    std::vector<std::uint32_t> histogram_;
};

}  // namespace qz
