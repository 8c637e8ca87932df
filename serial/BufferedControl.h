// The receiving half that every SerialControl shares: a bounded receive
// buffer, the threshold that raises one receive event once enough bytes
// wait, and events always delivered from the event loop.
#pragma once

#include "serial/SerialControl.h"

#include <QByteArray>

namespace qz {

class BufferedControl : public SerialControl {
    Q_OBJECT
public:
    // Received bytes wait in a buffer of this size; bytes arriving while it
    // is full are dropped (one kEventRxOver per time it fills up). A reply
    // is a few bytes, so 64 KiB only bounds memory against a babbling line.
    static constexpr qsizetype kInBufferBound = 64 * 1024;

    using SerialControl::SerialControl;

    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    int InBufferCount() const override { return int(inBuffer_.size()); }
    bool setSThreshold(int threshold) override;
    bool setRThreshold(int threshold) override;
    int RThreshold() const override { return rThreshold_; }
    QByteArray Input() override;
    int CommEvent() const override { return commEvent_; }

    // Read-backs that the window does not need.
    int InputMode() const { return inputMode_; }
    int InputLen() const { return inputLen_; }
    int SThreshold() const { return sThreshold_; }

protected:
    // Room left before the bound.
    qsizetype InBufferRoom() const { return kInBufferBound - inBuffer_.size(); }
    // Takes up to `size` received bytes, at most the room left: the caller
    // hands over at most that many, and drops the rest with Overflowed.
    void Received(const char* data, qsizetype size);
    // The bytes beyond the room are gone: one kEventRxOver until it drains.
    void Overflowed();
    // Where the receiving side writes in place: `size` bytes at the end,
    // of which Commit keeps `kept`.
    char* Extend(qsizetype size);
    void Commit(qsizetype extended, qsizetype kept);
    void CheckThreshold();
    void EmptyInBuffer();
    // Delivered through the event loop: a handler never sees OnComm inside
    // one of its own calls.
    void Post(int event);

private:
    void Deliver(int event, quint64 generation);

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
};

}  // namespace qz
