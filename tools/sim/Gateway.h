// The simulator as a third-party Modbus TCP gateway in front of its bus
// (mbusd's way): one request on the bus at a time, the clients' requests
// queued in the order they came; exception 0B when no module answered
// within the gateway's wait, 04 at once for a function it does not pass.
// No I/O and no clock of its own: the caller passes the times.
#pragma once

#include "tools/sim/ModuleModel.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

namespace qz::sim {

struct GatewayPlan {
    std::chrono::milliseconds wait{0};  // for a module's reply, then 0B
    std::set<int> functions;            // the function codes it passes; empty: all
};

class GatewayQueue {
public:
    using Clock = ModuleModel::Clock;

    struct Request {
        Bytes frame;  // in RTU form, checksum included
        int peer = 0;
        std::uint16_t transaction = 0;
    };

    explicit GatewayQueue(GatewayPlan plan) : plan_(std::move(plan)) {}

    void Push(Request request) { queue_.push_back(std::move(request)); }
    // The next request for the bus, once the one on it is done; none else.
    std::optional<Request> Take(Clock::time_point now);
    // The request taken last holds the bus until then.
    void BusyUntil(Clock::time_point until) { freeAt_ = until; }
    // When Take may give the next one (max: nothing waits).
    Clock::time_point NextDue() const;
    bool Passes(std::uint8_t function) const;
    std::chrono::milliseconds Wait() const { return plan_.wait; }

private:
    GatewayPlan plan_;
    std::deque<Request> queue_;
    Clock::time_point freeAt_{};
};

// The gateway's own exception reply, in RTU form with its checksum.
Bytes GatewayException(std::uint8_t address, std::uint8_t function, std::uint8_t code);

}  // namespace qz::sim
