// The serial control over QSerialPort, with its own receive buffer so that
// the receive threshold behaves as the window expects.
#pragma once

#include "line/DeviceLock.h"
#include "serial/PortMap.h"
#include "serial/SerialControl.h"

#include <QByteArray>
#include <QSerialPort>
#include <QString>

#include <functional>
#include <optional>

namespace qz {

class QtSerialControl : public SerialControl {
    Q_OBJECT
public:
    // The device (a path, possibly a symlink) behind a port number, or none.
    using DeviceResolver = std::function<std::optional<QString>(int portNumber)>;

    // Received bytes wait in a buffer of this size; bytes arriving while it
    // is full are dropped (one kEventRxOver per time it fills up). A reply
    // is a few bytes, so 64 KiB only bounds memory against a babbling line.
    static constexpr qsizetype kInBufferBound = 64 * 1024;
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

    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int InBufferCount() const override { return int(inBuffer_.size()); }
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int threshold) override;
    bool setRThreshold(int threshold) override;
    int RThreshold() const override { return rThreshold_; }

    bool Output(const QByteArray& bytes) override;
    QByteArray Input() override;
    int CommEvent() const override { return commEvent_; }

    // Read-backs that the window does not need.
    int InputMode() const { return inputMode_; }
    int InputLen() const { return inputLen_; }
    int SThreshold() const { return sThreshold_; }
    int OutBufferCount() const;
    // The device opened (symlinks resolved); empty while closed.
    QString OpenDevice() const;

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
    void OnReadyRead();
    void OnError(QSerialPort::SerialPortError error);
    void CloseLink();
    void EmptyInBuffer();
    void CheckThreshold();
    void Post(int event);
    void Deliver(int event, quint64 generation);

    DeviceResolver resolver_;
    QSerialPort port_{this};  // a child, so that tests can watch its signals
    line::DeviceLock lock_;  // a second descriptor on the device holding its flock
    QString openDevice_;

    int commPort_ = 1;
    QString settings_ = QStringLiteral("9600,N,8,1");
    LineSettings line_;
    int inputMode_ = 0;
    int inputLen_ = 0;
    int sThreshold_ = 0;
    int rThreshold_ = 0;
    int commEvent_ = 0;

    QByteArray inBuffer_;
    bool receiveArmed_ = true;  // false from a threshold event until the buffer drains
    bool overflowed_ = false;   // true from a dropped byte until the buffer drains
    // Bumped whenever waiting bytes are discarded or the threshold changes,
    // so that a receive event already posted for them is not delivered.
    quint64 receiveGeneration_ = 0;
    int callDepth_ = 0;  // inside one of our own calls into the port
};

}  // namespace qz
