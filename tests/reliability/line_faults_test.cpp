// Faults on the line, over ptys with the module simulator: the device
// vanishing mid-poll again and again, a babbling line, replies cut into
// single bytes or sent late.
#include "tests/reliability/Reliability.h"
#include "window/Texts.h"

#include <QMouseEvent>
#include <QSerialPort>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using namespace qz;
using qz::test::EventWatch;
using qz::test::kDefaultReply;
using qz::test::RunLength;
using qz::test::Settle;
using qz::test::WaitFor;
using qz::test::WindowHarness;

const QString kPortClosed = QString::fromUtf8(texts::kPortClosed);

// Polling at 50 ms; the simulator answers 20 ms late so that every stop
// falls while a query waits for its reply.
TEST(LineFaults, DeviceVanishingMidPollIsSurvivedEveryTime)
{
    const int rounds = RunLength(100, 20);
    const std::vector<std::string> simArgs = {"--delay", "20"};
    WindowHarness h;
    ASSERT_TRUE(h.OpenOnModule(simArgs)) << h.Error();
    frmMain& w = *h.window;
    // A modal box runs its own event loop: ticks and line events go on
    // arriving while it is open, long enough for a few ticks.
    h.boxes.whileOpen = [] { Settle(120); };

    long long replies = 0;
    long long sent = 0;
    QObject::connect(&w, &frmMain::EventHandled, &w, [&](int event, const QByteArray& bytes) {
        if (event == kReceiveEvent && bytes == kDefaultReply)
            ++replies;
    });
    QObject::connect(&w, &frmMain::FrameSent, &w, [&](const QByteArray&) { ++sent; });

    h.c().txtTimerSet->setText("50");
    h.c().cmdOneM->click();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const long long repliesBefore = replies;
        ASSERT_TRUE(WaitFor([&] { return replies > repliesBefore; })) << "polling did not resume";
        const long long sentBefore = sent;
        ASSERT_TRUE(WaitFor([&] { return sent > sentBefore; }));
        const std::size_t boxesBefore = h.boxes.shown.size();

        h.StopSim(1);  // the far side closes with a query in flight
        ASSERT_TRUE(WaitFor([&] { return !h.comm->PortOpen(); })) << "the loss went unnoticed";
        ASSERT_TRUE(WaitFor([&] { return !w.CommReady(); })) << "no query found the port closed";
        Settle(150);  // three more ticks: none may ask again
        ASSERT_EQ(h.boxes.shown.size(), boxesBefore + 1);
        EXPECT_EQ(h.boxes.shown.back().text, kPortClosed);

        ASSERT_TRUE(h.StartSim(1, simArgs).Running());
        WindowHarness::Choose(h.c().Combo1, 0);
        ASSERT_TRUE(h.comm->PortOpen());
        ASSERT_TRUE(w.CommReady());
    }
    const long long repliesBefore = replies;
    ASSERT_TRUE(WaitFor([&] { return replies > repliesBefore; }));
    EXPECT_EQ(h.boxes.maxOpen, 1);
    EXPECT_EQ(h.boxes.shown.size(), std::size_t(rounds));
    EXPECT_TRUE(h.window->Timer2()->isActive());
    std::printf("device vanished %d times mid-poll: %lld replies decoded, at most %d box open\n",
                rounds, replies, h.boxes.maxOpen);
}

