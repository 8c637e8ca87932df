// The silence before each request: the rule's length at each rate, and on a
// real pty that a request never follows the line's last byte sooner.
#include "line/FrameGap.h"
#include "line/ReadReply.h"
#include "line/TtyLink.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"
#include "tests/support/PtyPair.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <optional>
#include <thread>

#include <unistd.h>

namespace {

using qz::line::Clock;
using qz::line::FrameGap;
using namespace std::chrono_literals;

TEST(FrameGapRule, IsThreeAndAHalfElevenBitCharactersUpTo19200)
{
    struct {
        long baud;
        std::chrono::nanoseconds gap;
    } cases[] = {
        {1200, 32'083'333ns}, {4800, 8'020'833ns}, {9600, 4'010'416ns},
        {19200, 2'005'208ns}, {38400, 1'750'000ns}, {115200, 1'750'000ns},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameGap::Rule(c.baud), c.gap) << c.baud;
        FrameGap chosen;
        chosen.Set(c.baud, 20ms);
        EXPECT_EQ(chosen.Gap(), 20ms) << c.baud;
    }
    EXPECT_EQ(FrameGap::ByteTime(9600), 1'041'666ns);  // 10 bits of 8N1
}

// A write's bytes are thought to leave at the line's rate; a byte heard back
// (the reply, an echo) shows they have left, as on a pty, which has no wire.
TEST(FrameGapRule, AByteHeardEndsTheTimeAWriteWasThoughtToTake)
{
    FrameGap gap;
    gap.Set(9600, std::nullopt);
    const auto now = Clock::now();
    gap.Saw(now + 8 * FrameGap::ByteTime(9600));
    EXPECT_EQ(gap.ReadyAt(), now + 8 * FrameGap::ByteTime(9600) + FrameGap::Rule(9600));
    gap.Saw(now);  // an earlier time takes nothing back
    EXPECT_EQ(gap.ReadyAt(), now + 8 * FrameGap::ByteTime(9600) + FrameGap::Rule(9600));
    gap.Heard(now + 1ms);
    EXPECT_EQ(gap.ReadyAt(), now + 1ms + FrameGap::Rule(9600));
}

const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);
const QByteArray kReply = QByteArray::fromHex("01030409C41770B646");

struct GapCase {
    const char* name;
    std::optional<Clock::duration> chosen;
    bool strayInTheGap;  // a byte comes early in the silence
};

class SilenceOnPty : public ::testing::TestWithParam<GapCase> {};

// The request cannot have left before Write returned, and the link saw the
// reply (or the stray byte) no sooner than the test sent it: Write's return
// minus that time bounds the silence from below.
TEST_P(SilenceOnPty, TheNextRequestWaitsForTheSilenceSinceTheLastByte)
{
    qz::test::PtyPair pty{false};
    ASSERT_TRUE(pty.ok());
    qz::line::TtyLink line;
    ASSERT_TRUE(line.Open(pty.slavePath().toStdString(), 9600, {.rs485 = false, .frameGap = GetParam().chosen}));
    const Clock::duration gap = GetParam().chosen.value_or(FrameGap::Rule(9600));
    EXPECT_EQ(line.FrameSilence(), gap);

    ASSERT_TRUE(line.Write(kQuery));
    ASSERT_EQ(pty.Read(8).size(), 8);
    ASSERT_TRUE(pty.Write(kReply));
    auto lastByte = Clock::now();
    qz::ReplyReader reply(qz::ExpectQueryReply(kQuery));
    ASSERT_EQ(qz::line::ReadReply(line, reply, Clock::now() + 5s), qz::line::Wait::Complete);

    std::thread stray;
    Clock::time_point strayAt{};
    if (GetParam().strayInTheGap) {
        stray = std::thread([&] {
            std::this_thread::sleep_until(lastByte + gap / 10);
            strayAt = Clock::now();
            const unsigned char byte = 0x5A;
            EXPECT_EQ(write(pty.masterFd(), &byte, 1), 1);
        });
    }
    ASSERT_TRUE(line.Write(kQuery));
    const auto sent = Clock::now();
    if (stray.joinable()) {
        stray.join();
        lastByte = strayAt;
    }
    EXPECT_GE(sent - lastByte, gap);
    EXPECT_EQ(pty.Read(8).size(), 8);
}

INSTANTIATE_TEST_SUITE_P(Table, SilenceOnPty,
                         ::testing::Values(GapCase{"TheRulesAt9600", std::nullopt, false},
                                           GapCase{"AChosenOne", 40ms, false},
                                           GapCase{"AStrayByteStartsItAgain", 200ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
