#include "extras/TrafficLog.h"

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

#include <utility>

namespace qz {

namespace {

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

// ----------------------------------------------------------------- window

TrafficLogWindow::TrafficLogWindow(TrafficRecorder& recorder, FileChooser chooseFile,
                                   FileChooser chooseRecordFile, QWidget* parent)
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

    files_ = std::make_unique<FileControls>(this, "Traffic", recorder_.recording(),
                                            std::move(chooseRecordFile),
                                            QStringLiteral("通讯记录.csv"), "TrafficRowsNote",
                                            QStringLiteral("只保留最新的 10000 行，已舍弃较早的 0000000 行"));
    connect(files_->exportButton, &QPushButton::clicked, this, &TrafficLogWindow::ChooseAndExport);

    auto* foot = new QHBoxLayout;
    foot->addWidget(counters_, 1);
    foot->addWidget(files_->exportButton);
    foot->addWidget(files_->record->button());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 0);
    layout->addWidget(table_, 1);
    layout->addLayout(foot);
    layout->addWidget(files_->status);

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
    files_->count->setText(note);
}

bool TrafficLogWindow::ExportCsv(const QString& path)
{
    TrafficModel& model = recorder_.model();
    model.Flush();
    const int rows = model.rowCount();
    QString error;
    const bool written = WriteCsvFile(
        path, QString::fromUtf8(TrafficRecorder::kCsvHeader), rows,
        [&model](qsizetype i) {
            return TrafficRecorder::CsvLine(model.Row(static_cast<int>(i)));
        },
        &error);
    if (!written) {
        files_->status->showMessage(QStringLiteral("导出失败：%1（%2）").arg(path, error), kMessageMs);
        return false;
    }
    files_->status->showMessage(QStringLiteral("已导出 %1 行到 %2").arg(rows).arg(path), kMessageMs);
    return true;
}

void TrafficLogWindow::ChooseAndExport()
{
    const QString path = chooseFile_ ? chooseFile_(this, QStringLiteral("通讯记录.csv")) : QString();
    if (!path.isEmpty())
        ExportCsv(path);
}

}  // namespace qz
