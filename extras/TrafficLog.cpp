#include "extras/TrafficLog.h"

#include "protocol/frames.h"
#include "serial/SerialControl.h"
#include "window/frmMain.h"

#include <QCache>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStaticText>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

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

QString MsOrDash(const std::optional<double>& ms)
{
    return ms ? QString::number(*ms, 'f', 1) : QStringLiteral("—");
}

// Paints a cell's text from a cache of laid-out texts: a poll repaints the
// visible rows several times a second, and most of their texts (the frames,
// the directions, the statuses) repeat from row to row.
class CellPainter : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override
    {
        const bool selected = option.state & QStyle::State_Selected;
        if (selected)
            painter->fillRect(option.rect, option.palette.highlight());
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            return;
        const QStaticText* laidOut = LaidOut(text, option.font);
        const QVariant foreground = index.data(Qt::ForegroundRole);
        const QColor colour = foreground.isValid() ? foreground.value<QColor>()
                              : selected ? option.palette.color(QPalette::HighlightedText)
                                         : option.palette.color(QPalette::Text);
        const QRect area = option.rect.adjusted(kPadding, 0, -kPadding, 0);
        const QSizeF size = laidOut->size();
        const bool right =
            index.data(Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight;
        const QPointF at(right ? area.right() + 1 - size.width() : area.left(),
                         area.top() + (area.height() - size.height()) / 2);
        painter->save();
        painter->setFont(option.font);
        painter->setPen(colour);
        if (size.width() > area.width())
            painter->setClipRect(area);
        painter->drawStaticText(at, *laidOut);
        painter->restore();
    }

private:
    static constexpr int kPadding = 4;

    const QStaticText* LaidOut(const QString& text, const QFont& font) const
    {
        if (font != font_) {
            cache_.clear();
            font_ = font;
        }
        if (const QStaticText* known = cache_.object(text))
            return known;
        auto* laidOut = new QStaticText(text);
        laidOut->setTextFormat(Qt::PlainText);
        laidOut->setPerformanceHint(QStaticText::AggressiveCaching);
        laidOut->prepare(QTransform(), font);
        cache_.insert(text, laidOut);
        return laidOut;
    }

    mutable QCache<QString, QStaticText> cache_{2000};
    mutable QFont font_;
};

}  // namespace

ChecksumStatus ChecksumOf(const QByteArray& bytes)
{
    if (bytes.size() < 3)
        return ChecksumStatus::Wrong;
    const auto data = BytesOf(bytes);
    const std::size_t n = data.size();
    const Crc16Bytes crc = Crc16(data, static_cast<int>(n) - 3);
    return crc.HiByte == data[n - 2] && crc.LoByte == data[n - 1] ? ChecksumStatus::Right
                                                                   : ChecksumStatus::Wrong;
}

// ------------------------------------------------------------------ model

TrafficModel::TrafficModel(QObject* parent) : QAbstractTableModel(parent)
{
    flushTimer_.setSingleShot(true);
    connect(&flushTimer_, &QTimer::timeout, this, &TrafficModel::Flush);
}

void TrafficModel::Append(TrafficRow row)
{
    waiting_.push_back(std::move(row));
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
        rows_.erase(rows_.begin(), rows_.begin() + excess);
        endRemoveRows();
        dropped_ += excess;
    }
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(waiting_.size()) - 1);
    for (TrafficRow& row : waiting_) {
        row.timeText = CellText(row, kTime);
        row.bytesText = CellText(row, kBytes);
        rows_.push_back(std::move(row));
    }
    endInsertRows();
    waiting_.clear();
    emit Flushed();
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
        return row.timeText.isEmpty() ? TimeOfDay(row.epochMs) : row.timeText;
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
        if (!row.bytesText.isEmpty())
            return row.bytesText;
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
    const TrafficRow& row = rows_[static_cast<std::size_t>(index.row())];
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

TrafficRecorder::TrafficRecorder(frmMain& window, QObject* parent)
    : QObject(parent),
      histogram_(static_cast<std::size_t>(kNoReplyMs * kHistogramStepsPerMs + 1), 0)
{
    noReply_.setSingleShot(true);
    noReply_.setInterval(kNoReplyMs);
    // Never earlier than the no-reply time (a coarse timer may fire 5 % early).
    noReply_.setTimerType(Qt::PreciseTimer);
    connect(&noReply_, &QTimer::timeout, this, &TrafficRecorder::GiveUpWaiting);
    connect(&window, &frmMain::FrameSent, this, &TrafficRecorder::RecordSent);
    connect(&window, &frmMain::EventHandled, this, &TrafficRecorder::RecordEvent);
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
    model_.Append(std::move(row));
    sentAtNs_ = clock_.MonotonicNs();
    awaiting_ = true;
    unanswered_ = true;
    noReply_.start();
}

