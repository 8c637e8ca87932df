// Pieces shared by the traffic log and the trend window: the clock their
// rows are stamped with, the file chooser of their CSV export, and the
// CSV writing itself.
#pragma once

#include "extras/CsvRecording.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QStatusBar>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QPushButton;

namespace qz {

// How long a message of the export stays over the recording's line.
inline constexpr int kMessageMs = 10000;

// Asks the operator where to save (suggested name given); empty: cancelled.
using FileChooser = std::function<QString(QWidget* parent, const QString& suggestedName)>;

// Qt's own save dialog (modal), in Chinese where Qt's catalogue is loaded.
QString ChooseCsvFileWithDialog(QWidget* parent, const QString& suggestedName);
// The same for a file to record to: an existing file is appended to, not
// replaced, so choosing one asks nothing more.
QString ChooseRecordFileWithDialog(QWidget* parent, const QString& suggestedName);

// Wall-clock stamps that never run backwards: the time of day at start plus
// the monotonic time since, so a clock step cannot reorder rows or points.
class StampClock {
public:
    StampClock() : startEpochMs_(QDateTime::currentMSecsSinceEpoch()) { sinceStart_.start(); }
    qint64 EpochMs() const { return startEpochMs_ + sinceStart_.elapsed(); }
    qint64 MonotonicNs() const { return sinceStart_.nsecsElapsed(); }

private:
    qint64 startEpochMs_;
    QElapsedTimer sinceStart_;
};

// One line of text that changes often (counters, notes): a new text only
// repaints it; unlike a label it never asks its window for a new layout.
// Where the line is too narrow, its end (or, for a note that names a path,
// its middle) gives way to "…", and the tool tip shows it whole.
class LiveText : public QWidget {
public:
    explicit LiveText(QWidget* parent = nullptr, Qt::Alignment alignment = Qt::AlignLeft,
                      Qt::TextElideMode elide = Qt::ElideRight);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The text as drawn at the present width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    Qt::Alignment alignment_;
    Qt::TextElideMode elide_;
};

// "记录到文件…", which becomes "停止记录" while recording, and the line of
// a status bar that tells where it records, how many lines, or why it
// stopped.
class RecordControl : public QObject {
public:
    RecordControl(CsvRecording& recording, FileChooser chooseFile, QString suggestedName,
                  QWidget* parent);
    QPushButton* button() const { return button_; }
    LiveText* note() const { return note_; }

private:
    void Toggle();
    void Show();

    CsvRecording& recording_;
    FileChooser chooseFile_;
    QString suggestedName_;
    QWidget* parent_;
    QPushButton* button_;
    LiveText* note_;
};

// A status bar whose passing message gives way in the middle, as LiveText
// does, instead of being cut at the permanent widget on its right.
class StatusLine : public QStatusBar {
public:
    explicit StatusLine(QWidget* parent) : QStatusBar(parent) {}
    // The right-hand widget that the message stops short of.
    void setPermanent(QWidget* widget);
    // The message as drawn at the present width (empty: none).
    QString shownMessage() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect MessageRect() const;

    QWidget* permanent_ = nullptr;
};

// What both windows offer for files: "导出CSV…" (its click is the window's
// to handle), "记录到文件…", and a status line that tells of the recording
// on the left and counts what the window holds on the right, as wide as
// widestCount at least. Object names: prefix + "Export", "Record",
// "RecordNote", "Status", and countName for the count.
struct FileControls {
    FileControls(QWidget* window, const QString& prefix, CsvRecording& recording,
                 FileChooser chooseRecordFile, QString recordName, const QString& countName,
                 const QString& widestCount);

    QPushButton* exportButton;
    RecordControl* record;
    StatusLine* status;
    LiveText* count;
};

// "HH:mm:ss.zzz" in local time.
QString TimeOfDay(qint64 epochMs);
// ISO 8601 with milliseconds and the local offset: 2024-05-01T13:04:05.120+08:00.
QString IsoTime(qint64 epochMs);

// One CSV field: quoted when it holds a comma, a quote, a line break or
// spaces at either end.
QString CsvField(const QString& text);

// Writes a UTF-8 CSV file, the header row then lineCount rows, each line
// ended by CR LF; nothing half-written is left behind. On failure (a line
// that cannot be had included) returns false and the reason in *error.
using CsvLineAt = std::function<std::optional<QString>(qsizetype index)>;
bool WriteCsvFile(const QString& path, const QString& header, qsizetype lineCount,
                  const CsvLineAt& lineAt, QString* error);

}  // namespace qz
