// The one queue in front of a line: the gateway's clients and the line's
// own polls take turns on the bus, one exchange at a time, in turn (round
// robin), the polls being one more client. So a request waits at most one
// exchange for each other client ahead of it, and one poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace qz::monitor {

// How a request through the gateway ended.
struct BusReply {
    enum class Kind {
        Reply,       // a whole reply with a good checksum: `frame`, in RTU form
        NoAnswer,    // nothing within the line's time-out
        Damaged,     // bytes that make no valid reply (modules at once, a damaged frame)
        LineClosed,  // the line is not open
    };
    Kind kind = Kind::LineClosed;
    std::vector<std::uint8_t> frame;
    double waitedS = 0;  // from the request's arrival to its turn on the bus
};

struct BusRequest {
    using Clock = std::chrono::steady_clock;
    int client = 0;                    // 1 and up; 0 is the polls' place in the turn
    std::vector<std::uint8_t> frame;   // RTU form: unit identifier as address, PDU, checksum
    Clock::time_point queued{};
    std::function<void(BusReply)> done;  // called once, from whichever thread settles it
};

class BusQueue {
public:
    using Clock = BusRequest::Clock;
    enum class Turn { Poll, Request, Idle, Stop };

    // Queued in its client's turn; answered at once (LineClosed) while the line is not open.
    void Submit(BusRequest request);
    // A client gone: what it still had queued is dropped unanswered.
    void Forget(int client);
    // While closed, every request is answered LineClosed at once.
    void SetOpen(bool open);
    void Stop();

    // The line's side: waits until the polls' next turn is due (`pollDue`),
    // a request comes, `until` passes (Idle) or a stop; then whose turn it is.
    Turn Next(Clock::time_point pollDue, Clock::time_point until, BusRequest& request);

    std::size_t Queued() const;

private:
    void SettleAll(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<int, std::deque<BusRequest>> waiting_;  // by client, each in arrival order
    int last_ = 0;  // whose turn was last: 0 the polls
    bool open_ = false;
    bool stop_ = false;
};

}  // namespace qz::monitor