// A click posted as the operator's mouse would: pressed and released on
// the button, handled whenever the event loop gets to it.
void PostClick(QPushButton* button)
{
    const QPointF at = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(at);
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// 1 MiB of random bytes at 256 KiB/s while polling at 50 ms.
TEST(LineFaults, BabblingLineKeepsTheWindowResponsiveAndMemoryBounded)
{
    const int noiseBytes = RunLength(1 << 20, 1 << 18);
    WindowHarness h;
    ASSERT_TRUE(h.OpenOnModule({"--noise-bytes", std::to_string(noiseBytes), "--noise-rate", "262144",
                                "--seed", "7731"}))
        << h.Error();
    frmMain& w = *h.window;
    w.show();
    EventWatch watch(w);
    h.c().txtTimerSet->setText("50");
    h.c().cmdOneM->click();

    ASSERT_TRUE(WaitFor([&] { return watch.receives > 5; }));
    const long residentBefore = qz::test::ResidentKiB();
    QSignalSpy clicks(h.c().comDoOnce, &QPushButton::clicked);
    int probes = 0;
    // Noise time plus a second: the probes cover the whole babble.
    QDeadlineTimer noiseEnd(qint64(noiseBytes) * 1000 / 262144 + 1000);
    long peakKiB = residentBefore;
    while (!noiseEnd.hasExpired()) {
        PostClick(h.c().comDoOnce);
        ++probes;
        ASSERT_TRUE(WaitFor([&] { return clicks.size() == probes; }, 2000))
            << "a click waited more than 2 s";
        peakKiB = std::max(peakKiB, qz::test::ResidentKiB());
        QTest::qWait(20);
    }
    EXPECT_GT(watch.receives - watch.defaultReplies, 10);  // the noise reached the window
    // Bounded: the control keeps at most 64 KiB, the dump is rewritten.
    const long growth = peakKiB - residentBefore;
    if (!qz::test::kUnderAddressSanitizer) {
        EXPECT_LT(growth, 16 * 1024) << "resident memory grew by " << growth << " KiB";
    }
    std::printf("noise: %d bytes, %lld events, %d clicks each handled within 2 s, RSS growth %ld KiB\n",
                noiseBytes, watch.events, probes, growth);

    // Once the line is quiet the readings come back.
    const long long clean = watch.defaultReplies;
    EXPECT_TRUE(WaitFor([&] { return watch.defaultReplies > clean; }, 5000));
    EXPECT_EQ(h.c().txtValue[0]->text(), "25.00");
    EXPECT_EQ(h.c().txtValue[1]->text(), "60.00");
    EXPECT_TRUE(h.comm->PortOpen());
    // The probes' own clicks are single queries: each would tell of a closed port.
    EXPECT_TRUE(h.boxes.shown.empty()) << h.boxes.shown.size() << " boxes, first: "
                                       << h.boxes.Texts().value(0).toStdString();
}

// Regression: under noise the control took a read that came back empty
// (its bytes discarded by a command's prepare after the line woke it) for a
// hung-up line, closed the port and left the window deaf.
TEST(LineFaults, AnEmptyReadOnALiveLineKeepsThePortOpen)
{
    qz::test::PtyPair line;
    ASSERT_TRUE(line.ok());
    QtSerialControl comm([&](int) { return std::optional<QString>(line.slavePath()); });
    ASSERT_TRUE(comm.setPortOpen(true));
    ASSERT_TRUE(comm.setRThreshold(1));
    std::vector<int> events;
    QObject::connect(&comm, &SerialControl::OnComm, &comm, [&] { events.push_back(comm.CommEvent()); });
    auto* port = comm.findChild<QSerialPort*>();
    ASSERT_NE(port, nullptr);

    // What QSerialPort reports for an empty read.
    QMetaObject::invokeMethod(port, "errorOccurred", Qt::DirectConnection,
                              Q_ARG(QSerialPort::SerialPortError, QSerialPort::ReadError));
    Settle(50);
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(line.Write("\x01"));
    ASSERT_TRUE(WaitFor([&] { return !events.empty(); }));
    EXPECT_EQ(events, std::vector<int>{kEvReceive});

    // A line that really hung up is still given up at once.
    line.CloseMaster();
    line.CloseSlave();
    ASSERT_TRUE(WaitFor([&] { return !comm.PortOpen(); }));
    ASSERT_TRUE(WaitFor([&] { return events.size() == 2; }));
    EXPECT_EQ(events.back(), int(kEventDeviceLost));
}

struct SlowLine {
    const char* name;
    std::vector<std::string> simArgs;
};

class RepliesInPieces : public ::testing::TestWithParam<SlowLine> {};

// Each reply raises one receive event, however it trickles in.
TEST_P(RepliesInPieces, AreDecodedOnceEach)
{
    const int queries = RunLength(30, 10);
    WindowHarness h;
    ASSERT_TRUE(h.OpenOnModule(GetParam().simArgs)) << h.Error();
    frmMain& w = *h.window;
    EventWatch watch(w);
    for (int i = 0; i < queries; ++i) {
        h.c().txtValue[0]->setText("-");
        h.c().comDoOnce->click();
        ASSERT_TRUE(WaitFor([&] { return watch.receives == i + 1; })) << "query " << i;
        EXPECT_EQ(watch.last, kDefaultReply);
        EXPECT_EQ(h.c().txtValue[0]->text(), "25.00");
    }
    Settle(400);  // longer than any reply takes: no second event for one
    EXPECT_EQ(watch.events, queries);
    EXPECT_EQ(watch.defaultReplies, queries);
    EXPECT_EQ(h.c().lblErrCounter->text(), QString::number(queries));
    EXPECT_TRUE(h.boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Lines, RepliesInPieces,
                         ::testing::Values(SlowLine{"OneByteAtATime", {"--split", "1"}},
                                           SlowLine{"Late", {"--delay", "250"}},
                                           SlowLine{"LateInPairs", {"--delay", "100", "--split", "2"}},
                                           SlowLine{"PacedAt9600", {"--pace", "--split", "1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
