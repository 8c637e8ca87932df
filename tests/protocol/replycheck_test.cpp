// The tool's reply checks: each wrong field named, any cut of the bytes
// giving the same verdict, nothing taken beyond the reply.
#include "protocol/replycheck.h"

#include "tests/support/Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

using qz::Expectation;
using qz::ReplyReader;
using qz::Verdict;

using qz::test::FromHex;

// The bytes with their checksum appended.
std::vector<std::uint8_t> Sealed(const std::string& body)
{
    auto bytes = FromHex(body);
    qz::AppendCrc(bytes);
    return bytes;
}

// Module 1, function 03, two registers from 0: the good reply has byte count 4 and nine bytes in
// all. The constants further down that copy this frame rely on being defined after it.
const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);

// names is a part of the description that must occur in it, not the whole text.
struct ReplyCase {
    const char* name;
    Expectation expected;
    std::vector<std::uint8_t> bytes;
    Verdict verdict;
    const char* names;  // what the description must say
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, VerdictAndDescription)
{
    const ReplyCase& c = GetParam();
    ReplyReader whole(c.expected);
    whole.Feed(c.bytes);
    EXPECT_EQ(whole.Judge(), c.verdict);
    const std::string text = qz::Describe(whole);
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    if (!c.bytes.empty()) {
        // At most the first five bytes are looked for, and fewer when the reply is shorter, so the
        // span stays within the bytes. An empty reply has none to show and is left out.
        EXPECT_NE(text.find(qz::Hex({c.bytes.data(), std::min<std::size_t>(c.bytes.size(), 5)})),
                  std::string::npos)
            << text;
    }
    // Byte by byte, the same verdict.
    ReplyReader pieces(c.expected);
    // A verdict that depended on how the bytes were cut would differ here from the one for the
    // whole.
    for (std::uint8_t b : c.bytes)
        pieces.Feed({&b, 1});
    EXPECT_EQ(pieces.Judge(), c.verdict);
    EXPECT_TRUE(std::ranges::equal(pieces.Bytes(), whole.Bytes()));
}

// The rows built with Sealed have a right checksum, so the verdict comes from the named field and
// not from damage. A change from address 1 to 2 must be answered from 2; the same answer from 1 is
// an address error. The calibration expectation is given no address, and a reply from module 7
// passes. A query reply cut after 4 bytes is reported against the 9 expected.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"Good", qz::ExpectQueryReply(kQuery), FromHex("01 03 04 09 C4 17 70 B6 46"),
                  Verdict::Good, "应答正确"},
        ReplyCase{"Checksum", qz::ExpectQueryReply(kQuery), FromHex("01 03 04 09 C4 17 70 B6 B9"),
                  Verdict::BadChecksum, "校验和错误：应为 B6 46，收到 B6 B9"},
        ReplyCase{"Address", qz::ExpectQueryReply(kQuery), Sealed("02 03 04 09 C4 17 70"),
                  Verdict::BadAddress, "地址错误：应为 1，收到 2"},
        ReplyCase{"Function", qz::ExpectQueryReply(kQuery), Sealed("01 04 04 09 C4 17 70"),
                  Verdict::BadFunction, "功能码错误：应为 03，收到 04"},
        ReplyCase{"ByteCount", qz::ExpectQueryReply(kQuery), Sealed("01 03 02 09 C4 17 70"),
                  Verdict::BadLength, "字节数错误：应为 4，收到 2"},
        ReplyCase{"Exception", qz::ExpectQueryReply(kQuery), Sealed("01 83 02"), Verdict::Exception,
                  "异常码 02"},
        ReplyCase{"Short", qz::ExpectQueryReply(kQuery), FromHex("01 03 04 09"), Verdict::Incomplete,
                  "收到 4 字节，应为 9 字节"},
        ReplyCase{"Nothing", qz::ExpectQueryReply(kQuery), {}, Verdict::Incomplete, "应答：无"},
        ReplyCase{"ReadAddress", qz::ExpectReadAddressReply(), FromHex("0A 25 02 00 00 01 8D 0E"),
                  Verdict::Good, "应答正确"},
        ReplyCase{"NewAddress", qz::ExpectChangeAddressReply(qz::ChangeAddressFrame(1, 2)),
                  Sealed("02 06 0B 00 00 02"), Verdict::Good, "应答正确"},
        ReplyCase{"OldAddress", qz::ExpectChangeAddressReply(qz::ChangeAddressFrame(1, 2)),
                  Sealed("01 06 0B 00 00 02"), Verdict::BadAddress, "应为 2，收到 1"},
        ReplyCase{"CalibrationEcho", qz::ExpectCalibrationReply(), Sealed("07 06 0A 00 FF B0"),
                  Verdict::Good, "应答正确"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyReader, TakesNothingBeyondTheReply)
{
    ReplyReader reply(qz::ExpectQueryReply(kQuery));
    auto bytes = FromHex("01 03 04 09 C4 17 70 B6 46 01 03");
    // Nine of eleven bytes are taken. A complete reader then takes nothing more, so a second feed
    // cannot alter the verdict.
    EXPECT_EQ(reply.Feed(bytes), 9U);
    EXPECT_TRUE(reply.Complete());
    EXPECT_EQ(reply.Feed(bytes), 0U);
    EXPECT_EQ(reply.Judge(), Verdict::Good);
}

