// The command-line tool's line over a real pty, the test playing the module
// on the master: what comes besides a reply is never read as the next one.
#include "protocol/frames.h"
#include "tests/support/PtyPair.h"
#include "tools/cli/ReplyCheck.h"
#include "tools/cli/TtyLine.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

using qz::cli::ReplyReader;
using qz::cli::TtyLine;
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
        ReplyReader reply(qz::cli::ExpectQueryReply(kQuery));
        EXPECT_EQ(line.Read(reply, TtyLine::Clock::now() + 5s), TtyLine::Wait::Complete);
        return BytesOf(reply);
    }

    qz::test::PtyPair pty{false};
    TtyLine line;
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
    EXPECT_EQ(line.Idle(TtyLine::Clock::now() + 100ms), TtyLine::Wait::Complete);
    ASSERT_TRUE(pty.Write(kStray));  // the last ones just before the next command
    EXPECT_EQ(Exchange(kOtherReply), kOtherReply);
}

TEST_F(LineOnPty, AReplyTooLateForItsCommandIsNotTheNextOnesReply)
{
    line.Discard();
    ASSERT_TRUE(line.Write(kQuery));
    ReplyReader first(qz::cli::ExpectQueryReply(kQuery));
    EXPECT_EQ(line.Read(first, TtyLine::Clock::now() + 20ms), TtyLine::Wait::TimedOut);
    EXPECT_EQ(pty.Read(8).size(), 8);
    ASSERT_TRUE(pty.Write(kReply));  // after the time-out
    EXPECT_EQ(Exchange(kOtherReply), kOtherReply);
}

TEST_F(LineOnPty, IdleEndsWhenTheFarSideHangsUp)
{
    pty.CloseMaster();
    EXPECT_EQ(line.Idle(TtyLine::Clock::now() + 20s), TtyLine::Wait::LineLost);
}

}  // namespace
