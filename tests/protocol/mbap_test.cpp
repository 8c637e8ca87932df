// Modbus TCP framing as every program uses it: RTU frames under the MBAP
// header and back, the header checked, any cut of the stream gathered alike.
#include "protocol/mbap.h"

#include "protocol/frames.h"
#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qz::test::FromHex;
using qz::test::ToHex;

// One frame in both forms. The mbap text is the transaction as two bytes, high byte first, two
// zero protocol bytes, a two-byte length, then the RTU frame without its two checksum bytes. The
// length counts from the unit identifier on, so 01 03 00 00 00 02 has length 00 06.
struct FrameCase {
    const char* rtu;
    std::uint16_t transaction;
    const char* mbap;
};

// The rows cover a request, a command to address FA, a reply with data and an exception, with
// transactions that fill one byte (7 becomes 00 07) and both (FF FF).
const FrameCase kFrames[] = {
    {"01 03 00 00 00 02 C4 0B", 0x1234, "12 34 00 00 00 06 01 03 00 00 00 02"},
    {"FA 25 02 00 00 01 99 FE", 7, "00 07 00 00 00 06 FA 25 02 00 00 01"},
    {"01 03 04 09 C4 17 70 B6 46", 5, "00 05 00 00 00 07 01 03 04 09 C4 17 70"},
    {"05 83 02 81 30", 0xFFFF, "FF FF 00 00 00 03 05 83 02"},
};

TEST(Mbap, AnRtuFrameGoesUnderTheHeaderAndComesBackAsItWas)
{
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.rtu);
        const auto rtu = FromHex(c.rtu);
        // Proves the row itself first: a row with a wrong checksum would be refused by MbapRequest
        // and look like a framing failure.
        ASSERT_TRUE(qz::CrcMatches(rtu));
        EXPECT_EQ(ToHex(qz::MbapFrame(c.transaction, rtu)), c.mbap);
        // Same result as MbapFrame, but the arguments come the other way round and the answer is
        // an optional, because this call may refuse.
        const auto request = qz::MbapRequest(rtu, c.transaction);
        ASSERT_TRUE(request);
        EXPECT_EQ(ToHex(*request), c.mbap);
        // Gathered again: the unit identifier as the address, the checksum computed.
        qz::MbapGatherer gatherer;
        // Comparing with the original rtu bytes shows that the checksum, which the TCP form does
        // not carry, is computed back exactly.
        EXPECT_EQ(gatherer.Feed(FromHex(c.mbap)),
                  (std::vector<qz::MbapGatherer::Frame>{{c.transaction, rtu}}));
        EXPECT_TRUE(gatherer.Partial().empty());
    }
}

// Appended after what is there already, its checksum its own.
TEST(Mbap, TheRtuFormIsAppended)
{
    // The two bytes already there must stay out of the sum: B6 46 is the checksum of the first
    // frame alone, and 81 30 that of the second alone.
    std::vector<std::uint8_t> rtu = FromHex("AA BB");
    qz::AppendRtuForm(FromHex("01 03 04 09 C4 17 70"), rtu);
    qz::AppendRtuForm(FromHex("05 83 02"), rtu);
    EXPECT_EQ(ToHex(rtu), "AA BB 01 03 04 09 C4 17 70 B6 46 05 83 02 81 30");
}

TEST(Mbap, NoRequestForAFrameAModuleWouldNotAnswer)
{
    // One address byte plus the longest PDU is just allowed; the next buffer is one byte longer
    // and must be refused. Both carry a right checksum, so length alone decides between them.
    std::vector<std::uint8_t> longest(1 + qz::kMbapLongestPdu, 0x10);
    qz::AppendCrc(longest);
    EXPECT_TRUE(qz::MbapRequest(longest, 1));
    std::vector<std::uint8_t> tooLong(2 + qz::kMbapLongestPdu, 0x10);
    qz::AppendCrc(tooLong);
    // Refused in turn: a last checksum byte of 0C for 0B, three bytes with no room for a function
    // code, nothing, and the frame one byte too long.
    for (const auto& bad : {FromHex("01 03 00 00 00 02 C4 0C"), FromHex("01 C0 C0"), FromHex(""), tooLong}) {
        SCOPED_TRACE(ToHex(bad));
        EXPECT_FALSE(qz::MbapRequest(bad, 1));
    }
}

// Each feed is one arrival from the stream. The results are those after the last feed, with the
// frames and the refused bytes of every feed joined.
struct StreamCase {
    const char* name;
    std::vector<const char*> feeds;
    std::vector<std::string> frames;  // transaction id: the RTU frame
    bool broken;
    const char* notMbap;
    const char* partial;
};

