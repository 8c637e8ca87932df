/*
 * Keeps one due time per module and picks the earliest. The caller takes an index from Next, polls
 * that module, and hands the same index to Done, which counts misses and sets the next due time;
 * Restart and Move reset due times from outside that cycle.
 */
#include "tools/monitor/Schedule.h"

#include <algorithm>

namespace qz::monitor {

PollSchedule::PollSchedule(const std::vector<int>& addresses, Rules rules) : rules_(rules)
{
    turns_.reserve(addresses.size());
    for (const int address : addresses)
        turns_.push_back(ModuleTurn{address});
    Restart(Clock::now());
}

void PollSchedule::Restart(Clock::time_point now)
{
    const auto n = static_cast<long>(turns_.size());
    for (long i = 0; i < n; ++i) {
        ModuleTurn& t = turns_[static_cast<std::size_t>(i)];
        // Multiplied before dividing: with 1000 ms and four modules the online ones fall due at 0,
        // 250, 500 and 750 ms.
        t.due = t.offline ? now : now + rules_.interval * i / n;
    }
}

bool PollSchedule::Move(int from, int to, Clock::time_point now)
{
    for (ModuleTurn& t : turns_) {
        if (t.address == from) {
            t = ModuleTurn{to, now, 0, false, false};
            return true;
        }
    }
    return false;
}

std::size_t PollSchedule::Next() const
{
    // Equal due times go to the earlier entry; with no modules the result is 0, which is no valid
    // index.
    const auto first = std::min_element(turns_.begin(), turns_.end(),
                                        [](const ModuleTurn& a, const ModuleTurn& b) { return a.due < b.due; });
    return static_cast<std::size_t>(first - turns_.begin());
}

PollSchedule::Change PollSchedule::Done(std::size_t i, bool answered, Clock::time_point now)
{
    ModuleTurn& t = turns_[i];
    Change change = Change::None;
    if (answered) {
        t.missed = 0;
        t.answered = true;
        if (t.offline) {
            t.offline = false;
            t.due = now;  // its period starts anew
            change = Change::Back;
        }
    } else {
        ++t.missed;
        if (!t.offline && t.missed >= rules_.offlineAfter) {
            t.offline = true;
            change = Change::Offline;
        }
    }
    if (t.offline) {
        t.due = now + rules_.offlineRetry;
        return change;
    }
    // The period is kept from turn to turn; a turn missed is not made up.
    t.due += rules_.interval;
    // With a 1000 ms interval, a turn due at 5000 that ends at 6300 would be due at 6000, so it
    // becomes 6300.
    if (t.due < now)
        t.due = now;
    return change;
}

}  // namespace qz::monitor