void TrafficRecorder::GiveUpWaiting()
{
    noReply_.stop();
    awaiting_ = false;
    ++noReplies_;
    const qint64 waitedUs = (clock_.MonotonicNs() - sentAtNs_) / 1000;
    TrafficRow row = RowNow(TrafficKind::NoReply);
    row.elapsedUs = waitedUs;
    model_.Append(std::move(row));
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
    model_.Append(std::move(row));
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

// ----------------------------------------------------------------- window

TrafficLogWindow::TrafficLogWindow(TrafficRecorder& recorder, FileChooser chooseFile,
                                   QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(recorder), chooseFile_(std::move(chooseFile))
{
    setObjectName("TrafficLogWindow");
    setWindowTitle(QStringLiteral("通讯记录"));
    resize(760, 480);

    table_ = new QTableView(this);
    table_->setObjectName("TrafficTable");
    table_->setModel(&recorder_.model());
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setWordWrap(false);
    table_->setItemDelegate(new CellPainter(table_));
    // Fixed row heights and column widths: no view has to measure ten
    // thousand rows when a batch comes in.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->verticalHeader()->hide();
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Interactive);
    const QFontMetrics metrics = table_->fontMetrics();
    const int widths[TrafficModel::kColumns] = {
        metrics.horizontalAdvance(QStringLiteral("00:00:00.000")) + 16,
        metrics.horizontalAdvance(QStringLiteral("接收")) + 16,
        metrics.horizontalAdvance(QStringLiteral(" 00 00 00 00 00 00 00 00 00 00 00")) + 16,
        metrics.horizontalAdvance(QStringLiteral("长度")) + 16,
        metrics.horizontalAdvance(QStringLiteral("校验错误")) + 16,
        metrics.horizontalAdvance(QStringLiteral("响应时间(ms)")) + 16};
    for (int column = 0; column < TrafficModel::kColumns; ++column)
        columns->resizeSection(column, widths[column]);
    // Long replies (noise, stray bytes) get the room the window has to spare.
    columns->setSectionResizeMode(TrafficModel::kBytes, QHeaderView::Stretch);

    counters_ = new LiveText(this);
    counters_->setObjectName("TrafficCounters");

    export_ = new QPushButton(QStringLiteral("导出CSV…"), this);
    export_->setObjectName("TrafficExport");
    connect(export_, &QPushButton::clicked, this, &TrafficLogWindow::ChooseAndExport);

    status_ = new QStatusBar(this);
    status_->setObjectName("TrafficStatus");
    status_->setSizeGripEnabled(false);
    rowsNote_ = new LiveText(status_, Qt::AlignRight);
    rowsNote_->setObjectName("TrafficRowsNote");
    rowsNote_->setMinimumWidth(rowsNote_->fontMetrics().horizontalAdvance(
                                   QStringLiteral("只保留最新的 10000 行，已舍弃较早的 0000000 行")));
    status_->addPermanentWidget(rowsNote_);

    auto* foot = new QHBoxLayout;
    foot->addWidget(counters_, 1);
    foot->addWidget(export_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 0);
    layout->addWidget(table_, 1);
    layout->addLayout(foot);
    layout->addWidget(status_);

    // The table follows the newest row while the operator is at the bottom.
    connect(&recorder_.model(), &TrafficModel::rowsAboutToBeInserted, this, [this] {
        QScrollBar* bar = table_->verticalScrollBar();
        followNewest_ = bar->value() >= bar->maximum();
    });
    connect(&recorder_.model(), &TrafficModel::Flushed, this, [this] {
        if (followNewest_)
            table_->scrollToBottom();
        if (isVisible())
            Refresh();
    });
    Refresh();
}

void TrafficLogWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    recorder_.model().Flush();
    Refresh();
    table_->scrollToBottom();
}

void TrafficLogWindow::Refresh()
{
    const TrafficCounters c = recorder_.Counters();
    counters_->setText(QStringLiteral("发送 %1　应答 %2　校验错误 %3　无应答 %4　"
                                      "响应时间(ms)：最近 %5　中位 %6　最大 %7")
                           .arg(c.sent)
                           .arg(c.replies)
                           .arg(c.checksumErrors)
                           .arg(c.noReplies)
                           .arg(MsOrDash(c.lastMs), MsOrDash(c.medianMs), MsOrDash(c.maxMs)));
    const TrafficModel& model = recorder_.model();
    QString note = QStringLiteral("%1 行").arg(model.rowCount());
    if (model.Dropped() > 0)
        note = QStringLiteral("只保留最新的 %1 行，已舍弃较早的 %2 行")
                   .arg(TrafficModel::kMaxRows)
                   .arg(model.Dropped());
    rowsNote_->setText(note);
}

QString TrafficLogWindow::CsvLine(const TrafficRow& row)
{
    QStringList fields{IsoTime(row.epochMs)};
    for (int column = TrafficModel::kDirection; column < TrafficModel::kColumns; ++column)
        fields.append(CsvField(TrafficModel::CellText(row, column)));
    return fields.join(QLatin1Char(','));
}

bool TrafficLogWindow::ExportCsv(const QString& path)
{
    TrafficModel& model = recorder_.model();
    model.Flush();
    const auto& rows = model.Rows();
    QString error;
    const bool written = WriteCsvFile(
        path, QStringLiteral("时间,方向,数据,长度,校验,响应时间(ms)"),
        static_cast<qsizetype>(rows.size()),
        [&rows](qsizetype i) { return CsvLine(rows[static_cast<std::size_t>(i)]); }, &error);
    if (!written) {
        status_->showMessage(QStringLiteral("导出失败：%1（%2）").arg(path, error));
        return false;
    }
    status_->showMessage(QStringLiteral("已导出 %1 行到 %2").arg(rows.size()).arg(path));
    return true;
}

void TrafficLogWindow::ChooseAndExport()
{
    const QString path = chooseFile_ ? chooseFile_(this, QStringLiteral("通讯记录.csv")) : QString();
    if (!path.isEmpty())
        ExportCsv(path);
}

}  // namespace qz
