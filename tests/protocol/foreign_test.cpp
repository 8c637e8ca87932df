// Another master's traffic told from ours, and a gateway's own words: the
// frames found in what was heard, the search for our reply that goes on
// past a reply in another form, and the refusals a gateway gives.
#include "protocol/foreign.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using qz::EchoMode;
using qz::Expectation;
using qz::OwnReply;
using qz::ReplyReader;
using qz::Verdict;
using qz::test::FromHex;
using Bytes = std::vector<std::uint8_t>;

// Lets the cases spell out a frame without its checksum, which is added here; frames meant to be
// damaged go through FromHex alone.
Bytes Sealed(const std::string& body)
{
    auto bytes = FromHex(body);
    qz::AppendCrc(bytes);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);            // ours: registers 0 and 1
const qz::CmdFrame kOtherQuery = qz::QueryFrame(1, 3, 1, 2);       // another master's: 1 and 2
// Values are hundredths in two bytes, high byte first: 0x0929 is 2345, or 23.45, and 0x141E is
// 5150, or 51.50. Two registers make four data bytes, so the whole reply has 3 + 4 + 2 = 9 bytes.
const Bytes kOurReply = Sealed("01 03 04 09 29 14 1E");            // 23.45, 51.50
const Bytes kTheirReply = Sealed("01 03 04 14 1E 00 00");          // 51.50, 0.00: the same form
const Bytes kOneRegister = Sealed("01 03 02 14 1E");               // a reply of another byte count
const Bytes kOtherAddress = Sealed("02 03 04 09 29 14 1E");

// The count covers frames other than our own request, which is why FramesIn is given kQuery as
// well.
struct FramesCase {
    const char* name;
    Bytes heard;
    std::size_t frames;
};

class FoundFrames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(FoundFrames, AreFoundWhole)
{
    const FramesCase& c = GetParam();
    EXPECT_EQ(qz::FramesIn(c.heard, kQuery).size(), c.frames);
}

