// The queue in front of a line: clients and polls in turn, in numbers.
#include "tools/monitor/BusQueue.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::monitor {
namespace {

using Clock = BusQueue::Clock;

// Three clients with three requests each, the polls always due: whose turn, in order.
TEST(BusQueue, ServesClientsAndPollsInTurn)
{
    BusQueue queue;
    queue.SetOpen(true);
    std::vector<BusReply::Kind> settled;
    for (int round = 0; round < 3; ++round) {
        for (const int client : {2, 1, 3})
            queue.Submit({client, {static_cast<std::uint8_t>(client), static_cast<std::uint8_t>(round)}, {},
                          [&](BusReply r) { settled.push_back(r.kind); }});
    }
    std::string order;
    std::vector<int> lastRound(4, -1);
    for (int turn = 0; turn < 12; ++turn) {
        BusRequest r;
        const auto t = queue.Next(Clock::now(), Clock::now(), r);
        if (t == BusQueue::Turn::Poll) {
            order += 'P';
            continue;
        }
        ASSERT_EQ(t, BusQueue::Turn::Request);
        order += std::to_string(r.client);
        // Each client's own requests in the order it sent them.
        EXPECT_EQ(r.frame[1], lastRound[r.client] + 1);
        lastRound[r.client] = r.frame[1];
    }
    EXPECT_EQ(order, "123P123P123P");
    EXPECT_EQ(queue.Queued(), 0u);
    EXPECT_TRUE(settled.empty());  // answered by the line, not the queue
}

TEST(BusQueue, APollNotDueLetsTheClientsOnAndIdleEndsTheWait)
{
    BusQueue queue;
    queue.SetOpen(true);
    const auto later = Clock::now() + std::chrono::hours(1);
    queue.Submit({1, {1}, {}, [](BusReply) {}});
    BusRequest r;
    EXPECT_EQ(queue.Next(later, Clock::now(), r), BusQueue::Turn::Request);
    EXPECT_EQ(queue.Next(later, Clock::now() + std::chrono::milliseconds(20), r), BusQueue::Turn::Idle);
    EXPECT_EQ(queue.Next(Clock::now(), Clock::now(), r), BusQueue::Turn::Poll);
}

TEST(BusQueue, AClosedLineAnswersAtOnceAndAStopEndsTheTurns)
{
    BusQueue queue;
    std::vector<BusReply::Kind> settled;
    const auto note = [&](BusReply r) { settled.push_back(r.kind); };
    queue.Submit({1, {1}, {}, note});  // never opened
    queue.SetOpen(true);
    queue.Submit({1, {1}, {}, note});
    queue.Submit({2, {2}, {}, note});
    queue.Forget(2);
    EXPECT_EQ(queue.Queued(), 1u);
    queue.SetOpen(false);  // the line lost: what waits is answered
    EXPECT_EQ(settled, std::vector<BusReply::Kind>(2, BusReply::Kind::LineClosed));
    queue.Stop();
    BusRequest r;
    EXPECT_EQ(queue.Next(Clock::now(), Clock::now(), r), BusQueue::Turn::Stop);
}

}  // namespace
}  // namespace qz::monitor
