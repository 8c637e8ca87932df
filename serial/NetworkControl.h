// The serial control for a module behind a serial device server: the same
// properties, threshold and events as a serial port, over the line layer's
// network link (line/NetLink.h: RTU frames as they are, rtu+tcp://, or
// under the MBAP header, tcp://), watched from the event loop. The rate is
// accepted and has no effect on a network line.
#pragma once

#include "line/LineAddress.h"
#include "line/NetLink.h"
#include "serial/BufferedControl.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
    // Sent once the connection stands (over RTU, after the last request's
    // late reply, if one is owed, and the line's silence); false while closed.
    bool Output(const QByteArray& bytes) override;

    // The connection stands (not only being made).
    bool Connected() const { return link_ && link_->IsOpen(); }
    // The server opened; empty while closed.
    QString OpenAddress() const;
    void setConnectTimeout(int ms) { connectTimeoutMs_ = ms; }
    // What the line last told of port `number` that the operator should
    // know (a failed connect, a loss, a server in the other framing, a late
    // reply dropped), in Chinese; empty when nothing.
    QString LineNote(int number) const { return number == notedPort_ ? note_ : QString(); }

private:
    struct Lookup;
    void Connect(const line::Resolved& resolved);
    void Step(line::TcpLink::Connecting step);
    void OnConnected();
    void OnReadable();
    void OnConnectTimeout();
    void OnLateWaitOver();
    void OnLost();
    void CloseLink();
    void Send(const QByteArray& frame);
    void Note(const std::string& text);
    line::RtuTcpLink* Rtu() const;

    AddressResolver resolver_;
    std::unique_ptr<line::TcpLink> link_;
    std::unique_ptr<QSocketNotifier> readable_, writable_;
    std::shared_ptr<Lookup> lookup_;  // a name being looked up off this thread
    QTimer connectTimer_{this};
    QTimer lateTimer_{this};  // the held request's wait: a late reply, the line's silence
    int connectTimeoutMs_ = kConnectTimeoutMs;
    bool inOpen_ = false;  // inside setPortOpen: a failure is its result

    int commPort_ = 1;
    QString settings_ = QStringLiteral("9600,N,8,1");
    std::optional<line::LineAddress> address_;  // while open
    bool open_ = false;
    std::vector<QByteArray> pending_;  // written while the connection is being made
    std::optional<QByteArray> held_;   // held back for a late reply or the line's silence
    bool lateWait_ = false;            // ... the late reply's among them
    qsizetype heardSinceSent_ = 0;
    QString note_;
    int notedPort_ = 0;
};

}  // namespace qz
