// When each module of a line is asked. Every module at its interval, the
// first turns spread over one interval; a module that missed
// `offlineAfter` polls in a row is offline and asked only every
// `offlineRetry` until it answers, so that a silent module costs the
// others one time-out per retry instead of one per turn.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace qz::monitor {

struct ModuleTurn {
    using Clock = std::chrono::steady_clock;
    int address = 0;
    Clock::time_point due{};
    int missed = 0;         // polls in a row without a good reading
    bool offline = false;
    bool answered = false;  // ever, since the monitor started
};

class PollSchedule {
public:
    using Clock = ModuleTurn::Clock;
    struct Rules {
        std::chrono::milliseconds interval{1000};
        int offlineAfter = 3;
        std::chrono::milliseconds offlineRetry{30000};
    };

    PollSchedule(const std::vector<int>& addresses, Rules rules);

    // Every module due from `now` (the line opened): the online ones spread
    // over one interval, the offline ones once at once; what they showed so
    // far is kept.
    void Restart(Clock::time_point now);
    // The module due first (at interval 0, the one asked longest ago).
    std::size_t Next() const;
    const ModuleTurn& Turn(std::size_t i) const { return turns_[i]; }
    std::size_t Size() const { return turns_.size(); }

    enum class Change { None, Offline, Back };
    // Module i's poll ended at `now`, with a good reading or without.
    Change Done(std::size_t i, bool answered, Clock::time_point now);
    // The module at `from` answers at `to` from now on (a set-address through
    // the gateway), due at once and judged afresh; false where none is at `from`.
    bool Move(int from, int to, Clock::time_point now);

private:
    std::vector<ModuleTurn> turns_;
    Rules rules_;
};

}  // namespace qz::monitor
