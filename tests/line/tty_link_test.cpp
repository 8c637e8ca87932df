// The tty link over a real pty, the test playing the module on the master:
// what comes besides a reply is never read as the next one.
#include "line/ReadReply.h"
#include "line/TtyLink.h"
#include "protocol/frames.h"
#include "protocol/replycheck.h"
#include "tests/support/PtyPair.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using qz::ReplyReader;
using qz::line::Clock;
using qz::line::TtyLink;
using qz::line::Wait;
using namespace std::chrono_literals;

const qz::CmdFrame kQuery = qz::QueryFrame(1, 3, 0, 2);
const QByteArray kReply = QByteArray::fromHex("01030409C41770B646");       // 25.00, 60.00
const QByteArray kOtherReply = QByteArray::fromHex("010304096017D677DF");  // 24.00, 61.02
const QByteArray kStray = QByteArray::fromHex("5AA5FF0103");

QByteArray BytesOf(const ReplyReader& reply)
{
    return QByteArray(reinterpret_cast<const char*>(reply.Bytes().data()),
                      static_cast<qsizetype>(reply.Bytes().size()));
}

class LineOnPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_TRUE(line.Open(pty.slavePath().toStdString(), 9600)) << line.Error();
    }

    // One command as the tool sends it; the test's module answers `answer`.
    QByteArray Exchange(const QByteArray& answer)
    {
        line.Discard();
        EXPECT_TRUE(line.Write(kQuery));
        EXPECT_EQ(pty.Read(8).size(), 8);
        EXPECT_TRUE(pty.Write(answer));
        ReplyReader reply(qz::ExpectQueryReply(kQuery));
        EXPECT_EQ(qz::line::ReadReply(line, reply, Clock::now() + 5s), Wait::Complete);
        return BytesOf(reply);
    }

    qz::test::PtyPair pty{false};
    TtyLink line;
};

TEST_F(LineOnPty, BytesAfterAReplyAreNotTheNextReply)
{
    EXPECT_EQ(Exchange(kReply + kStray), kReply);
    EXPECT_EQ(Exchange(kOtherReply), kOtherReply);
}

TEST_F(LineOnPty, BytesThatComeWhileIdleAreDropped)
{
    EXPECT_EQ(Exchange(kReply), kReply);
    ASSERT_TRUE(pty.Write(kStray));
    EXPECT_EQ(qz::line::Idle(line, Clock::now() + 100ms), Wait::Complete);
    ASSERT_TRUE(pty.Write(kStray));  // the last ones just before the next command
    EXPECT_EQ(Exchange(kOtherReply), kOtherReply);
}

TEST_F(LineOnPty, AReplyTooLateForItsCommandIsNotTheNextOnesReply)
{
    line.Discard();
    ASSERT_TRUE(line.Write(kQuery));
    ReplyReader first(qz::ExpectQueryReply(kQuery));
    EXPECT_EQ(qz::line::ReadReply(line, first, Clock::now() + 20ms), Wait::TimedOut);
    EXPECT_EQ(pty.Read(8).size(), 8);
    ASSERT_TRUE(pty.Write(kReply));  // after the time-out
    EXPECT_EQ(Exchange(kOtherReply), kOtherReply);
}

TEST_F(LineOnPty, IdleEndsWhenTheFarSideHangsUp)
{
    pty.CloseMaster();
    EXPECT_EQ(qz::line::Idle(line, Clock::now() + 20s), Wait::LineLost);
}

}  // namespace
