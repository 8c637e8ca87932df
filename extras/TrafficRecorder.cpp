#include "extras/TrafficRecorder.h"

#include "protocol/frames.h"
#include "serial/SerialControl.h"

#include <QColor>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace qz {

namespace {

constexpr int kHistogramStepsPerMs = 10;

std::span<const std::uint8_t> BytesOf(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

QString Ms(qint64 us) { return QString::number(static_cast<double>(us) / 1000.0, 'f', 1); }

}  // namespace

ChecksumStatus ChecksumOf(const QByteArray& bytes)
{
    return CrcMatches(BytesOf(bytes)) ? ChecksumStatus::Right : ChecksumStatus::Wrong;
}


// ------------------------------------------------------------------ model

void TrafficModel::RowRing::push_back(const StoredRow& row)
{
    slots_[(head_ + size_) % slots_.size()] = row;
    ++size_;
}

void TrafficModel::RowRing::DropOldest(std::size_t n)
{
    n = std::min(n, size_);
    head_ = (head_ + n) % slots_.size();
    size_ -= n;
}

std::size_t TrafficModel::RowRing::LongOnes(std::size_t n) const
{
    std::size_t longOnes = 0;
    for (std::size_t i = 0; i < std::min(n, size_); ++i)
        longOnes += (*this)[i].size > kInlineBytes ? 1 : 0;
    return longOnes;
}

TrafficModel::TrafficModel(QObject* parent) : QAbstractTableModel(parent)
{
    waiting_.reserve(kMaxWaiting);
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &TrafficModel::Flush);
}

void TrafficModel::Append(TrafficRow row)
{
    waiting_.push_back(std::move(row));
    // Very fast traffic (back-to-back queries) reaches the views sooner
    // rather than piling up.
    if (waiting_.size() >= kMaxWaiting) {
        Flush();
        return;
    }
    if (flushTimer_.isActive())
        return;
    const bool quiet = !sinceFlush_.isValid() || sinceFlush_.elapsed() >= 2 * kFlushMs;
    flushTimer_.start(quiet ? kFirstFlushMs : kFlushMs);
}

void TrafficModel::Flush()
{
    flushTimer_.stop();
    if (waiting_.empty())
        return;
    sinceFlush_.start();
    // Rows that would drop at once never reach the views.
    if (waiting_.size() > static_cast<std::size_t>(kMaxRows)) {
        const auto surplus = static_cast<std::ptrdiff_t>(waiting_.size()) - kMaxRows;
        waiting_.erase(waiting_.begin(), waiting_.begin() + surplus);
        dropped_ += surplus;
    }
    const auto excess = static_cast<qint64>(rows_.size() + waiting_.size()) - kMaxRows;
    if (excess > 0) {
        beginRemoveRows({}, 0, static_cast<int>(excess) - 1);
        const std::size_t longOnes = rows_.LongOnes(static_cast<std::size_t>(excess));
        longBytes_.erase(longBytes_.begin(),
                         longBytes_.begin() + static_cast<std::ptrdiff_t>(longOnes));
        rows_.DropOldest(static_cast<std::size_t>(excess));
        endRemoveRows();
        dropped_ += excess;
    }
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(waiting_.size()) - 1);
    for (TrafficRow& row : waiting_) {
        StoredRow stored{row.epochMs, row.elapsedUs, static_cast<std::uint32_t>(row.bytes.size()),
                         row.kind, row.checksum, {}};
        if (stored.size <= kInlineBytes)
            std::memcpy(stored.bytes.data(), row.bytes.constData(), stored.size);
        else
            longBytes_.push_back(std::move(row.bytes));
        rows_.push_back(stored);
    }
    endInsertRows();
    waiting_.clear();
    emit Flushed();
}

TrafficRow TrafficModel::Row(int index) const
{
    const StoredRow& stored = rows_[static_cast<std::size_t>(index)];
    TrafficRow row{stored.epochMs, stored.kind, {}, stored.checksum, stored.elapsedUs};
    if (stored.size <= kInlineBytes) {
        row.bytes = QByteArray(stored.bytes.data(), static_cast<qsizetype>(stored.size));
    } else {
        // The long ones before this row, counted from the old end.
        row.bytes = longBytes_[rows_.LongOnes(static_cast<std::size_t>(index))];
    }
    return row;
}

int TrafficModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrafficModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QString TrafficModel::CellText(const TrafficRow& row, int column)
{
    switch (column) {
    case kTime:
        return TimeOfDay(row.epochMs);
    case kDirection:
        switch (row.kind) {
        case TrafficKind::Sent:
            return QStringLiteral("发送");
        case TrafficKind::Received:
            return QStringLiteral("接收");
        case TrafficKind::NoReply:
            return {};
        }
        return {};
    case kBytes:
        // The window's own forms: the command echo and the reply dump.
        if (row.kind == TrafficKind::Sent)
            return QString::fromStdString(CommandEcho(BytesOf(row.bytes)));
        if (row.kind == TrafficKind::Received)
            return QString::fromStdString(ReplyDump(BytesOf(row.bytes)));
        return {};
    case kLength:
        return row.kind == TrafficKind::NoReply ? QString() : QString::number(row.bytes.size());
    case kChecksum:
        if (row.kind == TrafficKind::NoReply)
            return QStringLiteral("无应答");
        if (row.checksum == ChecksumStatus::Right)
            return QStringLiteral("校验正确");
        if (row.checksum == ChecksumStatus::Wrong)
            return QStringLiteral("校验错误");
        return {};
    case kElapsed:
        return row.elapsedUs >= 0 ? Ms(row.elapsedUs) : QString();
    default:
        return {};
    }
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const TrafficRow row = Row(index.row());
    if (role == Qt::DisplayRole)
        return CellText(row, index.column());
    if (role == Qt::TextAlignmentRole && (index.column() == kLength || index.column() == kElapsed))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ForegroundRole && index.column() == kChecksum &&
        (row.kind == TrafficKind::NoReply || row.checksum == ChecksumStatus::Wrong))
        return QColor(Qt::red);
    return {};
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    static const char* const kTitles[kColumns] = {"时间", "方向", "数据", "长度", "校验",
                                                  "响应时间(ms)"};
    return section >= 0 && section < kColumns ? QString::fromUtf8(kTitles[section]) : QVariant();
}

// --------------------------------------------------------------- recorder

TrafficRecorder::TrafficRecorder(QObject* parent)
    : QObject(parent),
      recording_(QString::fromUtf8(kCsvHeader)),
      histogram_(static_cast<std::size_t>(kNoReplyMs * kHistogramStepsPerMs + 1), 0)
{
    noReply_.setSingleShot(true);
    noReply_.setInterval(kNoReplyMs);
    // Never earlier than the no-reply time (a coarse timer may fire 5 % early).
    noReply_.setTimerType(Qt::PreciseTimer);
    connect(&noReply_, &QTimer::timeout, this, &TrafficRecorder::GiveUpWaiting);
}

TrafficRow TrafficRecorder::RowNow(TrafficKind kind) const
{
    TrafficRow row;
    row.epochMs = clock_.EpochMs();
    row.kind = kind;
    return row;
}

void TrafficRecorder::RecordSent(const QByteArray& frame)
{
    if (awaiting_)
        GiveUpWaiting();
    ++sent_;
    TrafficRow row = RowNow(TrafficKind::Sent);
    row.bytes = frame;
    Take(std::move(row));
    sentAtNs_ = clock_.MonotonicNs();
    awaiting_ = true;
    unanswered_ = true;
    noReply_.start();
}

void TrafficRecorder::Take(TrafficRow row)
{
    if (recording_.Active())
        recording_.Append(CsvLine(row));
    model_.Append(std::move(row));
}

QString TrafficRecorder::CsvLine(const TrafficRow& row)
{
    QStringList fields{IsoTime(row.epochMs)};
    for (int column = TrafficModel::kDirection; column < TrafficModel::kColumns; ++column)
        fields.append(CsvField(TrafficModel::CellText(row, column)));
    return fields.join(QLatin1Char(','));
}

void TrafficRecorder::GiveUpWaiting()
{
    noReply_.stop();
    awaiting_ = false;
    ++noReplies_;
    const qint64 waitedUs = (clock_.MonotonicNs() - sentAtNs_) / 1000;
    TrafficRow row = RowNow(TrafficKind::NoReply);
    row.elapsedUs = waitedUs;
    Take(std::move(row));
}

void TrafficRecorder::RecordEvent(int commEvent, const QByteArray& bytes)
{
    if (commEvent != kEvReceive)
        return;  // line events carry no bytes and answer nothing
    TrafficRow row = RowNow(TrafficKind::Received);
    row.bytes = bytes;
    row.checksum = ChecksumOf(bytes);
    if (row.checksum == ChecksumStatus::Wrong)
        ++checksumErrors_;
    if (unanswered_) {
        unanswered_ = false;
        row.elapsedUs = (clock_.MonotonicNs() - sentAtNs_) / 1000;
        if (awaiting_) {
            noReply_.stop();
            awaiting_ = false;
            CountResponse(row.elapsedUs);
        }
    }
    Take(std::move(row));
}

void TrafficRecorder::CountResponse(qint64 elapsedUs)
{
    ++replies_;
    lastUs_ = elapsedUs;
    maxUs_ = std::max(maxUs_, elapsedUs);
    const auto step = std::min<qint64>(elapsedUs * kHistogramStepsPerMs / 1000,
                                       static_cast<qint64>(histogram_.size()) - 1);
    ++histogram_[static_cast<std::size_t>(step)];
}

TrafficCounters TrafficRecorder::Counters() const
{
    TrafficCounters counters{sent_, replies_, checksumErrors_, noReplies_, {}, {}, {}};
    if (replies_ == 0)
        return counters;
    counters.lastMs = static_cast<double>(lastUs_) / 1000.0;
    counters.maxMs = static_cast<double>(maxUs_) / 1000.0;
    // The lower middle reply, to the histogram's 0.1 ms.
    const qint64 middle = (replies_ + 1) / 2;
    qint64 seen = 0;
    for (std::size_t step = 0; step < histogram_.size(); ++step) {
        seen += histogram_[step];
        if (seen >= middle) {
            counters.medianMs = static_cast<double>(step) / kHistogramStepsPerMs;
            break;
        }
    }
    return counters;
}


}  // namespace qz
