#include "extras/ExtrasCommon.h"

#include <QFileDialog>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QStatusBar>

namespace qz {

namespace {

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
      note_(new LiveText(parent))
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
      status(new QStatusBar(window)),
      count(new LiveText(status, Qt::AlignRight))
{
    exportButton->setObjectName(prefix + "Export");
    record->button()->setObjectName(prefix + "Record");
    record->note()->setObjectName(prefix + "RecordNote");
    status->setObjectName(prefix + "Status");
    status->setSizeGripEnabled(false);
    status->addWidget(record->note(), 1);
    count->setObjectName(countName);
    count->setMinimumWidth(count->fontMetrics().horizontalAdvance(widestCount));
    status->addPermanentWidget(count);
}

LiveText::LiveText(QWidget* parent, Qt::Alignment alignment)
    : QWidget(parent), alignment_(alignment)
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

void LiveText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect().adjusted(2, 0, -2, 0),
                     static_cast<int>(alignment_ | Qt::AlignVCenter | Qt::TextSingleLine), text_);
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
