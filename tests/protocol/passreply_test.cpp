// The reply to a request a gateway passes on, read by the length its
// function gives: what passes as a reply, what is damaged, what is silence.
#include "protocol/frames.h"
#include "protocol/passreply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

// Hex digits, the frame's checksum appended.
std::vector<std::uint8_t> Sealed(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    // Two digits make one byte, so 030300000002 gives six bytes, and eight with the checksum. The
    // bound i + 1 keeps a lone last digit from being read as a pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    AppendCrc(bytes);
    return bytes;
}

// The first list is taken by value, so the caller's frame stays as it was and can be used in
// further rows.
std::vector<std::uint8_t> Joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PassReply, JudgesWhatCameBackByTheRepliesOwnLength)
{
    // A read of two registers from module 3. Its reply has 3 bytes of head, 4 of data and 2 of
    // checksum, nine in all.
    const auto read3 = Sealed("030300000002");
    const auto reply3 = Sealed("0303040866" "12C0");
    const auto write = Sealed("0306000A0001");
    const auto change = Sealed("03060B000009");
    const auto readAddress = Sealed("FA2502000001");
    struct Case {
        const char* name;
        std::vector<std::uint8_t> request;
        // Whether the line is known to send the request back before the reply.
        bool echo;
        std::vector<std::uint8_t> came;
        PassReply::Verdict verdict;
        std::vector<std::uint8_t> reply;  // where Good
    };
    using V = PassReply::Verdict;
    // A write's echo and its answer are the same bytes, so the echo flag decides: without it one
    // copy is the reply, with it the second is. A set-address is answered from the new address,
    // 09. For 16 bits the count is 2, so that reply is seven bytes. In the bad checksum row, count
    // 4 takes the two bytes added by Sealed as the second register, which leaves 12 C1 where the
    // checksum is due.
    const std::vector<Case> cases = {
        {"registers", read3, false, reply3, V::Good, reply3},
        {"the module's exception", read3, false, Sealed("038302"), V::Good, Sealed("038302")},
        {"echo, then the reply", read3, true, Joined(read3, reply3), V::Good, reply3},
        {"an echo on a line not known to echo", read3, false, Joined(read3, reply3), V::Good, reply3},
        {"a write answered with itself, no echo", write, false, write, V::Good, write},
        {"a write's echo, then its answer", write, true, Joined(write, write), V::Good, write},
        {"a set-address answered from the new address", change, false, Sealed("09060B000009"), V::Good,
         Sealed("09060B000009")},
        {"read-address at FA answered by module 3", readAddress, false, Sealed("032502000001"), V::Good,
         Sealed("032502000001")},
        {"bit reads, counted", Sealed("030100000010"), false, Sealed("03010255AA"), V::Good, Sealed("03010255AA")},
        {"another module's reply", read3, false, Sealed("0703040866" "12C0"), V::Damaged, {}},
        {"a bad checksum", read3, false, Joined(Sealed("0303040866"), {0x12, 0xC1, 0, 0}), V::Damaged, {}},
        {"a reply cut short", read3, false, Sealed("030304"), V::Damaged, {}},
        {"two modules at FA at once", readAddress, false, {0x03, 0x07, 0x25, 0x25, 0x02, 0x02, 0, 0, 0, 0, 0x01},
         V::Damaged, {}},
        {"nothing", read3, false, {}, V::NoAnswer, {}},
        {"only the echo", read3, true, read3, V::NoAnswer, {}},
    };
    for (const Case& c : cases) {
        PassReply reply(c.request, c.echo);
        // In pieces of one byte, as a slow line brings them.
        for (const std::uint8_t b : c.came)
            reply.Feed(std::span(&b, 1));
        EXPECT_EQ(reply.Judge(), c.verdict) << c.name;
        // For the other verdicts the test makes no claim about the bytes or about completeness.
        if (c.verdict == V::Good) {
            EXPECT_TRUE(reply.Complete()) << c.name;
            // Any echo fed before is not among the bytes: they equal the reply alone.
            EXPECT_EQ(std::vector<std::uint8_t>(reply.Bytes().begin(), reply.Bytes().end()), c.reply) << c.name;
        }
    }
}

TEST(PassReply, TakesNoByteBeyondTheReply)
{
    const auto read3 = Sealed("030300000002");
    const auto reply3 = Sealed("0303040866" "12C0");
    PassReply reply(read3, false);
    const auto more = Joined(reply3, {0x55, 0x66});
    // Eleven bytes are offered and nine taken. The count returned tells the caller where the reply
    // ended, and 55 66 stay with the caller.
    EXPECT_EQ(reply.Feed(more), reply3.size());
    EXPECT_TRUE(reply.Complete());
}

}  // namespace
}  // namespace qz
