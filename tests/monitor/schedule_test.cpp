// A line's poll schedule: a silent module goes offline after its misses,
// is asked only at the retry, and the others keep their interval.
#include "tools/monitor/Schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

namespace qz::monitor {
namespace {

using namespace std::chrono_literals;
using Change = PollSchedule::Change;

// Runs the schedule on a clock of its own for `span`, each exchange taking
// `exchange` (a time-out for the silent ones); the turns each module had.
std::map<int, int> Turns(PollSchedule& s, const std::set<int>& silent, std::chrono::milliseconds exchange,
                         std::chrono::milliseconds span, std::vector<std::pair<int, Change>>* changes = nullptr)
{
    std::map<int, int> turns;
    auto now = PollSchedule::Clock::time_point{} + 1h;
    s.Restart(now);
    const auto end = now + span;
    while (now < end) {
        const std::size_t i = s.Next();
        now = std::max(now, s.Turn(i).due);
        const int address = s.Turn(i).address;
        const bool quiet = silent.count(address) > 0;
        now += quiet ? exchange * 10 : exchange;  // a time-out costs ten replies
        ++turns[address];
        if (const Change c = s.Done(i, !quiet, now); c != Change::None && changes)
            changes->emplace_back(address, c);
    }
    return turns;
}

TEST(PollSchedule, ASilentModuleCostsTheOthersOneTimeOutPerRetry)
{
    PollSchedule s({1, 2, 3, 4, 5}, {0ms, 3, 30s});
    std::vector<std::pair<int, Change>> changes;
    const auto turns = Turns(s, {3}, 20ms, 70s, &changes);
    // Three misses, then once at each retry: 3 + 2 in 70 s.
    EXPECT_EQ(turns.at(3), 5);
    // The others share the line: nearly all of its time is theirs.
    const int others = turns.at(1) + turns.at(2) + turns.at(4) + turns.at(5);
    EXPECT_GE(others * 20, 70'000 - 5 * 200 - 100);
    for (const int a : {1, 2, 4, 5})
        EXPECT_LE(std::abs(turns.at(a) - turns.at(1)), 1) << a;
    ASSERT_EQ(changes.size(), 1u);  // offline once, told once
    EXPECT_EQ(changes[0], std::make_pair(3, Change::Offline));
    EXPECT_TRUE(s.Turn(2).offline);
    EXPECT_FALSE(s.Turn(2).answered);
}

TEST(PollSchedule, OneMissIsNotOfflineAndAnAnswerBringsItBack)
{
    PollSchedule s({7}, {1000ms, 3, 30s});
    const auto t0 = PollSchedule::Clock::time_point{} + 1h;
    s.Restart(t0);
    EXPECT_EQ(s.Done(0, true, t0), Change::None);
    EXPECT_EQ(s.Done(0, false, t0 + 1s), Change::None);
    EXPECT_EQ(s.Done(0, false, t0 + 2s), Change::None);
    EXPECT_EQ(s.Done(0, true, t0 + 3s), Change::None);  // the count starts again
    EXPECT_FALSE(s.Turn(0).offline);
    EXPECT_EQ(s.Turn(0).due, t0 + 4s);                  // its period kept
    EXPECT_EQ(s.Done(0, false, t0 + 4s), Change::None);
    EXPECT_EQ(s.Done(0, false, t0 + 5s), Change::None);
    EXPECT_EQ(s.Done(0, false, t0 + 6s), Change::Offline);
    EXPECT_EQ(s.Turn(0).due, t0 + 36s);
    EXPECT_EQ(s.Done(0, false, t0 + 36s), Change::None);  // still offline: not told again
    EXPECT_EQ(s.Turn(0).due, t0 + 66s);
    EXPECT_EQ(s.Done(0, true, t0 + 66s), Change::Back);
    EXPECT_FALSE(s.Turn(0).offline);
    EXPECT_EQ(s.Turn(0).due, t0 + 67s);
    EXPECT_TRUE(s.Turn(0).answered);
}

TEST(PollSchedule, AReopenedLineAsksAnOfflineModuleAtOnceAndSpreadsTheRest)
{
    PollSchedule s({1, 2, 3, 4}, {1000ms, 1, 30s});
    const auto t0 = PollSchedule::Clock::time_point{} + 1h;
    s.Restart(t0);
    EXPECT_EQ(s.Turn(3).due, t0 + 750ms);
    ASSERT_EQ(s.Done(1, false, t0), Change::Offline);
    s.Restart(t0 + 10s);
    EXPECT_EQ(s.Turn(1).due, t0 + 10s);
    EXPECT_TRUE(s.Turn(1).offline);  // what it showed is kept
    EXPECT_EQ(s.Turn(0).due, t0 + 10s);
    EXPECT_EQ(s.Turn(2).due, t0 + 10s + 500ms);
}

// A module re-addressed through the gateway: asked at once at its new address, judged afresh.
TEST(PollSchedule, AMovedModuleIsAskedAtItsNewAddress)
{
    PollSchedule s({3, 7}, {100ms, 3, 30s});
    auto now = PollSchedule::Clock::time_point{} + 1h;
    s.Restart(now);
    for (int i = 0; i < 3; ++i)
        s.Done(0, false, now);  // 3 went offline
    ASSERT_TRUE(s.Turn(0).offline);
    EXPECT_FALSE(s.Move(5, 9, now));
    ASSERT_TRUE(s.Move(3, 9, now + 1ms));
    EXPECT_EQ(s.Turn(0).address, 9);
    EXPECT_FALSE(s.Turn(0).offline);
    EXPECT_EQ(s.Turn(0).missed, 0);
    EXPECT_EQ(s.Turn(0).due, now + 1ms);
    EXPECT_EQ(s.Turn(1).address, 7);
}

}  // namespace
}  // namespace qz::monitor
