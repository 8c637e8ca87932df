/*
 * Holds incoming bytes in one bounded buffer and tells the owner of them through queued events.
 * Bytes enter by Received, or by Extend followed by Commit, and leave by Input. Neither way in
 * looks at the threshold, so CheckThreshold must be called afterwards for a receive event to be
 * posted.
 */
#include "serial/BufferedControl.h"

#include <QMetaObject>

#include <cstring>

namespace qz {

bool BufferedControl::setInputMode(int mode)
{
    // 0 text, 1 bytes: both hand over the bytes unchanged here.
    if (mode != 0 && mode != 1)
        return false;
    inputMode_ = mode;
    return true;
}

bool BufferedControl::setInputLen(int length)
{
    if (length < 0)
        return false;
    inputLen_ = length;
    return true;
}

bool BufferedControl::setSThreshold(int threshold)
{
    // Send events are never raised, so only "none" is honest.
    if (threshold != 0)
        return false;
    sThreshold_ = threshold;
    return true;
}

bool BufferedControl::setRThreshold(int threshold)
{
    if (threshold < 0 || threshold > kInBufferBound)
        return false;
    // Bytes already held can raise the event at once; 0 turns receive events off.
    rThreshold_ = threshold;
    ++receiveGeneration_;  // an event posted under the old threshold is void
    receiveArmed_ = true;
    CheckThreshold();
    return true;
}

QByteArray BufferedControl::Input()
{
    const qsizetype take = inputLen_ > 0 ? qMin<qsizetype>(inputLen_, inBuffer_.size())
                                         : inBuffer_.size();
    QByteArray taken(inBuffer_.constData(), take);
    inBuffer_.remove(0, take);  // keeps the reserved capacity
    if (inBuffer_.size() < kInBufferBound)
        overflowed_ = false;
    // Re-arms only once the rest is below the threshold: with threshold 8 and 20 bytes held,
    // taking 5 leaves 15 and posts nothing new.
    if (rThreshold_ > 0 && inBuffer_.size() < rThreshold_)
        receiveArmed_ = true;
    return taken;
}

char* BufferedControl::Extend(qsizetype size)
{
    if (inBuffer_.capacity() < kInBufferBound)
        inBuffer_.reserve(kInBufferBound);
    const qsizetype had = inBuffer_.size();
    inBuffer_.resize(had + size);
    return inBuffer_.data() + had;
}

// Must follow Extend with the same size. Extending by 64 and keeping 10 cuts the last 54; a
// negative kept, as from a failed read, cuts all 64.
void BufferedControl::Commit(qsizetype extended, qsizetype kept)
{
    inBuffer_.resize(inBuffer_.size() - extended + qMax<qsizetype>(kept, 0));
}

void BufferedControl::Received(const char* data, qsizetype size)
{
    const qsizetype take = qMin(size, InBufferRoom());
    if (take > 0) {
        std::memcpy(Extend(take), data, std::size_t(take));
    }
    if (size > take)
        Overflowed();
}

void BufferedControl::Overflowed()
{
    // One event per overflow, until Input makes room or the buffer is emptied.
    if (!overflowed_) {
        overflowed_ = true;
        Post(kEventRxOver);
    }
}

void BufferedControl::CheckThreshold()
{
    if (rThreshold_ > 0 && receiveArmed_ && inBuffer_.size() >= rThreshold_) {
        receiveArmed_ = false;
        Post(kEvReceive);
    }
}

void BufferedControl::EmptyInBuffer()
{
    inBuffer_.resize(0);
    overflowed_ = false;
    receiveArmed_ = true;
    // Voids a receive event still queued for the bytes just dropped.
    ++receiveGeneration_;
}

void BufferedControl::Post(int event)
{
    // Captured now, so that Deliver can tell whether the event was voided while queued.
    const quint64 generation = receiveGeneration_;
    QMetaObject::invokeMethod(
        this, [this, event, generation] { Deliver(event, generation); }, Qt::QueuedConnection);
}

void BufferedControl::Deliver(int event, quint64 generation)
{
    if (event == kEvReceive && generation != receiveGeneration_)
        return;
    commEvent_ = event;
    emit OnComm();
}

}  // namespace qz