// A frame counts only with a right checksum, and junk before it is skipped: FF 00 17 ahead of two
// replies still gives 2. A request identical to kQuery gives 0, while one that differs just in its
// start register gives 1. In an exception the function has its top bit set, 03 becoming 83.
INSTANTIATE_TEST_SUITE_P(
    Heard, FoundFrames,
    ::testing::Values(FramesCase{"Nothing", {}, 0}, FramesCase{"AReply", kTheirReply, 1},
                      FramesCase{"ARequest", Bytes(kOtherQuery.begin(), kOtherQuery.end()), 1},
                      FramesCase{"OurOwnRequestIsNoOthers", Bytes(kQuery.begin(), kQuery.end()), 0},
                      FramesCase{"AnException", Sealed("01 83 02"), 1},
                      FramesCase{"TwoBehindJunk", Join({FromHex("FF 00 17"), kTheirReply, kOneRegister}), 2},
                      FramesCase{"ADamagedReply", FromHex("01 03 04 14 1E 00 00 00 00"), 0},
                      FramesCase{"NoiseOfNoFrame", FromHex("00 FF 55 AA 00 FF 55 AA 13 37"), 0},
                      FramesCase{"AModulesOwnCommand", Sealed("FA 25 00 00 00 00"), 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What one stretch of heard bytes must lead to: the verdict, the bytes taken as our reply and the
// number of frames put down to others.
struct StreamCase {
    const char* name;
    Bytes heard;
    Verdict verdict;     // of the reply taken
    Bytes reply;         // its bytes (empty: none of ours)
    std::size_t foreign; // another master's frames among the bytes
};

class OwnStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(OwnStream, TakesOnlyOurReply)
{
    const StreamCase& c = GetParam();
    // Bytes may arrive in any portions, so the outcome must be the same whether they are fed
    // singly or at once. The stream keeps what it has been fed, so each pass builds a new one.
    for (const bool byteByByte : {false, true}) {
        OwnReply stream(kQuery, qz::ExpectQueryReply(kQuery), EchoMode::Off);
        if (byteByByte) {
            for (const std::uint8_t b : c.heard)
                stream.Feed({&b, 1});
        } else {
            stream.Feed(c.heard);
        }
        const ReplyReader reply = stream.Reply();
        EXPECT_EQ(reply.Judge(), c.verdict) << byteByByte;
        EXPECT_TRUE(std::ranges::equal(reply.Bytes(), c.reply)) << byteByByte;
        EXPECT_EQ(stream.ForeignFrames(), c.foreign) << byteByByte;
    }
}

// Frames of another byte count, address or kind are passed over and counted, and the search goes
// on to ours. When nothing of ours follows, the reply stays empty and Incomplete. Nine bytes that
// begin as ours, 01 03 04, but end in a wrong checksum are kept as our damaged reply and not
// counted as foreign.
INSTANTIATE_TEST_SUITE_P(
    Heard, OwnStream,
    ::testing::Values(
        StreamCase{"OursAlone", kOurReply, Verdict::Good, kOurReply, 0},
        StreamCase{"AReplyOfAnotherByteCountThenOurs", Join({kOneRegister, kOurReply}), Verdict::Good, kOurReply, 1},
        StreamCase{"AnotherModulesReplyThenOurs", Join({kOtherAddress, kOurReply}), Verdict::Good, kOurReply, 1},
        StreamCase{"ARequestThenOurs", Join({Bytes(kOtherQuery.begin(), kOtherQuery.end()), kOurReply}), Verdict::Good,
                   kOurReply, 1},
        StreamCase{"OnlyAnotherFormIsNoneOfOurs", kOneRegister, Verdict::Incomplete, {}, 1},
        StreamCase{"ADamagedReplyStaysDamaged", FromHex("01 03 04 09 29 14 1E 00 00"), Verdict::BadChecksum,
                   FromHex("01 03 04 09 29 14 1E 00 00"), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply in our form cannot be told from ours: one behind ours makes it doubtful.
TEST(AnotherInOurForm, IsAReplyThatWouldPassForOurs)
{
    // The form is address, function and byte count, not the values: kTheirReply shares 01 03 04
    // with ours and so passes. A stray 00 in front does not hide a reply. The others fail on the
    // byte count 02, on the address 02 and on being a request.
    const Expectation expected = qz::ExpectQueryReply(kQuery);
    EXPECT_TRUE(qz::AnotherInOurForm(kTheirReply, kQuery, expected));
    EXPECT_TRUE(qz::AnotherInOurForm(Join({FromHex("00"), kOurReply}), kQuery, expected));
    EXPECT_FALSE(qz::AnotherInOurForm(kOneRegister, kQuery, expected));
    EXPECT_FALSE(qz::AnotherInOurForm(kOtherAddress, kQuery, expected));
    EXPECT_FALSE(qz::AnotherInOurForm(Bytes(kOtherQuery.begin(), kOtherQuery.end()), kQuery, expected));
    EXPECT_FALSE(qz::AnotherInOurForm({}, kQuery, expected));
}

// The code is set for any exception reply, whoever gave it; refused is true only where the gateway
// is taken as its source. A good reply has neither.
struct RefusalCase {
    const char* name;
    Expectation expected;
    Bytes reply;
    bool refused;
    std::optional<std::uint8_t> code;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AreTheGatewaysWhereTheyMeetTheModulesOwnCommands)
{
    const RefusalCase& c = GetParam();
    ReplyReader reply(c.expected);
    reply.Feed(c.reply);
    EXPECT_EQ(qz::RefusedByGateway(reply), c.refused);
    EXPECT_EQ(qz::ExceptionCode(reply), c.code);
}

// The modules' own commands start with FA, and their exceptions carry the function with the top
// bit set: 25 gives A5 and 06 gives 86. Codes 01 and 04 there count as the gateway's refusal, but
// 0B does not, though its code is still reported. The same 04 in answer to an ordinary query is
// the module's own.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, Refusals,
    ::testing::Values(
        RefusalCase{"ReadAddress04", qz::ExpectReadAddressReply(), Sealed("FA A5 04"), true, 0x04},
        RefusalCase{"ReadAddress01", qz::ExpectReadAddressReply(), Sealed("FA A5 01"), true, 0x01},
        RefusalCase{"Calibration04", qz::ExpectCalibrationReply(), Sealed("FA 86 04"), true, 0x04},
        RefusalCase{"ReadAddressNoModule0B", qz::ExpectReadAddressReply(), Sealed("FA A5 0B"), false, 0x0B},
        RefusalCase{"Query04IsTheModules", qz::ExpectQueryReply(kQuery), Sealed("01 83 04"), false, 0x04},
        RefusalCase{"AGoodReplyIsNone", qz::ExpectQueryReply(kQuery), kOurReply, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
