// A whole exchange over a pty: the prepare, a frame out through the real
// control, the reply in, read by the exchange state.
#include "serial/Exchange.h"
#include "serial/PortMap.h"
#include "serial/QtSerialControl.h"
#include "tests/support/PtyPair.h"
#include "tests/support/SimProcess.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs exchanges through the real control on a pseudo-terminal, with either the simulator or the
// test itself at the far end. The port's link must be in place before OpenCom1. A test then calls
// PrepareForReply, sets the reply kind and threshold, lets bytes flow, waits for OnComm and has
// TakeReply read the control and update state_.
QByteArray Bytes(const qz::CmdFrame& frame)
{
    return QByteArray(reinterpret_cast<const char*>(frame.data()), int(frame.size()));
}

class ExchangeOverPty : public ::testing::Test {
protected:
    // The control on COM1 of a fresh program folder.
    void OpenCom1()
    {
        // The callback returns an empty list, so the names of the machine's own ports do not enter
        // the test.
        comm_ = std::make_unique<qz::QtSerialControl>(
            qz::PortMap(dir_.path(), [] { return QStringList{}; }));
        ASSERT_TRUE(comm_->setCommPort(1));
        ASSERT_TRUE(comm_->setSettings("9600,N,8,1"));
        ASSERT_TRUE(comm_->setPortOpen(true));
    }
    std::string Link() const { return QDir(dir_.path()).filePath("ports/COM1").toStdString(); }

    // Declared before comm_, so it is destroyed after it: the control is gone before its folder is
    // removed.
    QTemporaryDir dir_;
    std::unique_ptr<qz::QtSerialControl> comm_;
    qz::ExchangeState state_;
};

TEST_F(ExchangeOverPty, QueryToTheSimulatorIsDecoded)
{
    QDir(dir_.path()).mkpath("ports");
    qz::test::SimProcess sim({"--split", "1"}, Link());  // the reply in nine pieces
    ASSERT_TRUE(sim.Running()) << sim.Error();
    OpenCom1();
    // Connected before the frame goes out, so that no event of the reply can be missed.
    QSignalSpy events(comm_.get(), &qz::SerialControl::OnComm);

    qz::PrepareForReply(*comm_);
    const qz::CmdFrame frame = qz::QueryFrame(1, 3, 0, 2);
    // frame[5] is the low byte of the register count, here 2. The reply is address, function, byte
    // count, two registers of two bytes and a two-byte CRC: 3 + 4 + 2 = 9.
    state_.ReplyLen = static_cast<std::int16_t>(qz::QueryReplyLength(frame[5]));
    comm_->setRThreshold(state_.ReplyLen);
    state_.ReplyKind = qz::kQueryReply;
    ASSERT_TRUE(comm_->Output(Bytes(frame)));

    ASSERT_TRUE(events.wait(5000));
    QByteArray taken;
    const auto outcome = qz::TakeReply(state_, *comm_, {"0", "0", "0"}, &taken);
    EXPECT_EQ(outcome.dump, " 01 03 04 09 C4 17 70 B6 46");
    ASSERT_TRUE(outcome.values[0] && outcome.values[0]->text);
    ASSERT_TRUE(outcome.values[1] && outcome.values[1]->text);
    // 09 C4 is 2500 and 17 70 is 6000, both shown in hundredths.
    EXPECT_EQ(*outcome.values[0]->text, "25.00");
    EXPECT_EQ(*outcome.values[1]->text, "60.00");
    EXPECT_EQ(taken.size(), 9);
    EXPECT_EQ(state_.ErrCount, 1);
    // Keeps the event loop running, so that a second event would have time to show up.
    QTest::qWait(200);
    EXPECT_EQ(events.count(), 1);  // the pieces were gathered into one event
}

TEST_F(ExchangeOverPty, BytesWaitingBeforeThePrepareAreNeverReadAsTheReply)
{
    qz::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    qz::test::LinkPort(dir_.path(), 1, pty.slavePath());
    OpenCom1();
    comm_->setRThreshold(0);  // stray bytes just wait
    ASSERT_TRUE(pty.Write(QByteArray::fromHex("DEADBEEF")));
    // All four stray bytes must be in the buffer before the prepare; one arriving later would
    // count towards the reply.
    ASSERT_TRUE(qz::test::WaitFor([&] { return comm_->InBufferCount() == 4; }, 5000));

    QSignalSpy events(comm_.get(), &qz::SerialControl::OnComm);
    qz::PrepareForReply(*comm_);
    state_.ReplyKind = qz::kAddressReply;
    comm_->setRThreshold(qz::kAddressReplyLength);
    ASSERT_TRUE(pty.Write(QByteArray::fromHex("0A2502000001")));
    ASSERT_TRUE(events.wait(5000));
    const auto outcome = qz::TakeReply(state_, *comm_, {"0", "0", "0"});
    EXPECT_EQ(outcome.dump, " 0A 25 02 00 00 01");
    ASSERT_TRUE(outcome.learnedAddress);
    // The first reply byte, 0A, is the address, given in decimal.
    EXPECT_EQ(*outcome.learnedAddress, "10");
    EXPECT_EQ(events.count(), 1);
}

TEST_F(ExchangeOverPty, NonReceiveEventOnlyCounts)
{
    qz::test::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    qz::test::LinkPort(dir_.path(), 1, pty.slavePath());
    OpenCom1();
    QSignalSpy events(comm_.get(), &qz::SerialControl::OnComm);
    pty.CloseSlave();
    pty.CloseMaster();  // the device goes away
    ASSERT_TRUE(events.wait(5000));
    // The state is set as if a nine-byte reply were due, so the event kind alone decides that
    // nothing is decoded.
    state_.ReplyKind = qz::kQueryReply;
    state_.ReplyLen = 9;
    // Filled beforehand, so that finding it empty shows TakeReply cleared it.
    QByteArray taken("x");
    const auto outcome = qz::TakeReply(state_, *comm_, {"0", "0", "0"}, &taken);
    EXPECT_NE(comm_->CommEvent(), qz::kReceiveEvent);
    EXPECT_FALSE(outcome.received);
    EXPECT_TRUE(taken.isEmpty());
    // ErrCount goes up for this event just as it does for a decoded reply.
    EXPECT_EQ(state_.ErrCount, 1);
    EXPECT_FALSE(comm_->PortOpen());
}

}  // namespace
