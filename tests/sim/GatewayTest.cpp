// The simulator's third-party gateway as a value: requests in the order
// they came, one on the bus at a time, the functions it passes, and its own
// exception replies.
#include "tools/sim/Gateway.h"

#include <gtest/gtest.h>

namespace {

using qz::sim::GatewayQueue;
using namespace std::chrono_literals;

TEST(Gateway, PutsOneRequestOnTheBusAtATimeInTheOrderTheyCame)
{
    GatewayQueue gateway({300ms, {}});
    const auto t0 = GatewayQueue::Clock::now();
    gateway.Push({{1}, 1, 10});
    gateway.Push({{2}, 2, 20});
    EXPECT_EQ(gateway.NextDue(), GatewayQueue::Clock::time_point{});
    const auto first = gateway.Take(t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->peer, 1);
    gateway.BusyUntil(t0 + 300ms);
    EXPECT_FALSE(gateway.Take(t0 + 299ms));  // the first still holds the bus
    EXPECT_EQ(gateway.NextDue(), t0 + 300ms);
    const auto second = gateway.Take(t0 + 300ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->transaction, 20);
    EXPECT_FALSE(gateway.Take(t0 + 1s));
    EXPECT_EQ(gateway.NextDue(), GatewayQueue::Clock::time_point::max());
}

TEST(Gateway, PassesTheFunctionsItNames)
{
    const GatewayQueue all({100ms, {}});
    EXPECT_TRUE(all.Passes(0x25));
    const GatewayQueue some({100ms, {3, 6}});
    EXPECT_TRUE(some.Passes(3));
    EXPECT_TRUE(some.Passes(6));
    EXPECT_FALSE(some.Passes(0x25));
    EXPECT_FALSE(some.Passes(4));
}

TEST(Gateway, ItsExceptionCarriesTheAddressTheFunctionAndAChecksum)
{
    const qz::sim::Bytes reply = qz::sim::GatewayException(7, 3, 0x0B);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[0], 7);
    EXPECT_EQ(reply[1], 0x83);
    EXPECT_EQ(reply[2], 0x0B);
    EXPECT_TRUE(qz::CrcMatches(reply));
}

}  // namespace
