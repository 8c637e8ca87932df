// The traffic log: every frame the window sends and every receive event it
// handles, one row each, with the checksum status of what came in and the
// time a reply took. Recording starts with the window; the log window only
// shows what the recorder holds.
#pragma once

#include "extras/ExtrasCommon.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

class QPushButton;
class QStatusBar;
class QTableView;

namespace qz {

class frmMain;

enum class TrafficKind { Sent, Received, NoReply };
enum class ChecksumStatus { NotApplicable, Right, Wrong };

struct TrafficRow {
    qint64 epochMs = 0;
    TrafficKind kind = TrafficKind::Sent;
    QByteArray bytes;
    ChecksumStatus checksum = ChecksumStatus::NotApplicable;
    // Received: since the command that armed it. NoReply: how long it waited.
    // Negative: none.
    qint64 elapsedUs = -1;
    // The time and bytes columns, written once when the row reaches the views.
    QString timeText;
    QString bytesText;
};

// A received frame's last two bytes against the CRC-16 of the bytes before
// them (low byte first); frames of fewer than three bytes cannot be right.
// Display only: the window's reply handling never looks at it.
ChecksumStatus ChecksumOf(const QByteArray& bytes);

// The rows, newest last, at most kMaxRows of them. Rows come in through
// Append and reach views in batches (Flush), so a fast poll never
// re-renders the table per row: twice a second under steady traffic, and
// soon after a row that follows a quiet spell (a single query).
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

    // Rows the views know, oldest first (waiting rows not included).
    const std::deque<TrafficRow>& Rows() const { return rows_; }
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
    std::deque<TrafficRow> rows_;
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

// Listens to the window's FrameSent and EventHandled. A command whose reply
// has not come kNoReplyMs after it went out gets a "无应答" row; so does one
// that a newer command overtakes first, because the newer command's prepare
// discards whatever was still to come for it. The first receive event after
// a command is its reply; one that comes after the no-reply row still shows
// how late it was but is not counted as a reply.
class TrafficRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kNoReplyMs = 1000;

    explicit TrafficRecorder(frmMain& window, QObject* parent = nullptr);

    TrafficModel& model() { return model_; }
    TrafficCounters Counters() const;

    void RecordSent(const QByteArray& frame);
    void RecordEvent(int commEvent, const QByteArray& bytes);

private:
    TrafficRow RowNow(TrafficKind kind) const;
    void GiveUpWaiting();
    void CountResponse(qint64 elapsedUs);

    TrafficModel model_;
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

// The non-modal window of the log: the table, the counters at its foot,
// "导出CSV…" and a status line.
class TrafficLogWindow : public QWidget {
    Q_OBJECT
public:
    TrafficLogWindow(TrafficRecorder& recorder, FileChooser chooseFile, QWidget* parent = nullptr);

    // Writes every row the log holds; the status line tells how it went.
    bool ExportCsv(const QString& path);
    // One row as a CSV line: ISO 8601 time, then the table's columns.
    static QString CsvLine(const TrafficRow& row);

    QTableView* table() const { return table_; }
    LiveText* counters() const { return counters_; }
    LiveText* rowsNote() const { return rowsNote_; }
    QStatusBar* statusBar() const { return status_; }
    QPushButton* exportButton() const { return export_; }
    // Footer and status line up to date now (they follow the rows otherwise).
    void Refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ChooseAndExport();

    TrafficRecorder& recorder_;
    FileChooser chooseFile_;
    QTableView* table_ = nullptr;
    LiveText* counters_ = nullptr;
    LiveText* rowsNote_ = nullptr;
    QStatusBar* status_ = nullptr;
    QPushButton* export_ = nullptr;
    bool followNewest_ = true;
};

}  // namespace qz
