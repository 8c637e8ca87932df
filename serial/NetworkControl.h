// The serial control for a module behind a serial device server: the same
// properties, threshold and events as a serial port, over a TCP connection
// that carries RTU frames as they are (rtu+tcp://) or under the MBAP header
// (tcp://). The rate is accepted and has no effect on a network line.
#pragma once

#include "line/LineAddress.h"
#include "serial/BufferedControl.h"
#include "serial/MbapFraming.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <optional>

namespace qz {

class NetworkControl : public BufferedControl {
    Q_OBJECT
public:
    // The server behind a port number, or none.
    using AddressResolver = std::function<std::optional<line::LineAddress>(int portNumber)>;

    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr int kMaxPortNumber = 255;

    explicit NetworkControl(AddressResolver resolver, QObject* parent = nullptr);
    ~NetworkControl() override;

    bool setCommPort(int number) override;
    int CommPort() const override { return commPort_; }
    bool setSettings(const QString& settings) override;
    QString Settings() const override { return settings_; }

    // True from an accepted open, while connecting and connected; a
    // connection that fails or drops closes the control with one
    // kEventDeviceLost, as a serial device that goes away does.
    bool PortOpen() const override { return open_; }
    bool setPortOpen(bool open) override;

    bool setInBufferCount(int count) override;
    bool setOutBufferCount(int count) override;
    // Sent once the connection stands; false while closed.
    bool Output(const QByteArray& bytes) override;

    // The connection stands (not only being made).
    bool Connected() const { return socket_.state() == QAbstractSocket::ConnectedState; }
    // The server opened; empty while closed.
    QString OpenAddress() const;
    void setConnectTimeout(int ms) { connectTimeoutMs_ = ms; }

private:
    void OnConnected();
    void OnReadyRead();
    void OnLost();
    void CloseLink();
    bool Mbap() const { return address_ && address_->kind == line::LineAddress::Kind::ModbusTcp; }
    bool Send(const QByteArray& bytes);

    AddressResolver resolver_;
    QTcpSocket socket_{this};
    QTimer connectTimer_{this};
    int connectTimeoutMs_ = kConnectTimeoutMs;
    int callDepth_ = 0;  // inside our own connectToHost

    int commPort_ = 1;
    QString settings_ = QStringLiteral("9600,N,8,1");
    std::optional<line::LineAddress> address_;  // while open
    bool open_ = false;
    QByteArray pending_;  // written while the connection is being made
    MbapReplies mbap_;
    quint16 transaction_ = 0;
};

}  // namespace qz
