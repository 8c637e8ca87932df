// The receiving half of an exchange with the module, over the serial
// control: readying it before a command, and taking what one event brings.
#pragma once

#include "protocol/reply.h"

#include <QByteArray>

namespace qz {

class SerialControl;

// Discards waiting bytes and turns receive events off until the command
// sets its own threshold. Each step succeeds on a closed port too.
void PrepareForReply(SerialControl& comm);

// One event of the control: counts it, and for a receive event takes every
// waiting byte and reads it by the exchange state. `bytes` receives what
// was taken (empty for other events).
ReplyOutcome TakeReply(ExchangeState& state, SerialControl& comm, const ReplyTexts& texts,
                       QByteArray* bytes = nullptr);

}  // namespace qz
