#include "serial/NetworkControl.h"

#include <span>
#include <utility>
#include <vector>

namespace qz {

namespace {

std::span<const std::uint8_t> BytesOf(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

}  // namespace

NetworkControl::NetworkControl(AddressResolver resolver, QObject* parent)
    : BufferedControl(parent), resolver_(std::move(resolver))
{
    connectTimer_.setSingleShot(true);
    connect(&socket_, &QTcpSocket::connected, this, &NetworkControl::OnConnected);
    connect(&socket_, &QTcpSocket::readyRead, this, &NetworkControl::OnReadyRead);
    connect(&socket_, &QTcpSocket::errorOccurred, this, &NetworkControl::OnLost);
    connect(&socket_, &QTcpSocket::disconnected, this, &NetworkControl::OnLost);
    connect(&connectTimer_, &QTimer::timeout, this, &NetworkControl::OnLost);
}

NetworkControl::~NetworkControl()
{
    CloseLink();
}

bool NetworkControl::setCommPort(int number)
{
    // As on a serial port, the number cannot change under an open line.
    if (open_ || number < 1 || number > kMaxPortNumber)
        return false;
    commPort_ = number;
    return true;
}

bool NetworkControl::setSettings(const QString& settings)
{
    // Kept for the read-back; the server sets the rate of its own line.
    if (settings.trimmed().isEmpty())
        return false;
    settings_ = settings.trimmed();
    return true;
}

QString NetworkControl::OpenAddress() const
{
    return open_ && address_ ? QString::fromStdString(address_->Text()) : QString();
}

bool NetworkControl::setPortOpen(bool open)
{
    if (!open) {
        CloseLink();
        return true;
    }
    if (open_)
        return false;  // already open, as on a serial port
    const auto address = resolver_ ? resolver_(commPort_) : std::nullopt;
    if (!address || !address->IsNetwork())
        return false;

    address_ = address;
    open_ = true;
    EmptyInBuffer();
    pending_.clear();
    mbap_ = {};
    // The name is looked up and the connection made on the event loop; an
    // address that fails at once (no route) fails the open itself.
    ++callDepth_;
    socket_.connectToHost(QString::fromStdString(address->host), address->port);
    --callDepth_;
    if (socket_.state() == QAbstractSocket::UnconnectedState) {
        CloseLink();
        return false;
    }
    if (!Connected())
        connectTimer_.start(connectTimeoutMs_);
    else
        OnConnected();
    return true;
}

void NetworkControl::OnConnected()
{
    connectTimer_.stop();
    // A request is one small segment: out at once, not held for the next.
    socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (!pending_.isEmpty())
        Send(std::exchange(pending_, {}));
}

bool NetworkControl::setInBufferCount(int count)
{
    if (count != 0)
        return false;
    if (Connected()) {
        const QByteArray waiting = socket_.readAll();
        if (Mbap()) {
            // Read through, so that a reply half in keeps its place in the stream.
            std::vector<std::uint8_t> dropped;
            mbap_.Feed(BytesOf(waiting), dropped);
        }
    }
    mbap_.Discard();
    EmptyInBuffer();
    return true;
}

bool NetworkControl::setOutBufferCount(int count)
{
    if (count != 0)
        return false;
    pending_.clear();
    return true;
}

bool NetworkControl::Output(const QByteArray& bytes)
{
    if (!open_)
        return false;
    QByteArray wire = bytes;
    if (Mbap()) {
        const auto request = MbapRequest(BytesOf(bytes), ++transaction_);
        if (!request)
            return false;
        wire = QByteArray(reinterpret_cast<const char*>(request->data()), qsizetype(request->size()));
        mbap_.Expect(transaction_);
    }
    if (!Connected()) {
        pending_ += wire;
        return true;
    }
    return Send(wire);
}

bool NetworkControl::Send(const QByteArray& bytes)
{
    if (socket_.write(bytes) != bytes.size())
        return false;
    socket_.flush();  // to the kernel now, not on the event loop's next turn
    return true;
}

void NetworkControl::OnReadyRead()
{
    if (!open_)
        return;
    const QByteArray chunk = socket_.readAll();
    if (Mbap()) {
        std::vector<std::uint8_t> rtu;
        mbap_.Feed(BytesOf(chunk), rtu);
        Received(reinterpret_cast<const char*>(rtu.data()), qsizetype(rtu.size()));
    } else {
        Received(chunk.constData(), chunk.size());
    }
    CheckThreshold();
}

void NetworkControl::OnLost()
{
    // A connection refused, not made in time, dropped, or a name that does
    // not resolve: the line is gone, as an unplugged adapter is. Inside our
    // own connect the open's result says it.
    if (!open_ || callDepth_ > 0)
        return;
    CloseLink();
    Post(kEventDeviceLost);
}

void NetworkControl::CloseLink()
{
    open_ = false;  // first: the abort below reports a disconnection
    connectTimer_.stop();
    pending_.clear();
    address_.reset();
    socket_.abort();
    EmptyInBuffer();
}

}  // namespace qz
