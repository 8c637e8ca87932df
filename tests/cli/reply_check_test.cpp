// The tool's reply checks: each wrong field named, any cut of the bytes
// giving the same verdict, nothing taken beyond the reply.
#include "tools/cli/ReplyCheck.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using qz::cli::Expectation;
using qz::cli::ReplyReader;
using qz::cli::Verdict;

// Reads hex pairs parted by white space, so "01 83 02" gives the three bytes 0x01, 0x83 and 0x02.
// Empty text gives no bytes, and a word that does not start as a hex number makes std::stoi throw.
std::vector<std::uint8_t> FromHex(const std::string& text)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream in(text);
    for (std::string pair; in >> pair;)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
    return bytes;
}

// The bytes with their checksum appended.
std::vector<std::uint8_t> Sealed(const std::string& body)
{
    // The body must come without a checksum: two bytes are added here, so "01 83 02" becomes a
    // reply of five.
    auto bytes = FromHex(body);
    qz::AppendCrc(bytes);
    return bytes;
}

// Its reply has one address byte, one function byte, a byte count of 4, two data bytes for each of
// 2 registers and two checksum bytes: 1 + 1 + 1 + 4 + 2 = 9.
const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);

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
    const std::string text = qz::cli::Describe(whole);
    EXPECT_NE(text.find(c.names), std::string::npos) << text;
    // An empty reply has no bytes to show; its description is checked by the text above alone.
    if (!c.bytes.empty()) {
        // The description must show at least the first five bytes. The minimum keeps the view
        // inside a shorter reply, such as the four bytes of Short.
        EXPECT_NE(text.find(qz::cli::Hex({c.bytes.data(), std::min<std::size_t>(c.bytes.size(), 5)})),
                  std::string::npos)
            << text;
    }
    // Byte by byte, the same verdict.
    ReplyReader pieces(c.expected);
    for (std::uint8_t b : c.bytes)
        pieces.Feed({&b, 1});
    EXPECT_EQ(pieces.Judge(), c.verdict);
    // Equal verdicts could still hide a lost or repeated byte, so the collected bytes are compared
    // too.
    EXPECT_EQ(pieces.Bytes(), whole.Bytes());
}

// Cases for a wrong field are sealed with a matching checksum, so that field is the only thing
// wrong. Good and Checksum spell theirs out and differ in the last byte alone, 46 against B9.
// After a change from address 1 to 2 the reply must come from 2, hence NewAddress passes and
// OldAddress fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    ::testing::Values(
        ReplyCase{"Good", qz::cli::ExpectQueryReply(kQuery), FromHex("01 03 04 09 C4 17 70 B6 46"),
                  Verdict::Good, "应答正确"},
        ReplyCase{"Checksum", qz::cli::ExpectQueryReply(kQuery), FromHex("01 03 04 09 C4 17 70 B6 B9"),
                  Verdict::BadChecksum, "校验和错误：应为 B6 46，收到 B6 B9"},
        ReplyCase{"Address", qz::cli::ExpectQueryReply(kQuery), Sealed("02 03 04 09 C4 17 70"),
                  Verdict::BadAddress, "地址错误：应为 1，收到 2"},
        ReplyCase{"Function", qz::cli::ExpectQueryReply(kQuery), Sealed("01 04 04 09 C4 17 70"),
                  Verdict::BadFunction, "功能码错误：应为 03，收到 04"},
        ReplyCase{"ByteCount", qz::cli::ExpectQueryReply(kQuery), Sealed("01 03 02 09 C4 17 70"),
                  Verdict::BadLength, "字节数错误：应为 4，收到 2"},
        ReplyCase{"Exception", qz::cli::ExpectQueryReply(kQuery), Sealed("01 83 02"), Verdict::Exception,
                  "异常码 02"},
        ReplyCase{"Short", qz::cli::ExpectQueryReply(kQuery), FromHex("01 03 04 09"), Verdict::Incomplete,
                  "收到 4 字节，应为 9 字节"},
        ReplyCase{"Nothing", qz::cli::ExpectQueryReply(kQuery), {}, Verdict::Incomplete, "应答：无"},
        ReplyCase{"ReadAddress", qz::cli::ExpectReadAddressReply(), FromHex("0A 25 02 00 00 01 8D 0E"),
                  Verdict::Good, "应答正确"},
        ReplyCase{"NewAddress", qz::cli::ExpectChangeAddressReply(qz::ChangeAddressFrame(1, 2)),
                  Sealed("02 06 0B 00 00 02"), Verdict::Good, "应答正确"},
        ReplyCase{"OldAddress", qz::cli::ExpectChangeAddressReply(qz::ChangeAddressFrame(1, 2)),
                  Sealed("01 06 0B 00 00 02"), Verdict::BadAddress, "应为 2，收到 1"},
        ReplyCase{"CalibrationEcho", qz::cli::ExpectCalibrationReply(), Sealed("07 06 0A 00 FF B0"),
                  Verdict::Good, "应答正确"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyReader, TakesNothingBeyondTheReply)
{
    ReplyReader reply(qz::cli::ExpectQueryReply(kQuery));
    auto bytes = FromHex("01 03 04 09 C4 17 70 B6 46 01 03");
    // Eleven bytes are offered and nine taken; the trailing 01 03 stays with the caller.
    EXPECT_EQ(reply.Feed(bytes), 9U);
    EXPECT_TRUE(reply.Complete());
    // A complete reader takes nothing more, even bytes that would begin a good reply, and its
    // verdict stands.
    EXPECT_EQ(reply.Feed(bytes), 0U);
    EXPECT_EQ(reply.Judge(), Verdict::Good);
}

TEST(ReplyReader, AnExceptionEndsAfterFiveBytes)
{
    ReplyReader reply(qz::cli::ExpectQueryReply(kQuery));
    const auto bytes = Sealed("01 83 02");
    // 83 is function 03 with the high bit set, which marks an exception. The expected length drops
    // from 9 to 3 + 2 = 5, so the reader does not wait for four more bytes.
    EXPECT_EQ(reply.Feed(bytes), 5U);
    EXPECT_TRUE(reply.Complete());
}

}  // namespace
