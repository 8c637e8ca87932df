#include "serial/QtSerialControl.h"

#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace qz {

namespace {

// Marks the span of a call into the port, so that an error the call raises
// is answered by its result instead of by an event.
class CallScope {
public:
    explicit CallScope(int& depth) : depth_(depth) { ++depth_; }
    ~CallScope() { --depth_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    int& depth_;
};

bool AllDigits(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

// Whether the line has hung up: its far side closed or its device gone.
bool HungUp(int fd)
{
    pollfd pfd{fd, POLLIN, 0};
    return fd < 0 || (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);
}

}  // namespace

QtSerialControl::QtSerialControl(PortMap portMap, QObject* parent)
    : QtSerialControl(
          [map = std::move(portMap)](int number) { return map.DevicePath(number); }, parent)
{
}

QtSerialControl::QtSerialControl(DeviceResolver resolver, QObject* parent)
    : BufferedControl(parent), resolver_(std::move(resolver))
{
    connect(&port_, &QSerialPort::readyRead, this, &QtSerialControl::OnReadyRead);
    connect(&port_, &QSerialPort::errorOccurred, this, &QtSerialControl::OnError);
    gapTimer_.setSingleShot(true);
    gapTimer_.setTimerType(Qt::PreciseTimer);
    connect(&gapTimer_, &QTimer::timeout, this, &QtSerialControl::SendHeld);
}

QtSerialControl::~QtSerialControl()
{
    CloseLink();
}

// ------------------------------------------------------------ properties

bool QtSerialControl::setCommPort(int number)
{
    // As with MSComm, the number cannot change under an open port.
    if (port_.isOpen() || number < 1 || number > kMaxPortNumber)
        return false;
    commPort_ = number;
    return true;
}

std::optional<QtSerialControl::LineSettings> QtSerialControl::ParseSettings(const QString& text)
{
    const QStringList fields = text.split(u',');
    if (fields.size() != 4)
        return std::nullopt;
    const QString rate = fields[0].trimmed();
    const QString parity = fields[1].trimmed().toUpper();
    const QString data = fields[2].trimmed();
    const QString stop = fields[3].trimmed();

    LineSettings line;
    // Eight digits hold every rate up to the bound without overflow.
    if (!AllDigits(rate) || rate.size() > 8)
        return std::nullopt;
    line.rate = rate.toInt();
    if (line.rate <= 0 || line.rate > kMaxRate)
        return std::nullopt;

    if (parity == u"N")
        line.parity = QSerialPort::NoParity;
    else if (parity == u"E")
        line.parity = QSerialPort::EvenParity;
    else if (parity == u"O")
        line.parity = QSerialPort::OddParity;
    else if (parity == u"M")
        line.parity = QSerialPort::MarkParity;
    else if (parity == u"S")
        line.parity = QSerialPort::SpaceParity;
    else
        return std::nullopt;

    if (data == u"5")
        line.dataBits = QSerialPort::Data5;
    else if (data == u"6")
        line.dataBits = QSerialPort::Data6;
    else if (data == u"7")
        line.dataBits = QSerialPort::Data7;
    else if (data == u"8")
        line.dataBits = QSerialPort::Data8;
    else
        return std::nullopt;

    if (stop == u"1")
        line.stopBits = QSerialPort::OneStop;
    else if (stop == u"1.5")
        line.stopBits = QSerialPort::OneAndHalfStop;
    else if (stop == u"2")
        line.stopBits = QSerialPort::TwoStop;
    else
        return std::nullopt;
    return line;
}

bool QtSerialControl::ApplyLine(const LineSettings& line)
{
    // While closed QSerialPort only keeps the values; opening applies them.
    CallScope scope(callDepth_);
    return port_.setBaudRate(line.rate) && port_.setParity(line.parity)
        && port_.setDataBits(line.dataBits) && port_.setStopBits(line.stopBits);
}

bool QtSerialControl::setSettings(const QString& settings)
{
    const auto line = ParseSettings(settings);
    if (!line)
        return false;
    if (!ApplyLine(*line)) {
        ApplyLine(line_);  // the device refused: put the previous line back
        return false;
    }
    line_ = *line;
    gap_.Set(line_.rate, chosenGap_);
    settings_ = settings.trimmed();
    return true;
}

bool QtSerialControl::PortOpen() const
{
    return port_.isOpen();
}

QString QtSerialControl::OpenDevice() const
{
    return port_.isOpen() ? openDevice_ : QString();
}

bool QtSerialControl::setPortOpen(bool open)
{
    if (!open) {
        CloseLink();
        return true;
    }
    if (port_.isOpen())
        return false;  // MSComm: "port already open"

    const auto device = resolver_ ? resolver_(commPort_) : std::nullopt;
    if (!device)
        return false;
    // The real device, so that every name for it shares one lock file.
    const QString path = QFileInfo(*device).canonicalFilePath();
    if (path.isEmpty())
        return false;

    // Other programs' lock files, and the device's flock, before QSerialPort
    // touches its line settings, so that a program holding it is not
    // disturbed; QSerialPort adds its own lock file and TIOCEXCL.
    line::DeviceLock lock;
    if (!lock.Take(path.toStdString(), {.lockFile = false, .exclusive = false}))
        return false;

    CallScope scope(callDepth_);
    port_.setPortName(path);
    if (!ApplyLine(line_) || !port_.open(QIODevice::ReadWrite))
        return false;
    lock_ = std::move(lock);
    openDevice_ = path;
    EmptyInBuffer();
    return true;
}

bool QtSerialControl::setInBufferCount(int count)
{
    if (count != 0)
        return false;
    if (port_.isOpen()) {
        CallScope scope(callDepth_);
        port_.clear(QSerialPort::Input);  // also what the driver holds unread
    }
    EmptyInBuffer();
    return true;
}

int QtSerialControl::OutBufferCount() const
{
    return port_.isOpen() ? int(port_.bytesToWrite() + held_.size()) : 0;
}

bool QtSerialControl::setOutBufferCount(int count)
{
    if (count != 0)
        return false;
    held_.clear();
    gapTimer_.stop();
    if (port_.isOpen()) {
        CallScope scope(callDepth_);
        port_.clear(QSerialPort::Output);
    }
    return true;
}

// ------------------------------------------------------------ data

void QtSerialControl::SetFrameGap(std::optional<line::Clock::duration> chosen)
{
    chosenGap_ = chosen;
    gap_.Set(line_.rate, chosenGap_);
}

bool QtSerialControl::Output(const QByteArray& bytes)
{
    if (!port_.isOpen())
        return false;
    if (!held_.isEmpty()) {
        held_ += bytes;  // behind the frame already waiting, in order
        return true;
    }
    const auto now = line::Clock::now();
    if (now >= gap_.ReadyAt())
        return Send(bytes);
    held_ = bytes;
    holdUntil_ = now + std::max<line::Clock::duration>(line::FrameGap::kLongestHold, 3 * gap_.Gap());
    SendHeld();
    return true;
}

void QtSerialControl::SendHeld()
{
    if (held_.isEmpty() || !port_.isOpen())
        return;
    const auto now = line::Clock::now();
    const auto ready = std::min(gap_.ReadyAt(), holdUntil_);
    if (now < ready) {
        // Whole milliseconds, rounded up: never short of the silence.
        gapTimer_.start(int(std::chrono::ceil<std::chrono::milliseconds>(ready - now).count()));
        return;
    }
    const QByteArray bytes = std::exchange(held_, QByteArray());
    if (!Send(bytes))
        Post(kEventLineError);
}

bool QtSerialControl::Send(const QByteArray& bytes)
{
    {
        CallScope scope(callDepth_);
        // Queued in QSerialPort and written as the line takes it; no waiting here.
        if (port_.write(bytes) != bytes.size())
            return false;
    }
    // Handed to the driver now rather than on the event loop's next turn, so
    // a repaint queued meanwhile cannot hold the request back; a failure here
    // is the line's event, as it was when the write waited for the loop.
    port_.flush();
    // The bytes leave at the line's rate: the last one then.
    const int bits = 1 + line_.dataBits + (line_.parity == QSerialPort::NoParity ? 0 : 1) +
                     (line_.stopBits == QSerialPort::OneStop ? 1 : 2);
    gap_.Saw(line::Clock::now() + std::chrono::nanoseconds(1'000'000'000LL * bits / line_.rate) * bytes.size());
    return true;
}

void QtSerialControl::OnReadyRead()
{
    const qint64 waiting = port_.bytesAvailable();
    if (waiting <= 0)
        return;
    gap_.Heard(line::Clock::now());
    const qint64 take = qMin(waiting, qint64(InBufferRoom()));
    if (take > 0)
        Commit(take, port_.read(Extend(take), take));
    if (waiting > take) {
        port_.skip(waiting - take);
        Overflowed();
    }
    CheckThreshold();
}

QtSerialControl::ErrorMeaning QtSerialControl::MeaningOf(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::NoError:
        return ErrorMeaning::None;
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError:
    case QSerialPort::OpenError:
    case QSerialPort::NotOpenError:
    case QSerialPort::UnsupportedOperationError:
    case QSerialPort::TimeoutError:
        return ErrorMeaning::CallRefused;
    case QSerialPort::ResourceError:
    // A hung-up line (pty's far side closed, adapter pulled) answers every
    // read with an error, so the first one already means the device is gone.
    case QSerialPort::ReadError:
        return ErrorMeaning::DeviceLost;
    case QSerialPort::WriteError:
        return ErrorMeaning::TxFull;
    case QSerialPort::UnknownError:
        return ErrorMeaning::LineError;
    }
    return ErrorMeaning::LineError;
}

void QtSerialControl::OnError(QSerialPort::SerialPortError error)
{
    switch (MeaningOf(error)) {
    case ErrorMeaning::None:
    case ErrorMeaning::CallRefused:
        return;
    case ErrorMeaning::DeviceLost:
        // QSerialPort repeats the error in a tight loop until closed: close
        // on the first and tell the window once.
        if (!port_.isOpen())
            return;
        // A read also comes back empty when the bytes that woke it were
        // discarded before it ran (a command's prepare): that line is alive.
        if (error == QSerialPort::ReadError && !HungUp(int(port_.handle())))
            return;
        CloseLink();
        Post(kEventDeviceLost);
        return;
    case ErrorMeaning::TxFull:
        if (callDepth_ == 0)
            Post(kEventTxFull);
        return;
    case ErrorMeaning::LineError:
        if (callDepth_ == 0)
            Post(kEventLineError);
        return;
    }
}

void QtSerialControl::CloseLink()
{
    EmptyInBuffer();
    held_.clear();
    gapTimer_.stop();
    if (port_.isOpen()) {
        CallScope scope(callDepth_);
        port_.close();
    }
    lock_.Release();
    openDevice_.clear();
}

}  // namespace qz
