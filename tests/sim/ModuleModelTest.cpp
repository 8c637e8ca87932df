/*
 * Feeds raw request bytes to a simulated sensor module and compares its replies byte for byte.
 * Tables cover single requests to a fresh module, sequences whose earlier steps change the later
 * answers, and the encoding of temperatures as 16-bit words. The framing tests hand the bytes over
 * in awkward portions, with garbage, split up, run together or after a pause, and look at which
 * requests come out and how many bytes stay pending. Nearly all of them start from a module at
 * address 1 with 2500 and 6000 as its readings, so the usual query gives the same reply
 * throughout.
 */
#include "tools/sim/ModuleModel.h"

#include "tests/sim/Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qz::sim::Bytes;
using qz::sim::ModuleModel;
using qz::test::FromHex;
using qz::test::Sealed;
using qz::test::ToHex;
using namespace std::chrono_literals;

// Replies of the module for one request; "" means it stays silent.
std::string AnswerTo(ModuleModel& model, const Bytes& request)
{
    // No exchange and an exchange with an empty reply both end up as "", so this helper cannot
    // tell an unrecognised request from one the module saw and left unanswered.
    const auto exchanges = model.Feed(request);
    if (exchanges.empty())
        return "";
    EXPECT_EQ(exchanges.size(), 1U);
    return ToHex(exchanges.front().reply);
}

struct SingleCase {
    const char* name;
    Bytes request;
    const char* reply;
};

class SingleRequest : public ::testing::TestWithParam<SingleCase> {};

// A fresh module at address 1 reading 25.00 degrees and 60.00 %RH.
TEST_P(SingleRequest, ExactReply)
{
    // Readings are in hundredths: 2500 is 0x09C4 and 6000 is 0x1770, the words 09 C4 and 17 70 in
    // the replies.
    ModuleModel model(1, 2500, 6000);
    EXPECT_EQ(AnswerTo(model, GetParam().request), GetParam().reply);
}