// In TwoInOneAndAHalf, 27 bytes hold two frames of 12, and the last three stay as the partial.
// LengthTooLong is refused on its six header bytes, without waiting for a body. Once a stream is
// broken, later bytes such as AA are handed out as not MBAP too.
const StreamCase kStreams[] = {
    {"Whole", {"00 05 00 00 00 07 01 03 04 09 C4 17 70"}, {"5: 01 03 04 09 C4 17 70 B6 46"}, false, "", ""},
    {"ByteByByte",
     {"00", "05", "00", "00", "00", "07", "01", "03", "04", "09", "C4", "17", "70"},
     {"5: 01 03 04 09 C4 17 70 B6 46"}, false, "", ""},
    {"TwoInOneAndAHalf",
     {"00 01 00 00 00 06 01 03 00 00 00 02 00 02 00 00 00 06 FA 25 02 00 00 01 00 03 00"},
     {"1: 01 03 00 00 00 02 C4 0B", "2: FA 25 02 00 00 01 99 FE"}, false, "", "00 03 00"},
    {"HeaderSplitBeforeTheUnit", {"00 09 00 00 00 03", "05 83 02"}, {"9: 05 83 02 81 30"}, false, "", ""},
    {"ProtocolNotZero", {"00 01 00 01 00 06 01 03", "AA"}, {}, true, "00 01 00 01 00 06 01 03 AA", ""},
    {"AnRtuReplyIsNoMbap", {"01 03 04 09 C4 17 70 B6 46"}, {}, true, "01 03 04 09 C4 17 70 B6 46", ""},
    {"LengthTooShort", {"00 01 00 00 00 01 01"}, {}, true, "00 01 00 00 00 01 01", ""},
    {"LengthTooLong", {"00 01 00 00 00 FF"}, {}, true, "00 01 00 00 00 FF", ""},
    {"BrokenAfterAGoodOne",
     {"00 04 00 00 00 03 05 83 02 FF FF FF FF FF FF"}, {"4: 05 83 02 81 30"}, true, "FF FF FF FF FF FF", ""},
};

TEST(Mbap, AStreamIsGatheredByItsLengthField)
{
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        qz::MbapGatherer gatherer;
        std::vector<std::string> frames;
        // Lives across the feeds because Feed appends to it: ProtocolNotZero expects the bytes of
        // both feeds in one run.
        std::vector<std::uint8_t> notMbap;
        for (const char* feed : c.feeds) {
            for (const auto& f : gatherer.Feed(FromHex(feed), &notMbap))
                frames.push_back(std::to_string(f.transaction) + ": " + ToHex(f.frame));
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(gatherer.Broken(), c.broken);
        EXPECT_EQ(ToHex(notMbap), c.notMbap);
        EXPECT_EQ(ToHex(gatherer.Partial()), c.partial);
    }
}

TEST(Mbap, ResumeKeepsAFrameHalfInAndResetDropsIt)
{
    // Thirteen bytes, cut below after the fourth, which is inside the header and before the length
    // field.
    const auto reply = FromHex("00 05 00 00 00 07 01 03 04 09 C4 17 70");
    const std::vector<qz::MbapGatherer::Frame> whole{{5, FromHex("01 03 04 09 C4 17 70 B6 46")}};
    qz::MbapGatherer gatherer;
    EXPECT_TRUE(gatherer.Feed(std::span(reply).first(4)).empty());
    gatherer.Resume();
    EXPECT_EQ(gatherer.Feed(std::span(reply).subspan(4)), whole);

    EXPECT_TRUE(gatherer.Feed(std::span(reply).first(4)).empty());
    // Had the four bytes 00 05 00 00 been kept, the next two, 00 05, would be read as a length of
    // 5 and the whole reply would not match.
    gatherer.Reset();
    EXPECT_TRUE(gatherer.Partial().empty());
    EXPECT_EQ(gatherer.Feed(reply), whole);

    // A broken stream is read in step again after either.
    EXPECT_TRUE(gatherer.Feed(FromHex("01 03 04 09 C4 17 70 B6 46")).empty());
    ASSERT_TRUE(gatherer.Broken());
    // A broken gatherer yields nothing even for a good frame, and that frame is not replayed:
    // after Resume the reply has to be fed again.
    EXPECT_TRUE(gatherer.Feed(reply).empty());
    gatherer.Resume();
    EXPECT_FALSE(gatherer.Broken());
    EXPECT_EQ(gatherer.Feed(reply), whole);
}

}  // namespace
