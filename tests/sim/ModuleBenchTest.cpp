#include "tools/sim/ModuleBench.h"

#include "tests/sim/Hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qz::sim::BenchPlan;
using qz::sim::ModuleBench;
using qz::test::Sealed;
using qz::test::ToHex;
using namespace std::chrono_literals;

const auto kReadAddress = Sealed("FA 25 02 00 00 01");

struct Heard {
    int module = -1;
    std::string reply;
};

Heard Send(ModuleBench& bench, const std::vector<std::uint8_t>& request, ModuleBench::Clock::time_point at)
{
    const auto heard = bench.Feed(request, at);
    EXPECT_EQ(heard.size(), 1U);
    return heard.empty() ? Heard{} : Heard{heard[0].module, ToHex(heard[0].exchange.reply)};
}

TEST(ModuleBench, ModulesComeOneAfterAnotherAndLeaveWhenCheckedForAfterWork)
{
    BenchPlan plan;
    plan.modules = 2;
    plan.gap = 500ms;
    ModuleBench bench(plan);
    const ModuleBench::Clock::time_point t0{1s};

    // Read-address alone never takes a module off: the station's wait for one.
    EXPECT_EQ(Send(bench, kReadAddress, t0).module, 1);
    EXPECT_EQ(Send(bench, kReadAddress, t0 + 1ms).reply, "01 25 02 00 00 01 8C 75");
    EXPECT_EQ(Send(bench, Sealed("01 06 0B 00 00 05"), t0 + 2ms).reply, "05 06 0B 00 00 05 4A 69");
    EXPECT_EQ(Send(bench, Sealed("05 03 00 00 00 02"), t0 + 3ms).module, 1);
    // Checked for after its work: gone, and the line is empty for the gap.
    const Heard off = Send(bench, kReadAddress, t0 + 10ms);
    EXPECT_EQ(off.module, 0);
    EXPECT_EQ(off.reply, "");
    EXPECT_EQ(Send(bench, kReadAddress, t0 + 509ms).module, 0);
    // The next one, fresh at address 1.
    const Heard next = Send(bench, kReadAddress, t0 + 510ms);
    EXPECT_EQ(next.module, 2);
    EXPECT_EQ(next.reply, "01 25 02 00 00 01 8C 75");
    EXPECT_EQ(Send(bench, Sealed("01 03 00 00 00 02"), t0 + 511ms).reply, "01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(Send(bench, kReadAddress, t0 + 512ms).module, 0);
    // After the last one, nobody comes.
    EXPECT_EQ(Send(bench, kReadAddress, t0 + 10s).module, 0);
}

TEST(ModuleBench, AStubbornModuleKeepsItsAddressAndAnOffOneReadsWarm)
{
    BenchPlan plan;
    plan.modules = 2;
    plan.gap = 0ms;
    plan.stubborn = {1};
    plan.off = {2};
    ModuleBench bench(plan);
    const ModuleBench::Clock::time_point t0{1s};

    // It answers the change as if it took it, and is not found at the new address.
    EXPECT_EQ(Send(bench, Sealed("01 06 0B 00 00 05"), t0).reply, "05 06 0B 00 00 05 4A 69");
    EXPECT_EQ(Send(bench, Sealed("05 03 00 00 00 02"), t0 + 1ms).reply, "");
    EXPECT_EQ(Send(bench, Sealed("01 03 00 00 00 02"), t0 + 2ms).reply, "01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(Send(bench, kReadAddress, t0 + 3ms).module, 0);
    // 45.00 degrees instead of 25.00: 11 94.
    const Heard warm = Send(bench, Sealed("01 03 00 00 00 02"), t0 + 4ms);
    EXPECT_EQ(warm.module, 2);
    EXPECT_EQ(warm.reply, "01 03 04 11 94 17 70 B0 F7");
}

}  // namespace