// 83 is function 03 with its high bit set. Such a reply is address, function, code and checksum,
// five bytes, and the reader must not go on waiting for the nine of a normal one.
TEST(ReplyReader, AnExceptionEndsAfterFiveBytes)
{
    ReplyReader reply(qz::ExpectQueryReply(kQuery));
    const auto bytes = Sealed("01 83 02");
    EXPECT_EQ(reply.Feed(bytes), 5U);
    EXPECT_TRUE(reply.Complete());
}

}  // namespace

// ------------------------------------------------ a reply among echo and junk

namespace stream {

using qz::EchoMode;
using qz::ReplyStream;

// Puts a line's traffic together in the order given, so a row can read as echo, junk, reply.
std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The echo is the command's own eight bytes, checksum included.
const std::vector<std::uint8_t> kEcho(kQuery.begin(), kQuery.end());
const std::vector<std::uint8_t> kGood = FromHex("01 03 04 09 C4 17 70 B6 46");
// The good reply with its last byte one too high, 47 for 46.
const std::vector<std::uint8_t> kBadCrc = FromHex("01 03 04 09 C4 17 70 B6 47");
// Junk that begins a reply falsely (01 03) before the real one.
const std::vector<std::uint8_t> kFalseStart = FromHex("01 03 04 55");
const qz::CmdFrame kReadAddress = qz::ReadAddressFrame();
const std::vector<std::uint8_t> kReadAddressEcho(kReadAddress.begin(), kReadAddress.end());

// One exchange: the command sent, how its echo is to be treated, all the bytes that came, and what
// the stream must have made of them at the end.
struct StreamCase {
    const char* name;
    qz::CmdFrame command;
    EchoMode echo;
    std::vector<std::uint8_t> bytes;
    Verdict verdict;   // of Reply()
    bool complete;     // settled without waiting out the time
    std::size_t junk;
    bool echoDropped;
    std::size_t tail;  // bytes after the settling reply, not taken
};

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, FindTheReplyWhateverTheCuts)
{
    const StreamCase& c = GetParam();
    const Expectation expected = c.command == kQuery ? qz::ExpectQueryReply(kQuery)
                                                     : qz::ExpectReadAddressReply();
    // Single bytes, threes, sixteens and all at once: the cuts fall inside the echo, the junk and
    // the reply, and none may change the result.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{16}, c.bytes.size()}) {
        ReplyStream s(c.command, expected, c.echo);
        std::size_t taken = 0;
        for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
            const std::span<const std::uint8_t> chunk(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
            const std::size_t got = s.Feed(chunk);
            // A stream may leave bytes untaken only once it is complete; before that, every chunk
            // has to be taken whole.
            EXPECT_TRUE(got == chunk.size() || s.Complete()) << c.name;
            taken += got;
        }
        EXPECT_EQ(s.Reply().Judge(), c.verdict) << c.name << " in pieces of " << piece;
        EXPECT_EQ(s.Complete(), c.complete) << c.name;
        // Missing is asked only of a stream that is not complete, and must then be above zero. For
        // a complete one both sides are zero.
        EXPECT_EQ(s.Complete() ? 0U : s.Missing() > 0, !s.Complete()) << c.name;
        EXPECT_EQ(s.Junk().size(), c.junk) << c.name << " in pieces of " << piece;
        EXPECT_EQ(s.EchoDropped(), c.echoDropped) << c.name;
        // What was not taken is exactly the tail, so bytes after the reply stay with the caller.
        EXPECT_EQ(c.bytes.size() - taken, c.tail) << c.name;
    }
}

// No byte here is 01, so none can be taken for the start of module 1's reply.
const auto kJunk = FromHex("00 FF 5A A5 0D");

