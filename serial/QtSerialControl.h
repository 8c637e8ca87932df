// The serial control over QSerialPort, with its own receive buffer so that
// the receive threshold behaves as the window expects.
#pragma once

#include "line/DeviceLock.h"
#include "line/FrameGap.h"
#include "serial/PortMap.h"
#include "serial/BufferedControl.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace qz {

class QtSerialControl : public BufferedControl {
    Q_OBJECT
public:
    // The device (a path, possibly a symlink) behind a port number, or none.
    using DeviceResolver = std::function<std::optional<QString>(int portNumber)>;

    static constexpr int kMaxPortNumber = 255;
    static constexpr qint32 kMaxRate = 4'000'000;

    explicit QtSerialControl(PortMap portMap, QObject* parent = nullptr);
    explicit QtSerialControl(DeviceResolver resolver, QObject* parent = nullptr);
    ~QtSerialControl() override;

    bool setCommPort(int number) override;
    int CommPort() const override { return commPort_; }

    bool setSettings(const QString& settings) override;
    QString Settings() const override { return settings_; }

    bool PortOpen() const override;
    bool setPortOpen(bool open) override;

    bool setInBufferCount(int count) override;
    bool setOutBufferCount(int count) override;

    bool Output(const QByteArray& bytes) override;

    // Read-backs that the window does not need.
    int OutBufferCount() const;
    // The device opened (symlinks resolved); empty while closed.
    QString OpenDevice() const;
    // The silence kept before each frame; none (the default): Modbus RTU's
    // at the line's rate. The window has no setting for it; a program that
    // embeds the control, or a test on an instant pty, may choose another.
    void SetFrameGap(std::optional<line::Clock::duration> chosen);

private:
    struct LineSettings {
        qint32 rate = 9600;
        QSerialPort::Parity parity = QSerialPort::NoParity;
        QSerialPort::DataBits dataBits = QSerialPort::Data8;
        QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    };
    static std::optional<LineSettings> ParseSettings(const QString& text);

    // What a QSerialPort error means for the control.
    enum class ErrorMeaning {
        None,         // nothing went wrong
        CallRefused,  // answered by the failing call's own result
        DeviceLost,   // the device went away: close at once
        TxFull,
        LineError,
    };
    static ErrorMeaning MeaningOf(QSerialPort::SerialPortError error);

    bool ApplyLine(const LineSettings& line);
    // Writes now, or once the line has been silent as Modbus RTU asks
    // before a frame (line/FrameGap.h): a tick or a click may come right
    // behind a reply.
    bool Send(const QByteArray& bytes);
    void SendHeld();
    void OnReadyRead();
    void OnError(QSerialPort::SerialPortError error);
    void CloseLink();

    DeviceResolver resolver_;
    QSerialPort port_{this};  // a child, so that tests can watch its signals
    line::DeviceLock lock_;  // a second descriptor on the device holding its flock
    QString openDevice_;

    int commPort_ = 1;
    QString settings_ = QStringLiteral("9600,N,8,1");
    LineSettings line_;
    int callDepth_ = 0;  // inside one of our own calls into the port
    line::FrameGap gap_;
    std::optional<line::Clock::duration> chosenGap_;
    line::Clock::time_point holdUntil_{};  // a line that never falls silent holds no longer
    QByteArray held_;                      // waiting for the silence
    QTimer gapTimer_;
};

}  // namespace qz
