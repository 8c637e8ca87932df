/*
 * Records text lines to a CSV file in batches. Append collects them in a buffer, and Flush writes
 * it out when it is full, when a one-shot timer fires, on Stop, when the application quits and on
 * destruction. Start opens the file and either puts the header first or checks that the existing
 * one matches, cutting off an unfinished last line. A failed write, or a file moved or deleted
 * meanwhile, ends the recording through Fail. Status gives the current state or the reason for the
 * end, and Changed tells listeners to ask again.
 */
#include "extras/CsvRecording.h"

#include "line/ErrnoText.h"
#include "line/Io.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz {

namespace {

// Where the last whole line of bytes[0, size) ends (0: none there).
qsizetype WholeLinesIn(const QByteArray& bytes, qsizetype size)
{
    if (size <= 0)
        return 0;  // (a negative start would search from the end)
    const qsizetype end = bytes.lastIndexOf('\n', size - 1);
    return end < 0 ? 0 : end + 1;
}

}  // namespace

// The operator reads why in the status line, in words, not in errno.
QString WriteErrorText(int error)
{
    return QString::fromStdString(line::ErrorText(error, false, line::ErrnoContext::File));
}

CsvRecording::CsvRecording(QString header, QObject* parent)
    : QObject(parent), header_(std::move(header))
{
    flushTimer_.setSingleShot(true);
    flushTimer_.setTimerType(Qt::PreciseTimer);
    flushTimer_.setInterval(kFlushMs);
    connect(&flushTimer_, &QTimer::timeout, this, &CsvRecording::Flush);
    // The program ending in its event loop writes what waits, before any
    // object goes.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &CsvRecording::Flush);
}

CsvRecording::~CsvRecording()
{
    Flush();
    Close();
}

bool CsvRecording::Start(const QString& path)
{
    if (Active())
        Stop();
    Reset(path);

    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0)
        return Refuse(QStringLiteral("未能开始记录：%1（%2）").arg(WriteErrorText(errno), path), fd);
    regular_ = S_ISREG(info.st_mode);
    device_ = info.st_dev;
    inode_ = info.st_ino;

    // A file with content keeps its header, which is only checked; an empty one, or a pipe or
    // device, gets the header first.
    if (regular_ && info.st_size > 0) {
        if (!Continue(fd, info.st_size))
            return Refuse(QStringLiteral("未开始记录：%1 的第一行不是“%2”，请换一个文件")
                              .arg(path, header_),
                          fd);
    } else {
        buffer_ += header_.toUtf8();
        buffer_ += "\r\n";
    }
    fd_ = fd;
    if (!buffer_.isEmpty())
        flushTimer_.start();
    emit Changed();
    return true;
}

void CsvRecording::Reset(const QString& path)
{
    path_ = path;
    stopped_.clear();
    linesWritten_ = 0;
    // resize(0) keeps the memory, and the 4096 bytes above the limit leave room for the line that
    // crosses it.
    buffer_.resize(0);
    buffer_.reserve(kMaxBuffered + 4096);
    bufferedLines_ = 0;
}

bool CsvRecording::Refuse(const QString& reason, int fd)
{
    if (fd >= 0)
        ::close(fd);
    stopped_ = reason;
    emit Changed();
    return false;
}

bool CsvRecording::Continue(int fd, off_t size)
{
    const QByteArray header = header_.toUtf8();
    // fd is open for writing only, so the content is read through a second handle.
    QFile existing(path_);
    QByteArray head;
    QByteArray tail;
    if (existing.open(QIODevice::ReadOnly)) {
        head = existing.read(header.size() + 5);
        const qint64 tailSize = std::min<qint64>(size, 64 * 1024);
        existing.seek(size - tailSize);
        tail = existing.read(tailSize);
    }
    if (head.startsWith("\xEF\xBB\xBF"))
        head.remove(0, 3);
    const QByteArray rest = head.mid(header.size());
    const bool sameColumns = head.startsWith(header) &&
                             (rest.isEmpty() || rest.startsWith("\r\n") || rest.startsWith('\n'));
    if (!sameColumns)
        return false;
    if (!tail.endsWith('\n')) {
        // A line without its end was never written whole: take it away,
        // so that what follows starts on a line of its own.
        const qsizetype whole = WholeLinesIn(tail, tail.size());
        // With 4 stray bytes at the end of a 105-byte file, it is cut to 101. Without a line end
        // in the tail, or if the cut fails, the stray text is closed with a line end instead.
        const bool cut = whole > 0 && ::ftruncate(fd, size - static_cast<off_t>(tail.size() - whole)) == 0;
        if (!cut)
            buffer_ += "\r\n";
    }
    return true;
}

