// The serial control that the window drives: a port number, a settings
// text, open/close, a receive buffer with a threshold, and one
// notification, OnComm, always delivered from the event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "protocol/reply.h"

namespace qz {

// CommEvent numbers. Receive is the only one the reply handling reads
// further; the others only count.
enum CommEvents : int {
    kEvReceive = kReceiveEvent,
    kEventBreak = 1001,
    kEventFrame = 1004,
    kEventOverrun = 1006,
    kEventRxOver = 1008,
    kEventRxParity = 1009,
    kEventTxFull = 1010,
    kEventLineError = 1011,   // any other failure reported by the line
    kEventDeviceLost = 1100,  // the device went away; the control is closed
};

class SerialControl : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SerialControl() override = default;

    // Each setter says whether the control took the value; a refused value
    // leaves the previous one in force.
    virtual bool setCommPort(int number) = 0;
    virtual int CommPort() const = 0;

    // "rate,parity,data,stop", e.g. "9600,N,8,1".
    virtual bool setSettings(const QString& settings) = 0;
    virtual QString Settings() const = 0;

    virtual bool PortOpen() const = 0;
    virtual bool setPortOpen(bool open) = 0;

    virtual bool setInputMode(int mode) = 0;      // 1: bytes
    virtual bool setInputLen(int length) = 0;     // 0: a read takes everything
    virtual bool setInBufferCount(int count) = 0; // 0: discard waiting bytes
    virtual int InBufferCount() const = 0;
    virtual bool setOutBufferCount(int count) = 0;
    virtual bool setSThreshold(int threshold) = 0;
    virtual bool setRThreshold(int threshold) = 0;
    virtual int RThreshold() const = 0;

    // Writes the bytes unchanged and in order; false when the port is closed
    // or the write fails.
    virtual bool Output(const QByteArray& bytes) = 0;
    // Takes every waiting byte (possibly none).
    virtual QByteArray Input() = 0;
    // The number of the event being delivered by OnComm.
    virtual int CommEvent() const = 0;

signals:
    void OnComm();
};

}  // namespace qz
