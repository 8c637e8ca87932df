#include "extras/ExtrasCommon.h"

#include <QFileDialog>
#include <QHelpEvent>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QStyleOption>
#include <QToolTip>

#include <algorithm>

namespace qz {

namespace {

// The room a LiveText leaves at either end of its text.
constexpr int kTextInset = 2;

// Qt's own save dialog, not the desktop's: its texts come from Qt's
// Chinese catalogue whatever language the desktop's dialog would speak.
QString ChooseCsvFile(QWidget* parent, const QString& title, const QString& suggestedName,
                      QFileDialog::Options options)
{
    return QFileDialog::getSaveFileName(parent, title, suggestedName,
                                        QStringLiteral("CSV (*.csv)"), nullptr,
                                        options | QFileDialog::DontUseNativeDialog);
}

}  // namespace

QString ChooseCsvFileWithDialog(QWidget* parent, const QString& suggestedName)
{
    return ChooseCsvFile(parent, QStringLiteral("导出CSV"), suggestedName, {});
}

QString ChooseRecordFileWithDialog(QWidget* parent, const QString& suggestedName)
{
    return ChooseCsvFile(parent, QStringLiteral("记录到文件"), suggestedName,
                         QFileDialog::DontConfirmOverwrite);
}

RecordControl::RecordControl(CsvRecording& recording, FileChooser chooseFile,
                             QString suggestedName, QWidget* parent)
    : QObject(parent),
      recording_(recording),
      chooseFile_(std::move(chooseFile)),
      suggestedName_(std::move(suggestedName)),
      parent_(parent),
      button_(new QPushButton(parent)),
      note_(new LiveText(parent, Qt::AlignLeft, Qt::ElideMiddle))
{
    connect(button_, &QPushButton::clicked, this, &RecordControl::Toggle);
    connect(&recording_, &CsvRecording::Changed, this, &RecordControl::Show);
    Show();
}

void RecordControl::Toggle()
{
    if (recording_.Active()) {
        recording_.Stop();
        return;
    }
    const QString path = chooseFile_ ? chooseFile_(parent_, suggestedName_) : QString();
    if (!path.isEmpty())
        recording_.Start(path);
}

void RecordControl::Show()
{
    button_->setText(recording_.Active() ? QStringLiteral("停止记录")
                                         : QStringLiteral("记录到文件…"));
    note_->setText(recording_.Status());
}

FileControls::FileControls(QWidget* window, const QString& prefix, CsvRecording& recording,
                           FileChooser chooseRecordFile, QString recordName,
                           const QString& countName, const QString& widestCount)
    : exportButton(new QPushButton(QStringLiteral("导出CSV…"), window)),
      record(new RecordControl(recording, std::move(chooseRecordFile), std::move(recordName),
                               window)),
      status(new StatusLine(window)),
      count(new LiveText(status, Qt::AlignRight))
{
    exportButton->setObjectName(prefix + "Export");
    record->button()->setObjectName(prefix + "Record");
    record->note()->setObjectName(prefix + "RecordNote");
    status->setObjectName(prefix + "Status");
    status->setSizeGripEnabled(false);
    // Wide enough for a note's two ends, which say what it is and how far.
    record->note()->setMinimumWidth(record->note()->fontMetrics().horizontalAdvance(
        QStringLiteral("正在记录到 …：已写入 0000000000 行")));
    status->addWidget(record->note(), 1);
    count->setObjectName(countName);
    count->setMinimumWidth(count->fontMetrics().horizontalAdvance(widestCount));
    status->addPermanentWidget(count);
    status->setPermanent(count);
}

LiveText::LiveText(QWidget* parent, Qt::Alignment alignment, Qt::TextElideMode elide)
    : QWidget(parent), alignment_(alignment), elide_(elide)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LiveText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    update();
}

QSize LiveText::sizeHint() const
{
    return {fontMetrics().averageCharWidth() * 40, fontMetrics().height() + 4};
}