// With the echo mode On and no echo, the good reply's nine bytes all count as junk. FalseStart has
// the right count 04, so its 4 bytes and 5 of the real reply fill a frame whose checksum fails,
// and the search must go back to the bytes it holds. A short beginning is not junk, as it may
// still be completed. ModuleAtFixedAddress is Good but not complete: the same bytes may be just
// the echo, with a reply to follow.
INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        StreamCase{"Clean", kQuery, EchoMode::Auto, kGood, Verdict::Good, true, 0, false, 0},
        StreamCase{"EchoAuto", kQuery, EchoMode::Auto, Cat({kEcho, kGood}), Verdict::Good, true, 0, true, 0},
        StreamCase{"EchoOn", kQuery, EchoMode::On, Cat({kEcho, kGood}), Verdict::Good, true, 0, true, 0},
        StreamCase{"EchoOnButNone", kQuery, EchoMode::On, kGood, Verdict::Incomplete, false, 9, false, 0},
        // Off: the echo is junk to the search, a false beginning it leaves.
        StreamCase{"EchoOff", kQuery, EchoMode::Off, Cat({kEcho, kGood}), Verdict::Good, true, 8, false, 0},
        StreamCase{"JunkBeforeEcho", kQuery, EchoMode::Auto, Cat({kJunk, kEcho, kGood}), Verdict::Good, true, 5,
                   true, 0},
        StreamCase{"JunkAfterEcho", kQuery, EchoMode::On, Cat({kEcho, kJunk, kGood}), Verdict::Good, true, 5, true,
                   0},
        StreamCase{"FalseStart", kQuery, EchoMode::Auto, Cat({kFalseStart, kGood}), Verdict::Good, true, 4, false,
                   0},
        StreamCase{"TailNotTaken", kQuery, EchoMode::Auto, Cat({kGood, kJunk}), Verdict::Good, true, 0, false, 5},
        StreamCase{"BadChecksumWaits", kQuery, EchoMode::Auto, kBadCrc, Verdict::BadChecksum, false, 9, false, 0},
        StreamCase{"ShortReply", kQuery, EchoMode::Auto, FromHex("01 03 04 09"), Verdict::Incomplete, false, 0,
                   false, 0},
        StreamCase{"ExceptionSettles", kQuery, EchoMode::Auto, Cat({kJunk, Sealed("01 83 02")}), Verdict::Exception,
                   true, 5, false, 0},
        StreamCase{"AnotherAddressNamed", kQuery, EchoMode::Auto, Sealed("02 03 04 09 C4 17 70"),
                   Verdict::BadAddress, false, 9, false, 0},
        StreamCase{"JunkOnly", kQuery, EchoMode::Auto, kJunk, Verdict::Incomplete, false, 5, false, 0},
        StreamCase{"ReadAddressAmongJunk", kReadAddress, EchoMode::Auto,
                   Cat({kReadAddressEcho, FromHex("25 25 00"), Sealed("07 25 02 00 00 01")}), Verdict::Good, true, 3,
                   true, 0},
        // A module at FA answers with the command's own bytes.
        StreamCase{"ModuleAtFixedAddress", kReadAddress, EchoMode::Auto, kReadAddressEcho, Verdict::Good, false, 0,
                   true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A whole frame handed up by a link that made its checksum itself (Modbus
// TCP) is read as the search reads the same bytes: settled at once only
// where it is the reply, the echo rules and the other verdicts kept.
TEST(Streams, AWholeCheckedFrameIsReadAsTheSearchReadsIt)
{
    struct Case {
        const char* name;
        qz::CmdFrame command;
        EchoMode echo;
        std::vector<std::uint8_t> frame;
        Verdict verdict;
        bool complete;
    };
    // EchoAwaited is a good reply that does not count, because with On the echo must come first.
    // AnotherLength is sound in itself but has count 2 for 4, and the verdict stays Incomplete as
    // if nothing had fitted. Only the reply itself or an exception completes the stream.
    const Case cases[] = {
        {"Good", kQuery, EchoMode::Auto, kGood, Verdict::Good, true},
        {"GoodNoEcho", kQuery, EchoMode::Off, kGood, Verdict::Good, true},
        {"EchoAwaited", kQuery, EchoMode::On, kGood, Verdict::Incomplete, false},
        {"Exception", kQuery, EchoMode::Auto, Sealed("01 83 02"), Verdict::Exception, true},
        {"AnotherAddress", kQuery, EchoMode::Auto, Sealed("02 03 04 09 C4 17 70"), Verdict::BadAddress, false},
        {"AnotherLength", kQuery, EchoMode::Auto, Sealed("01 03 02 09 C4"), Verdict::Incomplete, false},
        {"ModuleAtFixedAddress", kReadAddress, EchoMode::Auto, kReadAddressEcho, Verdict::Good, false},
    };
    for (const Case& c : cases) {
        const Expectation expected =
            c.command == kQuery ? qz::ExpectQueryReply(kQuery) : qz::ExpectReadAddressReply();
        // Two streams set up alike, one given the frame as already checked and the other searching
        // the same bytes; the verdicts are held to the table, the rest to each other.
        ReplyStream checked(c.command, expected, c.echo), searched(c.command, expected, c.echo);
        EXPECT_EQ(checked.FeedChecked(c.frame), searched.Feed(c.frame)) << c.name;
        EXPECT_EQ(checked.Reply().Judge(), c.verdict) << c.name;
        EXPECT_EQ(searched.Reply().Judge(), c.verdict) << c.name;
        EXPECT_EQ(checked.Complete(), c.complete) << c.name;
        EXPECT_EQ(searched.Complete(), c.complete) << c.name;
        EXPECT_TRUE(std::ranges::equal(checked.Reply().Bytes(), searched.Reply().Bytes())) << c.name;
        // Frames that are not the reply must end up as junk the same way on both paths, or a
        // description built from it would depend on the link.
        EXPECT_EQ(checked.Junk(), searched.Junk()) << c.name;
        EXPECT_EQ(checked.EchoDropped(), searched.EchoDropped()) << c.name;
    }
}

}  // namespace stream

namespace stream {

// A damaged reply that came first ends the wait after a quiet spell; one
// after junk may be junk itself, and the reply may still come.
TEST(Streams, OnlyADamagedReplyThatCameFirstEndsTheWaitEarly)
{
    const Expectation expected = qz::ExpectQueryReply(kQuery);
    ReplyStream first(kQuery, expected, EchoMode::Auto);
    first.Feed(kBadCrc);
    // Settling is not Complete: the wait may be cut short, but a later good reply is still looked
    // for.
    EXPECT_TRUE(first.Settling());
    ReplyStream afterEcho(kQuery, expected, EchoMode::Auto);
    afterEcho.Feed(Cat({kEcho, kBadCrc}));
    // An echo that was recognised does not count as junk, so the damaged reply behind it still
    // came first.
    EXPECT_TRUE(afterEcho.Settling());
    ReplyStream afterJunk(kQuery, expected, EchoMode::Auto);
    afterJunk.Feed(Cat({kJunk, kBadCrc}));
    EXPECT_FALSE(afterJunk.Settling());
    // The five junk bytes and the damaged frame do not stop the search, and the good reply that
    // follows settles it.
    afterJunk.Feed(kGood);
    EXPECT_TRUE(afterJunk.Complete());
    EXPECT_EQ(afterJunk.Reply().Judge(), Verdict::Good);
}

}  // namespace stream

namespace stream {

// Junk before the reply, however much, is held only up to kJunkKept (and
// counted beyond); the reply behind it is still found, byte by byte.
TEST(Streams, JunkKeptIsBoundedAndTheReplyBehindItFound)
{
    const Expectation expected = qz::ExpectQueryReply(kQuery);
    ReplyStream s(kQuery, expected, EchoMode::Auto);
    // 55 is not the expected address 1, so no byte here can begin the reply, and all of them must
    // be taken as junk.
    const std::vector<std::uint8_t> flood(100000, 0x55);
    EXPECT_EQ(s.Feed(flood), flood.size());
    // Fed singly, so the reply has to be put together across feeds while the kept junk is already
    // at its limit.
    for (const std::uint8_t b : kGood)
        s.Feed({&b, 1});
    EXPECT_TRUE(s.Complete());
    EXPECT_EQ(s.Reply().Judge(), Verdict::Good);
    // The buffer stops at kJunkKept while JunkCount goes on to the full 100000, so the two differ
    // once the limit is passed.
    EXPECT_EQ(s.Junk().size(), ReplyStream::kJunkKept);
    EXPECT_EQ(s.JunkCount(), flood.size());
    // Kept for the next exchange, it starts afresh.
    s.Restart(kQuery, expected, EchoMode::Auto);
    EXPECT_FALSE(s.Complete());
    EXPECT_EQ(s.Feed(kGood), kGood.size());
    EXPECT_TRUE(std::ranges::equal(s.Result().Bytes(), kGood));
    EXPECT_EQ(s.JunkCount(), 0u);
}

}  // namespace stream