void CsvRecording::Stop()
{
    if (!Active())
        return;
    Flush();
    if (!Active())
        return;  // the last write failed and said why
    Close();
    stopped_ = QStringLiteral("已停止记录：%1，共写入 %2 行").arg(path_).arg(linesWritten_);
    emit Changed();
}

// The line must hold no '\n' of its own: Flush counts them to tell how many lines were written.
void CsvRecording::Append(const QString& line)
{
    if (!Active())
        return;
    buffer_ += line.toUtf8();
    buffer_ += "\r\n";
    ++bufferedLines_;
    // A running timer is not started again, so steady appending cannot keep putting the write off.
    if (buffer_.size() >= kMaxBuffered)
        Flush();
    else if (!flushTimer_.isActive())
        flushTimer_.start();
}

void CsvRecording::Flush()
{
    flushTimer_.stop();
    if (!Active() || buffer_.isEmpty())
        return;
    QString gone;
    // Writing to a deleted or renamed file would still succeed, so the path is checked before each
    // write.
    if (!StillThere(&gone)) {
        Fail(gone);
        return;
    }
    // The end before the write, from which a cut is measured: at 1000, with 6 bytes of
    // "aa\r\nbb\r\n" written, 4 are kept and the file is cut to 1004.
    const off_t before = regular_ ? ::lseek(fd_, 0, SEEK_END) : 0;
    const line::IoResult r = line::WriteAll(fd_, std::span(buffer_.constData(), static_cast<std::size_t>(buffer_.size())));
    if (!r.ok()) {
        const auto written = static_cast<qsizetype>(r.done);
        const int error = r.error;
        // Whole lines only: a line cut short by the failure is taken back.
        qsizetype kept = WholeLinesIn(buffer_, written);
        if (regular_ && kept < written && ::ftruncate(fd_, before + static_cast<off_t>(kept)) != 0)
            kept = written;
        const qsizetype ends = buffer_.left(kept).count('\n');
        // The header or the end of a cut line may lead the buffer.
        const qsizetype notData = buffer_.count('\n') - bufferedLines_;
        // A header before two data lines makes 3 line ends, so notData is 1; if 2 ends were
        // written, 1 data line counts. The max covers a failure before the header's own end.
        linesWritten_ += std::max<qsizetype>(0, ends - notData);
        Fail(WriteErrorText(error));
        return;
    }
    linesWritten_ += bufferedLines_;
    buffer_.resize(0);
    bufferedLines_ = 0;
    emit Changed();
}

bool CsvRecording::StillThere(QString* reason) const
{
    if (!regular_)
        return true;
    struct stat open {};
    struct stat named {};
    if (::fstat(fd_, &open) == 0 && open.st_nlink == 0) {
        *reason = QStringLiteral("文件已被删除");
        return false;
    }
    const QByteArray name = QFile::encodeName(path_);
    // A new file under the old name has another inode, so this also finds a recording that was
    // moved away and replaced.
    if (::stat(name.constData(), &named) != 0 || named.st_dev != device_ || named.st_ino != inode_) {
        *reason = QStringLiteral("文件已被移走或删除");
        return false;
    }
    return true;
}

// Flush brings linesWritten_ up to date before it calls this, because the count goes into the
// message. What is still buffered is dropped.
void CsvRecording::Fail(const QString& reason)
{
    Close();
    buffer_ = QByteArray();
    bufferedLines_ = 0;
    stopped_ = QStringLiteral("记录已停止：%1（%2，已写入 %3 行）").arg(reason, path_).arg(linesWritten_);
    emit Changed();
}

void CsvRecording::Close()
{
    flushTimer_.stop();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

QString CsvRecording::Status() const
{
    if (Active())
        return QStringLiteral("正在记录到 %1：已写入 %2 行").arg(path_).arg(linesWritten_);
    return stopped_;
}

}  // namespace qz