namespace {

// The whole text as a tool tip, where the line shows it shortened.
bool ShowWholeText(QEvent* event, QWidget* widget, const QString& whole, const QString& shown)
{
    if (event->type() != QEvent::ToolTip)
        return false;
    if (shown != whole)
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), whole, widget);
    else
        QToolTip::hideText();
    return true;
}

}  // namespace

QString LiveText::shownText() const
{
    return fontMetrics().elidedText(text_, elide_, width() - 2 * kTextInset);
}

bool LiveText::event(QEvent* event)
{
    return ShowWholeText(event, this, text_, shownText()) || QWidget::event(event);
}

void LiveText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect().adjusted(kTextInset, 0, -kTextInset, 0),
                     static_cast<int>(alignment_ | Qt::AlignVCenter | Qt::TextSingleLine),
                     shownText());
}

void StatusLine::setPermanent(QWidget* widget) { permanent_ = widget; }

// Where QStatusBar itself puts its message, from a small inset on the left,
// but up to the room that the permanent widget's widest text leaves: that
// text is right-aligned, and the widget takes what the hidden notes leave.
QRect StatusLine::MessageRect() const
{
    int right = width() - 12;
    if (permanent_ && permanent_->isVisible())
        right = std::min(right, permanent_->geometry().right() - permanent_->minimumWidth() - 2);
    constexpr int kLeft = 6;
    return {kLeft, 0, std::max(0, right - kLeft), height()};
}

QString StatusLine::shownMessage() const
{
    return fontMetrics().elidedText(currentMessage(), Qt::ElideMiddle, MessageRect().width());
}

bool StatusLine::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && !currentMessage().isEmpty())
        return ShowWholeText(event, this, currentMessage(), shownMessage());
    return QStatusBar::event(event);
}

void StatusLine::paintEvent(QPaintEvent* event)
{
    if (currentMessage().isEmpty()) {
        QStatusBar::paintEvent(event);
        return;
    }
    // As QStatusBar draws a message, but shortened to fit.
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
    if (permanent_ && permanent_->isVisible()) {
        QStyleOption frame;
        frame.rect = permanent_->geometry().adjusted(-2, -1, 2, 1);
        frame.palette = palette();
        frame.state = QStyle::State_None;
        style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &painter, permanent_);
    }
    painter.setPen(palette().windowText().color());
    painter.drawText(MessageRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                     shownMessage());
}

QString TimeOfDay(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs).toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString IsoTime(qint64 epochMs)
{
    QDateTime local = QDateTime::fromMSecsSinceEpoch(epochMs);
    // A fixed offset makes Qt write it out (local time alone carries none).
    local.setOffsetFromUtc(local.offsetFromUtc());
    return local.toString(Qt::ISODateWithMs);
}

QString CsvField(const QString& text)
{
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
                       text.startsWith(QLatin1Char(' ')) || text.endsWith(QLatin1Char(' '));
    if (!quote)
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool WriteCsvFile(const QString& path, const QString& header, qsizetype lineCount,
                  const CsvLineAt& lineAt, QString* error)
{
    constexpr qsizetype kChunk = 1 << 16;
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    QByteArray chunk;
    chunk.reserve(kChunk + 256);
    const auto put = [&](const QString& line) {
        chunk += line.toUtf8();
        chunk += "\r\n";
        if (chunk.size() >= kChunk) {
            ok = ok && file.write(chunk) == chunk.size();
            chunk.clear();
        }
    };
    if (ok)
        put(header);
    bool lineMissing = false;
    for (qsizetype i = 0; ok && i < lineCount; ++i) {
        const std::optional<QString> line = lineAt(i);
        if (line) {
            put(*line);
        } else {
            lineMissing = true;
            ok = false;
        }
    }
    ok = ok && file.write(chunk) == chunk.size() && file.commit();
    if (!ok)
        file.cancelWriting();
    if (!ok && error)
        *error = lineMissing ? QStringLiteral("数据读取出错") : file.errorString();
    return ok;
}

}  // namespace qz
