// The other-master watch's judgement of a good reply by its place in time:
// a link over a pipe whose last request was written when the test says,
// with what follows the reply already in the pipe.
#include "line/FrameGap.h"
#include "line/Overheard.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace qz::line {
namespace {

using namespace std::chrono_literals;
using Told = OtherMasterWatch::Told;

class PipeLink final : public Link {
public:
    PipeLink()
    {
        if (pipe(fds_) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~PipeLink() override
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    PipeLink(const PipeLink&) = delete;
    PipeLink& operator=(const PipeLink&) = delete;

    // The bytes that follow the reply: there before the watch looks.
    void Follow(const std::vector<std::uint8_t>& bytes)
    {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The request went out `ago` before now.
    void WrittenAgo(Clock::duration ago) { writtenAt_ = Clock::now() - ago; }

    bool Discard() override { return true; }
    bool Write(std::span<const std::uint8_t>) override { return true; }
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag) override
    {
        got = 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fds_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return Got::Deadline;
        const ssize_t n = read(fds_[0], into.data(), into.size());
        got = n > 0 ? static_cast<std::size_t>(n) : 0;
        return Got::Bytes;
    }
    void Close() override {}
    bool IsOpen() const override { return true; }
    int Error() const override { return 0; }
    int PollFd() const override { return fds_[0]; }
    Clock::time_point WrittenAt() const override { return writtenAt_; }

private:
    int fds_[2];
    Clock::time_point writtenAt_{};
};

// Replies of module 1 to a read of 2 registers: ours, and the other master's (another start).
std::vector<std::uint8_t> Reply(std::uint8_t high)
{
    std::vector<std::uint8_t> r{0x01, 0x03, 0x04, high, 0x29, 0x14, 0x1E};
    AppendCrc(r);
    return r;
}

const CmdFrame kRequest = QueryFrame(1, 3, 1, 2);
const Expectation kExpected = ExpectQueryReply(kRequest);
const std::vector<std::uint8_t> kOurs = Reply(0x14), kTheirs = Reply(0x09);
const Clock::duration kByte = FrameGap::ByteTime(9600);
// Our request, the module's silence and the reply on the wire at 9600, with room.
const Clock::duration kInTime = 24 * kByte;

struct Watched {
    PipeLink link;
    OtherMasterWatch watch{true, FrameGap::Rule(9600), kByte};

    Told Reply(Clock::duration writtenAgo, const std::vector<std::uint8_t>& reply)
    {
        link.WrittenAgo(writtenAgo);
        return watch.After(link, kRequest, kExpected, reply, nullptr);
    }
};

TEST(OtherMasterWatch, OnAWireLineAReplySoonerThanTheWireIsHeldAndOursIsTheOneBehindIt)
{
    Watched w;
    ASSERT_EQ(w.Reply(kInTime, kOurs), Told::Ours);
    ASSERT_TRUE(w.watch.KeepsWireTime());
    w.link.Follow(kOurs);
    EXPECT_EQ(w.Reply(2 * kByte, kTheirs), Told::Behind);
    EXPECT_EQ(std::vector<std::uint8_t>(w.watch.Behind().begin(), w.watch.Behind().end()), kOurs);
    EXPECT_EQ(w.watch.Frames(), 1u);  // the early one, the other master's
    EXPECT_TRUE(w.watch.Present());
}

TEST(OtherMasterWatch, OnAWireLineAReplySoonerThanTheWireWithNoneBehindItIsNotOurs)
{
    Watched w;
    ASSERT_EQ(w.Reply(kInTime, kOurs), Told::Ours);
    EXPECT_EQ(w.Reply(2 * kByte, kTheirs), Told::NotOurs);
    EXPECT_TRUE(w.watch.Present());
}

TEST(OtherMasterWatch, ALineThatAnswersAtOnceIsLearntAndItsRepliesTaken)
{
    // No other master about: each is taken as it comes.
    Watched alone;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(alone.Reply(0ms, kOurs), Told::Ours) << i;
    // Another master about from the start: the first two are not believed, then the line is known.
    Watched shared;
    shared.watch.Count(1);
    EXPECT_EQ(shared.Reply(0ms, kOurs), Told::NotOurs);
    EXPECT_EQ(shared.Reply(0ms, kOurs), Told::NotOurs);
    EXPECT_EQ(shared.Reply(0ms, kOurs), Told::Ours);
}

TEST(OtherMasterWatch, AReplyFarLaterThanTheModulesUsualIsNotOurs)
{
    Watched w;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(w.Reply(kInTime, kOurs), Told::Ours) << i;
    EXPECT_EQ(w.Reply(kInTime + 200ms, kTheirs), Told::NotOurs);
    EXPECT_EQ(w.Reply(kInTime, kOurs), Told::Ours);
}

TEST(OtherMasterWatch, WhileAnotherMasterIsAboutAReplyFollowedByOneInItsFormIsAmbiguous)
{
    Watched w;
    ASSERT_EQ(w.Reply(kInTime, kOurs), Told::Ours);
    w.watch.Count(1);
    w.link.Follow(kTheirs);
    EXPECT_EQ(w.Reply(kInTime, kOurs), Told::Ambiguous);
    // Alone again behind it: ours.
    EXPECT_EQ(w.Reply(kInTime, kOurs), Told::Ours);
}

}  // namespace
}  // namespace qz::line
