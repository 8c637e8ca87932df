// The reply's way out, without a line: which bytes go in which piece, and
// when after the request was heard.
#include "tools/sim/ReplyShaping.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qz::sim::Framing;
using qz::sim::MbapGatherer;
using qz::sim::Piece;
using qz::sim::ShapeOptions;
using qz::test::FromHex;
using qz::test::ToHex;
using namespace std::chrono_literals;
using ns = std::chrono::nanoseconds;

// Unit 1, function 3, four data bytes, then the registers 09C4 (2500) and 1770 (6000) and the two
// checksum bytes.
const std::string kReply = "01 03 04 09 C4 17 70 B6 46";
// One character at 9600 baud, 8N1, and the 3.5-character silence after an
// 8-byte request's wire time.
constexpr ns kChar{1041666};
// 8333328 ns for the request plus 3645831 ns of silence, 11979159 ns in all. Multiplying by 7
// before halving keeps the half character in integer arithmetic.
constexpr ns kTurnaround = 8 * kChar + kChar * 7 / 2;

// What one Piece should look like, with its bytes as hex text so that a mismatch prints readably.
// The exact flag defaults to false, so only the paced cases have to mention it.
struct Expected {
    ns at;
    std::string bytes;
    bool exact = false;
};

// Filled in by position in the table below, so the order of the fields matters: a new one in the
// middle would shift every case.
struct ShapeCase {
    const char* name;
    ShapeOptions options;
    std::string reply = kReply;
    std::string junk = "";
    // Set for the Mbap cases, where it comes back as the first two bytes of the header; the RTU
    // cases leave it empty.
    std::optional<std::uint16_t> transaction = std::nullopt;
    // How far the adapter's latency timer has run at time zero. With 10 ms gone of a 16 ms period,
    // the next tick falls at 6 ms.
    ns adapterClock{};
    std::vector<Expected> pieces;
};

// Lets a table entry change a few options inside an expression and keep the defaults for the rest.
// It takes a plain function pointer, so the lambdas passed in can't capture anything.
ShapeOptions With(void (*set)(ShapeOptions&))
{
    ShapeOptions o;
    set(o);
    return o;
}

// A byte is due when its last bit has landed, hence i + 1: after kTurnaround the first byte comes
// at 13020825 ns and the ninth at 21354153 ns. Each byte is a piece of its own, marked exact.
std::vector<Expected> Paced(const std::string& reply, ns start)
{
    std::vector<Expected> pieces;
    const auto bytes = FromHex(reply);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        pieces.push_back({start + kChar * static_cast<long long>(i + 1), ToHex({&bytes[i], 1}), true});
    return pieces;
}

// Puts the whole list of pieces in the failure message, since one wrong time or cut is easier to
// understand beside its neighbours.
std::string Describe(const std::vector<Piece>& pieces)
{
    std::string text;
    for (const Piece& p : pieces)
        text += std::to_string(p.at.count()) + "ns " + (p.exact ? "exact " : "") + "[" + ToHex(p.bytes) + "] ";
    return text;
}

class Shape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, PiecesAndTimes)
{
    const ShapeCase& c = GetParam();
    const auto pieces =
        qz::sim::ShapeReply({FromHex(c.reply), FromHex(c.junk), c.transaction, c.adapterClock}, c.options);
    // Has to be an ASSERT: the loop indexes both lists by the same i, and going on with different
    // sizes would read past the shorter one.
    ASSERT_EQ(pieces.size(), c.pieces.size()) << Describe(pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_EQ(pieces[i].at, c.pieces[i].at) << Describe(pieces);
        EXPECT_EQ(ToHex(pieces[i].bytes), c.pieces[i].bytes);
        EXPECT_EQ(pieces[i].exact, c.pieces[i].exact);
    }
}

