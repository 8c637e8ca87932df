// Recording to a file as it happens: CSV lines appended to a file of the
// operator's choice, buffered and written once a second, whole lines only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

namespace qz {

// What a failed write's errno means, for the operator.
QString WriteErrorText(int error);

class CsvRecording : public QObject {
    Q_OBJECT
public:
    // A line waits at most this long before it is written.
    static constexpr int kFlushMs = 1000;
    // A buffer this full is written at once (very fast traffic); it is
    // allocated once and kept.
    static constexpr qsizetype kMaxBuffered = 16 * 1024;

    // header: the first line of a new or empty file, and what the first
    // line of an existing file must be to be appended to.
    explicit CsvRecording(QString header, QObject* parent = nullptr);
    ~CsvRecording() override;

    // Opens path for appending. A file of other columns is left alone. On
    // failure returns false and says why in Status().
    bool Start(const QString& path);
    // Writes what is buffered and closes the file.
    void Stop();
    // Takes one line (without its line end); written within kFlushMs.
    void Append(const QString& line);
    // Writes what is buffered now. A write that fails stops the recording.
    void Flush();

    bool Active() const { return fd_ >= 0; }
    const QString& Path() const { return path_; }
    // Lines in the file since Start, the header not counted.
    qint64 LinesWritten() const { return linesWritten_; }
    // For the status line: where it records and how far, or why it stopped.
    QString Status() const;

signals:
    // Started, stopped, or lines written.
    void Changed();

private:
    void Reset(const QString& path);
    // Closes fd (when open), says why in Status() and returns false.
    bool Refuse(const QString& reason, int fd);
    // A file of size bytes is continued only under a header of the same
    // columns, after its last whole line; false for another file.
    bool Continue(int fd, off_t size);
    void Fail(const QString& reason);
    bool StillThere(QString* reason) const;
    void Close();

    QString header_;
    QString path_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool regular_ = false;
    QByteArray buffer_;
    qint64 bufferedLines_ = 0;
    qint64 linesWritten_ = 0;
    QString stopped_;  // why the last recording ended, if it failed
    QTimer flushTimer_;
};

}  // namespace qz
