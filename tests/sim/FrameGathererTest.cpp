// The edges of the gatherer's silence; resync, back-to-back requests and a
// long pause are covered through ModuleModel's own framing tests.
#include "tools/sim/FrameGatherer.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qz::sim::FrameGatherer;
using qz::test::FromHex;
using qz::test::ToHex;
using namespace std::chrono_literals;

// Bytes read at a time after the first read.
struct Read {
    std::chrono::milliseconds after;
    const char* bytes;
};

struct SilenceCase {
    const char* name;
    std::vector<Read> reads;
    std::vector<std::string> requests;  // all that the reads complete, in order
    std::size_t pending;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, KeepsOrDropsThePartialRequest)
{
    const FrameGatherer::Clock::time_point t0{100s};
    FrameGatherer gatherer;
    std::vector<std::string> requests;
    for (const Read& read : GetParam().reads) {
        for (const qz::CmdFrame& request : gatherer.Feed(FromHex(read.bytes), t0 + read.after))
            requests.push_back(ToHex(request));
    }
    EXPECT_EQ(requests, GetParam().requests);
    EXPECT_EQ(gatherer.PendingBytes(), GetParam().pending);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Silence,
    ::testing::Values(
        SilenceCase{"PauseOfExactlyTheGapKeepsIt",
                    {{0ms, "01 03 00 00"}, {FrameGatherer::kFrameGap, "00 02 C4 0B"}},
                    {"01 03 00 00 00 02 C4 0B"},
                    0},
        SilenceCase{"PauseJustOverTheGapDropsIt",
                    {{0ms, "01 03 00 00"}, {FrameGatherer::kFrameGap + 1ms, "00 02 C4 0B"}},
                    {},
                    4},
        SilenceCase{"AnEmptyReadIsNoByte",
                    {{0ms, "01 03 00 00"}, {30ms, ""}, {60ms, "00 02 C4 0B"}},
                    {},
                    4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
