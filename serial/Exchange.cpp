/*
 * Empties and quiets the control before a command, then turns one event of it, with whatever bytes
 * it brought, into a reply outcome.
 */
#include "serial/Exchange.h"

#include "serial/SerialControl.h"

namespace qz {

void PrepareForReply(SerialControl& comm)
{
    comm.setInBufferCount(0);
    comm.setInputLen(0);
    comm.setInputMode(1);
    comm.setRThreshold(0);
}

ReplyOutcome TakeReply(ExchangeState& state, SerialControl& comm, const ReplyTexts& texts,
                       QByteArray* bytes)
{
    const int event = comm.CommEvent();
    QByteArray taken;
    if (event == kReceiveEvent) {
        taken = comm.Input();
        comm.setInBufferCount(0);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(taken.constData());
    ReplyOutcome outcome =
        HandleReply(state, event, {data, static_cast<std::size_t>(taken.size())}, texts);
    // Moved only after HandleReply has read them, since `data` points into `taken`.
    if (bytes)
        *bytes = std::move(taken);
    return outcome;
}

}  // namespace qz
