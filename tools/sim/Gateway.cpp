/*
 * Hands out queued requests one at a time, in order, once the bus is free, and builds the
 * gateway's own exception replies.
 */
#include "tools/sim/Gateway.h"

namespace qz::sim {

std::optional<GatewayQueue::Request> GatewayQueue::Take(Clock::time_point now)
{
    if (queue_.empty() || now < freeAt_)
        return std::nullopt;
    Request next = std::move(queue_.front());
    queue_.pop_front();
    // Marks no busy time by itself; the caller sets that with BusyUntil after taking.
    freeAt_ = now;
    return next;
}

GatewayQueue::Clock::time_point GatewayQueue::NextDue() const
{
    return queue_.empty() ? Clock::time_point::max() : freeAt_;
}

bool GatewayQueue::Passes(std::uint8_t function) const
{
    return plan_.functions.empty() || plan_.functions.count(function) > 0;
}

Bytes GatewayException(std::uint8_t address, std::uint8_t function, std::uint8_t code)
{
    // The high bit marks an exception: function 0x03 becomes 0x83.
    Bytes reply{address, static_cast<std::uint8_t>(function | 0x80), code};
    AppendCrc(reply);
    return reply;
}

}  // namespace qz::sim