// Split pieces and segments follow each other 3 ms apart. Junk counts towards the split: two junk
// bytes and nine of reply, cut in fives, give 5, 5 and 1. The bad checksum inverts the last byte,
// 46 to B9. An Mbap reply loses its two checksum bytes and gains a header whose length counts from
// the unit on, so 7 for this reply. It leaves when its last RTU byte would have arrived: 6 ms when
// split in fours, 21354153 ns when paced.
INSTANTIATE_TEST_SUITE_P(
    Replies, Shape,
    ::testing::Values(
        ShapeCase{"Whole", {}, kReply, "", {}, {}, {{0ns, kReply}}},
        ShapeCase{"Delayed", With([](ShapeOptions& o) { o.delay = 5ms; }), kReply, "", {}, {}, {{5ms, kReply}}},
        ShapeCase{"SplitInFours", With([](ShapeOptions& o) { o.split = 4; }), kReply, "", {}, {},
                  {{0ms, "01 03 04 09"}, {3ms, "C4 17 70 B6"}, {6ms, "46"}}},
        ShapeCase{"BadChecksum", With([](ShapeOptions& o) { o.badCrc = true; }), kReply, "", {}, {},
                  {{0ns, "01 03 04 09 C4 17 70 B6 B9"}}},
        ShapeCase{"JunkFirst", With([](ShapeOptions& o) { o.split = 5; }), kReply, "AA BB", {}, {},
                  {{0ms, "AA BB 01 03 04"}, {3ms, "09 C4 17 70 B6"}, {6ms, "46"}}},
        ShapeCase{"Paced9600", With([](ShapeOptions& o) { o.pace = true; }), kReply, "", {}, {},
                  Paced(kReply, kTurnaround)},
        ShapeCase{"PacedIgnoresSplitAndWaitsItsDelay",
                  With([](ShapeOptions& o) { o.pace = true, o.split = 2, o.delay = 20ms; }), kReply, "", {}, {},
                  Paced(kReply, kTurnaround + 20ms)},
        // All nine bytes have landed (9.4 ms) by the first tick at 16 ms.
        ShapeCase{"AdapterOneTick", With([](ShapeOptions& o) { o.adapterLatency = 16ms; }), kReply, "", {}, {},
                  {{16ms, kReply}}},
        // 10 ms into the timer: the tick 6 ms on takes the five bytes landed by then.
        ShapeCase{"AdapterTwoTicks", With([](ShapeOptions& o) { o.adapterLatency = 16ms; }), kReply, "", {}, 10ms,
                  {{6ms, "01 03 04 09 C4"}, {22ms, "17 70 B6 46"}}},
        ShapeCase{"Late", With([](ShapeOptions& o) { o.late = 200ms, o.delay = 5ms; }), kReply, "", {}, {},
                  {{205ms, kReply}}},
        ShapeCase{"SegmentsOfFour", With([](ShapeOptions& o) { o.segments = 4; }), kReply, "", {}, {},
                  {{0ms, "01 03 04 09"}, {3ms, "C4 17 70 B6"}, {6ms, "46"}}},
        // Segments of split pieces never overtake the piece after them.
        ShapeCase{"SegmentsOfSplitPieces", With([](ShapeOptions& o) { o.split = 4, o.segments = 3; }), kReply, "",
                  {}, {}, {{0ms, "01 03 04"}, {3ms, "09"}, {3ms, "C4 17 70"}, {6ms, "B6"}, {6ms, "46"}}},
        ShapeCase{"Silence", {}, "", "", {}, {}, {}},
        ShapeCase{"Mbap", With([](ShapeOptions& o) { o.framing = Framing::Mbap; }), kReply, "", 0x1234, {},
                  {{0ns, "12 34 00 00 00 07 01 03 04 09 C4 17 70"}}},
        ShapeCase{"MbapReadAddressAnsweredByItsUnit", With([](ShapeOptions& o) { o.framing = Framing::Mbap; }),
                  "0A 25 02 00 00 01 8D 0E", "", 7, {}, {{0ns, "00 07 00 00 00 06 0A 25 02 00 00 01"}}},
        // The gateway takes the paced reply whole off its line, then sends it.
        ShapeCase{"MbapPacedInOnePiece", With([](ShapeOptions& o) { o.framing = Framing::Mbap, o.pace = true; }),
                  kReply, "", 1, {}, {{kTurnaround + 9 * kChar, "00 01 00 00 00 07 01 03 04 09 C4 17 70", true}}},
        ShapeCase{"MbapSplitGathered", With([](ShapeOptions& o) { o.framing = Framing::Mbap, o.split = 4; }), kReply,
                  "", 1, {}, {{6ms, "00 01 00 00 00 07 01 03 04 09 C4 17 70"}}},
        ShapeCase{"MbapJunkBeforeTheHeader", With([](ShapeOptions& o) { o.framing = Framing::Mbap; }), kReply,
                  "EE", 1, {}, {{0ns, "EE 00 01 00 00 00 07 01 03 04 09 C4 17 70"}}},
        ShapeCase{"MbapSegmentsLate",
                  With([](ShapeOptions& o) { o.framing = Framing::Mbap, o.segments = 5, o.late = 100ms; }), kReply,
                  "", 0xFFFF, {},
                  {{100ms, "FF FF 00 00 00"}, {103ms, "07 01 03 04 09"}, {106ms, "C4 17 70"}}},
        // Two modules answering over each other: no checksum lines up.
        ShapeCase{"MbapNothingForAGarbledReply", With([](ShapeOptions& o) { o.framing = Framing::Mbap; }),
                  "07 07 03 03 04 04 09 09 C4 C4 17 17 70 70 D0 D0 46 46", "", 1, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShapeEcho, AtOnceAtTheAdaptersTickAndInSegments)
{
    const auto heard = FromHex("01 03 00 00 00 02 C4 0B");
    const auto atOnce = qz::sim::ShapeEcho(heard, 0ns, {});
    EXPECT_EQ(atOnce, (std::vector<Piece>{{0ns, heard}}));

    // The echo is handed over whole at the tick, whereas the reply in AdapterTwoTicks, with the
    // same timer and clock, is cut after the five bytes landed by then.
    const auto ticked = qz::sim::ShapeEcho(heard, 10ms, With([](ShapeOptions& o) { o.adapterLatency = 16ms; }));
    EXPECT_EQ(ticked, (std::vector<Piece>{{6ms, heard}}));

    const auto segments = qz::sim::ShapeEcho(heard, 0ns, With([](ShapeOptions& o) { o.segments = 5; }));
    // Eight bytes in segments of five leave three for the second, 3 ms later.
    EXPECT_EQ(segments, (std::vector<Piece>{{0ms, FromHex("01 03 00 00 00")}, {3ms, FromHex("02 C4 0B")}}));
    // Nothing heard gives no pieces at all, not one piece without bytes.
    EXPECT_TRUE(qz::sim::ShapeEcho({}, 0ns, {}).empty());
}

// Ten bits are a start bit, eight data bits and a stop bit. The result is cut to whole
// nanoseconds, not rounded: 10 / 115200 s is 86805.6 ns and 86805 is expected.
TEST(ShapeCharTime, TenBitsAtTheRate)
{
    EXPECT_EQ(qz::sim::CharTime(9600), kChar);
    EXPECT_EQ(qz::sim::CharTime(1200), ns(8333333));
    EXPECT_EQ(qz::sim::CharTime(115200), ns(86805));
}

struct MbapCase {
    const char* name;
    // Each string is one call to Feed, so a case decides where the stream is cut, regardless of
    // where requests begin and end.
    std::vector<std::string> feeds;
    std::vector<std::string> requests;  // transaction id, then the RTU frame
    // The state after the last feed, not after the one that caused it.
    bool broken;
};

class MbapRequests : public ::testing::TestWithParam<MbapCase> {};

TEST_P(MbapRequests, Gathered)
{
    // One gatherer takes all the feeds of a case, because it has to carry an unfinished header or
    // body over from one call to the next.
    MbapGatherer gatherer;
    std::vector<std::string> got;
    for (const auto& feed : GetParam().feeds)
        for (const auto& request : gatherer.Feed(FromHex(feed)))
            got.push_back(std::to_string(request.transaction) + ": " + ToHex(request.frame));
    EXPECT_EQ(got, GetParam().requests);
    EXPECT_EQ(gatherer.Broken(), GetParam().broken);
}

// Each expected frame has its header removed and a checksum added; 12 34 reads as transaction
// 4660. The trailing 00 03 in TwoInOneRead is the start of a third header and simply waits. A
// broken stream stays broken: in NotProtocolZero the second feed is well formed and still yields
// nothing. A length of 1 covers the unit alone, and a length of 256 is refused from the header,
// before any body arrives.
INSTANTIATE_TEST_SUITE_P(
    Streams, MbapRequests,
    ::testing::Values(
        MbapCase{"One", {"12 34 00 00 00 06 01 03 00 00 00 02"}, {"4660: 01 03 00 00 00 02 C4 0B"}, false},
        MbapCase{"FixedAddressAsItIs", {"00 05 00 00 00 06 FA 25 02 00 00 01"}, {"5: FA 25 02 00 00 01 99 FE"}, false},
        MbapCase{"SplitInTheHeaderAndTheBody", {"00 01 00", "00 00 06 01 03", "00 00 00 02"},
                 {"1: 01 03 00 00 00 02 C4 0B"}, false},
        MbapCase{"TwoInOneRead", {"00 01 00 00 00 06 01 03 00 00 00 02 00 02 00 00 00 06 FA 25 02 00 00 01 00 03"},
                 {"1: 01 03 00 00 00 02 C4 0B", "2: FA 25 02 00 00 01 99 FE"}, false},
        MbapCase{"NotProtocolZero", {"00 01 00 01 00 06 01 03 00 00 00 02", "00 02 00 00 00 06 01 03 00 00 00 02"},
                 {}, true},
        MbapCase{"LengthWithoutAFunction", {"00 01 00 00 00 01 01"}, {}, true},
        MbapCase{"LengthBeyondAnyFrame", {"00 01 00 00 01 00"}, {}, true},
        // An RTU client's read-address: protocol 0x0200.
        MbapCase{"AnRtuFrame", {"FA 25 02 00 00 01 99 FE"}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