// Requests to FA are answered under the module's real address, and a change of address is answered
// from the new one. The calibration values are signed hundredths: FF B0 is -80, or -0.80 degrees,
// and 00 C8 is 200, or 2.00 %RH. BadChecksum differs from QueryBoth in its last byte alone, and
// TooManyRegisters asks for 0x7E, which is 126, one more than the largest read accepted.
INSTANTIATE_TEST_SUITE_P(
    Requests, SingleRequest,
    ::testing::Values(
        SingleCase{"QueryBoth", FromHex("01 03 00 00 00 02 C4 0B"), "01 03 04 09 C4 17 70 B6 46"},
        SingleCase{"QueryFunction4", FromHex("01 04 00 00 00 02 71 CB"), "01 04 04 09 C4 17 70 B7 F1"},
        SingleCase{"QueryTemperatureOnly", FromHex("01 03 00 00 00 01 84 0A"), "01 03 02 09 C4 BF 87"},
        SingleCase{"QueryHumidityOnly", Sealed("01 03 00 01 00 01"), "01 03 02 17 70 B6 50"},
        SingleCase{"QueryNoRegisters", Sealed("01 03 00 00 00 00"), "01 03 00 20 F0"},
        SingleCase{"QueryUnusedRegisters", Sealed("01 03 00 02 00 02"), "01 03 04 00 00 00 00 FA 33"},
        SingleCase{"ReadAddress", FromHex("FA 25 02 00 00 01 99 FE"), "01 25 02 00 00 01 8C 75"},
        SingleCase{"ChangeAddress", FromHex("01 06 0B 00 00 02 0A 2F"), "02 06 0B 00 00 02 0A 1C"},
        SingleCase{"CalibrateTemperature", FromHex("FA 06 0A 00 FF B0 DF DD"), "01 06 0A 00 FF B0 CA 56"},
        SingleCase{"CalibrateHumidity", FromHex("FA 06 0A 02 00 C8 3F CF"), "01 06 0A 02 00 C8 2A 44"},
        SingleCase{"BadChecksum", FromHex("01 03 00 00 00 02 C4 0C"), ""},
        SingleCase{"ForeignAddress", FromHex("02 03 00 00 00 02 C4 38"), ""},
        SingleCase{"QueryAtFixedAddress", Sealed("FA 03 00 00 00 02"), ""},
        SingleCase{"UnknownFunction", Sealed("01 10 00 00 00 02"), ""},
        SingleCase{"UnknownSubFunction", Sealed("01 06 0A 00 00 01"), ""},
        SingleCase{"CalibrationOfNoValue", Sealed("FA 06 0A 01 00 01"), ""},
        SingleCase{"TooManyRegisters", Sealed("01 03 00 00 00 7E"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModuleModel, LargestReadHasAllRegisters)
{
    ModuleModel model(1, 2500, 6000);
    // 0x7D is 125 registers of two bytes, so 250 bytes of data. Address, function, byte count and
    // the two checksum bytes add 5, which makes 255.
    const auto exchanges = model.Feed(Sealed("01 03 00 00 00 7D"));
    ASSERT_EQ(exchanges.size(), 1U);
    const Bytes& reply = exchanges.front().reply;
    ASSERT_EQ(reply.size(), 2U * 125 + 5);
    EXPECT_EQ(reply[2], 250);
    // FA in third place is the byte count 250 here, not an address.
    EXPECT_EQ(ToHex(Bytes(reply.begin(), reply.begin() + 7)), "01 03 FA 09 C4 17 70");
    EXPECT_TRUE(qz::CrcMatches(reply));
}

// A sequence of requests to one module and the reply each must get.
struct Step {
    Bytes request;
    // "" means the module has to stay silent at this step.
    const char* reply;
};

struct SequenceCase {
    const char* name;
    std::vector<Step> steps;
};

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Sequence, EachStepAnswered)
{
    // One model serves all the steps, so an address or offset set by one step is still in force in
    // the next.
    ModuleModel model(1, 2500, 6000);
    int index = 0;
    for (const Step& step : GetParam().steps) {
        // A failure then names the step and its request, which the comparison inside a loop would
        // not show.
        SCOPED_TRACE("step " + std::to_string(index++) + ": " + ToHex(step.request));
        EXPECT_EQ(AnswerTo(model, step.request), step.reply);
    }
}

// With an offset of -80 the temperature goes from 2500 to 2420, which is 0x0974; with +200 the
// humidity goes from 6000 to 6200, which is 0x1838. The last sequence sets -80 and then 0 and
// expects 0x09C4 again: a new offset takes the place of the old one and is not added to it.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Sequence,
    ::testing::Values(
        SequenceCase{"AddressChangeMovesTheModule",
                     {{FromHex("01 06 0B 00 00 02 0A 2F"), "02 06 0B 00 00 02 0A 1C"},
                      {FromHex("02 03 00 00 00 02 C4 38"), "02 03 04 09 C4 17 70 85 46"},
                      {FromHex("01 03 00 00 00 02 C4 0B"), ""},
                      {FromHex("FA 25 02 00 00 01 99 FE"), "02 25 02 00 00 01 8C 46"}}},
        SequenceCase{"CalibrationShiftsReadings",
                     {{FromHex("FA 06 0A 00 FF B0 DF DD"), "01 06 0A 00 FF B0 CA 56"},
                      {FromHex("01 03 00 00 00 02 C4 0B"), "01 03 04 09 74 17 70 B7 A1"},
                      {FromHex("FA 06 0A 02 00 C8 3F CF"), "01 06 0A 02 00 C8 2A 44"},
                      {FromHex("01 03 00 00 00 02 C4 0B"), "01 03 04 09 74 18 38 B2 67"}}},
        SequenceCase{"CalibrationReplacesTheOffset",
                     {{FromHex("FA 06 0A 00 FF B0 DF DD"), "01 06 0A 00 FF B0 CA 56"},
                      {Sealed("FA 06 0A 00 00 00"), "01 06 0A 00 00 00 8A 12"},
                      {FromHex("01 03 00 00 00 02 C4 0B"), "01 03 04 09 C4 17 70 B6 46"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Reading {
    int base;
    int offset;
    // The expected register: base plus offset as a 16-bit two's complement value.
    std::uint16_t word;
};

class TemperatureWord : public ::testing::TestWithParam<Reading> {};

TEST_P(TemperatureWord, TwosComplementHundredths)
{
    ModuleModel model(1, GetParam().base, 6000);
    // Converting to an unsigned 16-bit type wraps modulo 65536, so -80 becomes 0xFFB0 and is sent
    // as FF B0, high byte first.
    const std::uint16_t offset = static_cast<std::uint16_t>(GetParam().offset);
    model.Feed(Sealed("FA 06 0A 00 " + ToHex(Bytes{static_cast<std::uint8_t>(offset >> 8),
                                                      static_cast<std::uint8_t>(offset & 0xFF)})));
    EXPECT_EQ(model.TemperatureRegister(), GetParam().word);
    const auto exchanges = model.Feed(FromHex("01 03 00 00 00 01 84 0A"));
    ASSERT_EQ(exchanges.size(), 1U);
    ASSERT_EQ(exchanges.front().reply.size(), 7U);
    // Bytes 0 to 2 are address, function and byte count, so the word starts at index 3 with its
    // high byte.
    EXPECT_EQ(exchanges.front().reply[3], GetParam().word >> 8);
    EXPECT_EQ(exchanges.front().reply[4], GetParam().word & 0xFF);
}

// Base -1250 gives 65536 - 1250 = 64286, which is 0xFB1E. Base 50 with offset -80 crosses zero to
// -30, or 0xFFE2. Base -32768 is the lowest value the word can hold.
INSTANTIATE_TEST_SUITE_P(Readings, TemperatureWord,
                         ::testing::Values(Reading{2500, 0, 0x09C4}, Reading{-1250, 0, 0xFB1E},
                                           Reading{-1, 0, 0xFFFF}, Reading{0, 0, 0x0000},
                                           Reading{-32768, 0, 0x8000}, Reading{50, -80, 0xFFE2},
                                           Reading{2500, -80, 0x0974}));

TEST(ModuleModelFraming, ResynchronisesAfterGarbage)
{
    // The good query sits at offset 3, 3 and 6 in these streams. In the second, the first eight
    // bytes begin like a query but fail the checksum, so the search must move on by less than a
    // whole frame or it would lose the real one.
    const std::vector<Bytes> streams = {
        FromHex("FF 00 12 01 03 00 00 00 02 C4 0B"),
        FromHex("01 03 00 01 03 00 00 00 02 C4 0B"),  // a broken frame's head first
        FromHex("C4 0B C4 0B C4 0B 01 03 00 00 00 02 C4 0B 00"),
    };
    for (const Bytes& stream : streams) {
        SCOPED_TRACE(ToHex(stream));
        ModuleModel model(1, 2500, 6000);
        const auto exchanges = model.Feed(stream);
        ASSERT_EQ(exchanges.size(), 1U);
        EXPECT_EQ(ToHex(exchanges.front().reply), "01 03 04 09 C4 17 70 B6 46");
        // A request is 8 bytes long, so fewer pending means that no full frame's worth is held
        // back. The last stream ends in a stray 00 that may stay.
        EXPECT_LT(model.PendingBytes(), 8U);
    }
}

TEST(ModuleModelFraming, BackToBackAndByteByByte)
{
    ModuleModel model(1, 2500, 6000);
    const Bytes two = FromHex("01 03 00 00 00 02 C4 0B FA 25 02 00 00 01 99 FE");
    const auto both = model.Feed(two);
    ASSERT_EQ(both.size(), 2U);
    EXPECT_EQ(ToHex(both[0].reply), "01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(ToHex(both[1].reply), "01 25 02 00 00 01 8C 75");

    std::vector<qz::sim::Exchange> got;
    for (std::uint8_t byte : FromHex("01 03 00 00 00 02 C4 0B")) {
        // Looks at the result of the byte before, so the reply must come with the eighth byte and
        // no sooner.
        EXPECT_TRUE(got.empty());
        got = model.Feed(Bytes{byte});
    }
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(ToHex(got.front().reply), "01 03 04 09 C4 17 70 B6 46");
}

TEST(ModuleModelFraming, GapDropsPartialRequest)
{
    const Bytes query = FromHex("01 03 00 00 00 02 C4 0B");
    const Bytes head(query.begin(), query.begin() + 4);
    const Bytes tail(query.begin() + 4, query.end());
    const ModuleModel::Clock::time_point t0{std::chrono::seconds(100)};

    ModuleModel model(1, 2500, 6000);
    EXPECT_TRUE(model.Feed(head, t0).empty());
    // The 20 ms pause is short enough, so the two halves form one request.
    EXPECT_EQ(model.Feed(tail, t0 + 20ms).size(), 1U) << "a short pause keeps the frame";

    EXPECT_TRUE(model.Feed(head, t0 + 1s).empty());
    EXPECT_TRUE(model.Feed(tail, t0 + 1s + 60ms).empty()) << "the head was dropped";
    // After 60 ms the head is given up and the four tail bytes are kept as the possible start of a
    // new request.
    EXPECT_EQ(model.PendingBytes(), 4U);
    // This read comes 940 ms after the tail, so the tail goes as well and the query begins with an
    // empty buffer.
    const auto after = model.Feed(query, t0 + 2s);
    ASSERT_EQ(after.size(), 1U) << "the stale tail is dropped too";
    EXPECT_EQ(ToHex(after.front().reply), "01 03 04 09 C4 17 70 B6 46");
}

TEST(ModuleModelFraming, ValidFramesAreReportedEvenWhenSilent)
{
    ModuleModel model(1, 2500, 6000);
    // Two frames in one read: a sound one for address 2, then a query to address 1 with its last
    // byte changed from 0B to 0C.
    const auto exchanges = model.Feed(FromHex("02 03 00 00 00 02 C4 38 01 03 00 00 00 02 C4 0C"));
    ASSERT_EQ(exchanges.size(), 1U) << "the foreign frame is seen, the garbled one is not";
    EXPECT_EQ(ToHex(exchanges.front().request), "02 03 00 00 00 02 C4 38");
    EXPECT_TRUE(exchanges.front().reply.empty());
}

}  // namespace
