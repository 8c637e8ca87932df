#include "serial/QtSerialControl.h"
#include "tests/support/Emulation.h"
#include "tests/support/PtyPair.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QScopeGuard>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

using qz::QtSerialControl;
using qz::test::PtyPair;
using qz::test::WaitFor;

constexpr int kPort = 3;

// Delivers everything already posted (nothing new arrives from a silent line).
void DrainPosted()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

// Every OnComm with its CommEvent, and whether one came inside a call that
// the test made.
class EventLog : public QObject {
public:
    explicit EventLog(QtSerialControl& comm) : comm_(comm)
    {
        connect(&comm, &qz::SerialControl::OnComm, this, [this] {
            events.push_back(comm_.CommEvent());
            if (insideCall)
                ++deliveredInsideCall;
        });
    }

    qsizetype Count(int event) const { return std::count(events.begin(), events.end(), event); }

    std::vector<int> events;
    bool insideCall = false;
    int deliveredInsideCall = 0;

private:
    QtSerialControl& comm_;
};

class SerialControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        pty_ = std::make_unique<PtyPair>();
        ASSERT_TRUE(pty_->ok());
        ASSERT_FALSE(qz::test::LinkPort(dir_.path(), kPort, pty_->slavePath()).isEmpty());
        comm_ = MakeControl();
        log_ = std::make_unique<EventLog>(*comm_);
    }

    std::unique_ptr<QtSerialControl> MakeControl() const
    {
        // No scan: only the ports/ links of the test folder count.
        return std::make_unique<QtSerialControl>(
            qz::PortMap(dir_.path(), [] { return QStringList{}; }));
    }

    // The window's start-up followed by its port selection.
    void Open(QtSerialControl& comm, int threshold) const
    {
        ASSERT_TRUE(comm.setCommPort(kPort));
        ASSERT_TRUE(comm.setSettings("9600,N,8,1"));
        ASSERT_TRUE(comm.setInputMode(1));
        ASSERT_TRUE(comm.setInputLen(0));
        ASSERT_TRUE(comm.setPortOpen(true));
        ASSERT_TRUE(comm.setRThreshold(threshold));
    }

    void Send(const QByteArray& bytes, int waitingAfter)
    {
        ASSERT_TRUE(pty_->Write(bytes));
        ASSERT_TRUE(WaitFor([&] { return comm_->InBufferCount() >= waitingAfter; }))
            << "waiting " << comm_->InBufferCount() << " of " << waitingAfter;
        DrainPosted();
    }

    QTemporaryDir dir_;
    std::unique_ptr<PtyPair> pty_;
    std::unique_ptr<QtSerialControl> comm_;
    std::unique_ptr<EventLog> log_;
};

// ------------------------------------------------------------ receive

TEST_F(SerialControlTest, OneReceiveEventPerThresholdCrossing)
{
    Open(*comm_, 6);
    Send("abc", 3);
    EXPECT_TRUE(log_->events.empty());

    Send("def", 6);
    ASSERT_EQ(log_->events, std::vector<int>{qz::kEvReceive});
    EXPECT_EQ(comm_->Input(), "abcdef");
    EXPECT_EQ(comm_->InBufferCount(), 0);

    Send("ghijkl", 6);
    EXPECT_EQ(log_->events, (std::vector<int>{qz::kEvReceive, qz::kEvReceive}));

    // Still waiting bytes do not raise another event as more arrive.
    Send("mno", 9);
    EXPECT_EQ(log_->events.size(), 2u);
    EXPECT_EQ(comm_->Input(), "ghijklmno");
}

TEST_F(SerialControlTest, ThresholdZeroRaisesNothing)
{
    Open(*comm_, 0);
    Send("12345", 5);
    EXPECT_TRUE(log_->events.empty());
    EXPECT_EQ(comm_->Input(), "12345");
}

TEST_F(SerialControlTest, ThresholdOneAndOneWriteGiveOneEventAndEverything)
{
    Open(*comm_, 1);
    ASSERT_TRUE(pty_->Write("123456789"));
    ASSERT_TRUE(WaitFor([&] { return comm_->InBufferCount() == 9 && !log_->events.empty(); }));
    DrainPosted();
    EXPECT_EQ(log_->events, std::vector<int>{qz::kEvReceive});
    EXPECT_EQ(comm_->Input(), "123456789");
    EXPECT_EQ(comm_->Input(), "");
}

TEST_F(SerialControlTest, ThresholdSetOverWaitingBytesPostsOneEvent)
{
    Open(*comm_, 0);
    Send("12345", 5);
    log_->insideCall = true;
    ASSERT_TRUE(comm_->setRThreshold(5));
    log_->insideCall = false;
    EXPECT_TRUE(log_->events.empty()) << "delivered inside setRThreshold";
    ASSERT_TRUE(WaitFor([&] { return !log_->events.empty(); }));
    DrainPosted();
    EXPECT_EQ(log_->events, std::vector<int>{qz::kEvReceive});
}

// A receive event already posted must die with the bytes it was posted for,
// or a stale byte would be read as the next command's reply.
TEST_F(SerialControlTest, DiscardingCancelsAPostedReceiveEvent)
{
    const struct {
        const char* name;
        std::function<void(QtSerialControl&)> step;
        QByteArray left;  // what a read finds afterwards
    } cases[] = {
        {"prepare for a reply",
         [](QtSerialControl& c) {
             EXPECT_TRUE(c.setInBufferCount(0));
             EXPECT_TRUE(c.setInputLen(0));
             EXPECT_TRUE(c.setInputMode(1));
             EXPECT_TRUE(c.setRThreshold(0));
         },
         ""},
        {"discard only", [](QtSerialControl& c) { EXPECT_TRUE(c.setInBufferCount(0)); }, ""},
        {"threshold raised", [](QtSerialControl& c) { EXPECT_TRUE(c.setRThreshold(8)); }, "old"},
        {"threshold off", [](QtSerialControl& c) { EXPECT_TRUE(c.setRThreshold(0)); }, "old"},
    };
    Open(*comm_, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(comm_->setRThreshold(0));
        ASSERT_TRUE(comm_->setInBufferCount(0));
        Send("old", 3);
        log_->events.clear();
        ASSERT_TRUE(comm_->setRThreshold(3));  // posts a receive event
        c.step(*comm_);
        DrainPosted();
        EXPECT_TRUE(log_->events.empty());
        EXPECT_EQ(comm_->Input(), c.left);
    }
}

TEST_F(SerialControlTest, OnCommIsNeverDeliveredInsideACall)
{
    Open(*comm_, 0);
    Send("abcd", 4);
    log_->insideCall = true;
    comm_->setRThreshold(2);
    comm_->Input();
    comm_->setRThreshold(1);
    comm_->setInputLen(0);
    comm_->Output("x");
    comm_->setSettings("9600,N,8,1");
    log_->insideCall = false;
    ASSERT_TRUE(pty_->Write("efgh"));
    ASSERT_TRUE(WaitFor([&] { return !log_->events.empty(); }));
    log_->insideCall = true;
    comm_->Input();
    comm_->setInBufferCount(0);
    comm_->setPortOpen(false);
    log_->insideCall = false;
    DrainPosted();
    EXPECT_EQ(log_->deliveredInsideCall, 0);
}

TEST_F(SerialControlTest, InputLenLimitsOneRead)
{
    Open(*comm_, 0);
    Send("abcdef", 6);
    ASSERT_TRUE(comm_->setInputLen(4));
    EXPECT_EQ(comm_->Input(), "abcd");
    EXPECT_EQ(comm_->Input(), "ef");
    ASSERT_TRUE(comm_->setInputLen(0));
    EXPECT_FALSE(comm_->setInputLen(-1));
    EXPECT_EQ(comm_->InputLen(), 0);
}

TEST_F(SerialControlTest, ReceiveBufferIsBounded)
{
    constexpr qsizetype kBound = QtSerialControl::kInBufferBound;
    Open(*comm_, 0);
    QByteArray flood(kBound + 20000, '\0');
    for (qsizetype i = 0; i < flood.size(); ++i)
        flood[i] = char(i % 251);
    ASSERT_TRUE(pty_->Write(flood, 20000));
    ASSERT_TRUE(WaitFor([&] { return log_->Count(qz::kEventRxOver) > 0; }));
    // Let the rest of the flood arrive; the buffer stays at its bound.
    ASSERT_TRUE(pty_->Write("tail"));
    ASSERT_TRUE(WaitFor([&] { return pty_->SlaveInputWaiting() == 0; }));
    DrainPosted();
    EXPECT_EQ(comm_->InBufferCount(), kBound);
    EXPECT_EQ(log_->Count(qz::kEventRxOver), 1) << "one event per overflow, not per chunk";
    EXPECT_EQ(comm_->Input(), flood.first(kBound)) << "the oldest bytes are kept, in order";

    // Drained, the buffer takes bytes again; a new overflow is a new event.
    Send("fresh", 5);
    EXPECT_EQ(comm_->Input(), "fresh");
    ASSERT_TRUE(pty_->Write(flood, 20000));
    ASSERT_TRUE(WaitFor([&] { return log_->Count(qz::kEventRxOver) == 2; }));
}

// ------------------------------------------------------------ output

TEST_F(SerialControlTest, OutputWritesTheBytesUnchangedAndInOrder)
{
    EXPECT_FALSE(comm_->Output("closed"));
    Open(*comm_, 1);
    const QByteArray query = QByteArray::fromHex("010300000002C40B");
    const QByteArray binary = QByteArray::fromHex("000D0A0A0D11131BFF7F80");
    ASSERT_TRUE(comm_->Output(query));
    ASSERT_TRUE(comm_->Output(binary));
    const QByteArray expected = query + binary;
    EXPECT_EQ(pty_->Read(expected.size()).toHex(), expected.toHex());
}

// A tick or a click may come right behind a reply: the request waits until
// the line has been silent for Modbus RTU's 3.5 characters since the reply's
// last byte. The control saw the reply no sooner than the test wrote it, so
// the request's arrival less that time bounds the silence from below.
TEST_F(SerialControlTest, ARequestRightBehindAReplyWaitsForTheLinesSilence)
{
    Open(*comm_, 1);
    for (const long rate : {4800L, 9600L}) {
        ASSERT_TRUE(comm_->setSettings(QString("%1,N,8,1").arg(rate)));
        const QByteArray query = QByteArray::fromHex("010300000002C40B");
        ASSERT_TRUE(pty_->Write(QByteArray::fromHex("01030409C41770B646")));
        const auto replied = qz::line::Clock::now();
        ASSERT_TRUE(WaitFor([&] { return comm_->InBufferCount() >= 9; }));
        ASSERT_TRUE(comm_->setInBufferCount(0));
        ASSERT_TRUE(comm_->Output(query));
        EXPECT_EQ(pty_->Read(query.size()).toHex(), query.toHex()) << rate;
        EXPECT_GE(qz::line::Clock::now() - replied, qz::line::FrameGap::Rule(rate)) << rate;
    }
}

// ------------------------------------------------------------ opening

// A pty carries rate and stop bits but always 8 data bits without parity,
// so the frame format is only checked on real lines.
TEST_F(SerialControlTest, OpenAppliesTheSettingsToTheLine)
{
    const struct {
        const char* settings;
        speed_t speed;
        bool twoStop;
    } cases[] = {
        {"9600,N,8,1", B9600, false},
        {"19200,N,8,2", B19200, true},
        {"4800,n,8,1", B4800, false},
        {"115200,N,8,2", B115200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        for (bool alreadyOpen : {false, true}) {
            SCOPED_TRACE(alreadyOpen ? "set while open" : "set before opening");
            ASSERT_TRUE(comm_->setSettings(alreadyOpen ? "2400,N,8,1" : c.settings));
            ASSERT_TRUE(comm_->setCommPort(kPort));
            ASSERT_TRUE(comm_->setPortOpen(true));
            if (alreadyOpen) {
                ASSERT_TRUE(comm_->setSettings(c.settings));
            }
            termios tio{};
            ASSERT_EQ(::tcgetattr(pty_->slaveFd(), &tio), 0);
            EXPECT_EQ(::cfgetospeed(&tio), c.speed);
            EXPECT_EQ(::cfgetispeed(&tio), c.speed);
            EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStop);
            EXPECT_EQ(comm_->Settings(), c.settings);
            ASSERT_TRUE(comm_->setPortOpen(false));
        }
    }
}

TEST_F(SerialControlTest, SettingsTheLineRefusesLeaveThePreviousInForce)
{
    Open(*comm_, 1);
    ASSERT_TRUE(comm_->setSettings("19200,N,8,2"));
    // The rate goes through before the parity fails: it must be put back.
    EXPECT_FALSE(comm_->setSettings("4800,E,7,1"));
    EXPECT_EQ(comm_->Settings(), "19200,N,8,2");
    EXPECT_TRUE(comm_->PortOpen());
    termios tio{};
    ASSERT_EQ(::tcgetattr(pty_->slaveFd(), &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    ASSERT_TRUE(comm_->Output("ok"));
    EXPECT_EQ(pty_->Read(2), "ok");
}

TEST_F(SerialControlTest, OpenTwiceIsRefusedAndKeepsThePortOpen)
{
    Open(*comm_, 1);
    EXPECT_FALSE(comm_->setPortOpen(true));
    EXPECT_TRUE(comm_->PortOpen());
    EXPECT_EQ(comm_->OpenDevice(), QFileInfo(pty_->slavePath()).canonicalFilePath());
    EXPECT_TRUE(comm_->setPortOpen(false));
    EXPECT_FALSE(comm_->PortOpen());
    EXPECT_TRUE(comm_->setPortOpen(false)) << "closing a closed port is harmless";
}

TEST_F(SerialControlTest, MissingDeviceIsRefused)
{
    ASSERT_FALSE(qz::test::LinkPort(dir_.path(), 4, "/dev/ttyUSB97").isEmpty());
    for (int number : {4, 7}) {  // a link to nothing; no link and nothing scanned
        SCOPED_TRACE(number);
        ASSERT_TRUE(comm_->setCommPort(number));
        EXPECT_FALSE(comm_->setPortOpen(true));
        EXPECT_FALSE(comm_->PortOpen());
    }
    DrainPosted();
    EXPECT_TRUE(log_->events.empty());
}

TEST_F(SerialControlTest, HeldPortIsRefused)
{
    // Another name for the same device must not get round the lock.
    const QString alias = QDir(dir_.path()).filePath("alias");
    ASSERT_TRUE(QFile::link(pty_->slavePath(), alias));
    ASSERT_FALSE(qz::test::LinkPort(dir_.path(), 5, alias).isEmpty());

    Open(*comm_, 1);
    for (int number : {kPort, 5}) {
        SCOPED_TRACE(number);
        auto second = MakeControl();
        ASSERT_TRUE(second->setCommPort(number));
        EXPECT_FALSE(second->setPortOpen(true));
        EXPECT_FALSE(second->PortOpen());
    }
    // The holder is undisturbed.
    ASSERT_TRUE(comm_->Output("still"));
    EXPECT_EQ(pty_->Read(5), "still");

    // Released, the port opens for the next one.
    ASSERT_TRUE(comm_->setPortOpen(false));
    auto next = MakeControl();
    ASSERT_TRUE(next->setCommPort(5));
    EXPECT_TRUE(next->setPortOpen(true));
}

TEST_F(SerialControlTest, PortLockedByAnotherProgramIsRefused)
{
    const int other = ::open(pty_->slavePath().toLocal8Bit().constData(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(comm_->setCommPort(kPort));
    EXPECT_FALSE(comm_->setPortOpen(true));
    EXPECT_FALSE(comm_->PortOpen());
    ::close(other);
    EXPECT_TRUE(comm_->setPortOpen(true));
}

// Programs such as minicom mark a device with a UUCP lock file named after
// the device itself, whatever name the control was given for it.
TEST_F(SerialControlTest, UucpLockFileOfTheRealDeviceIsHonoured)
{
    const QString device = QFileInfo(pty_->slavePath()).canonicalFilePath();
    ASSERT_TRUE(device.startsWith("/dev/"));
    QFile lock("/var/lock/LCK.." + device.mid(5).replace('/', '_'));
    if (!QFileInfo("/var/lock").isWritable())
        GTEST_SKIP() << "no writable /var/lock";
    // A program killed on an earlier pty of this number (a test's SIGKILL)
    // leaves its lock file behind: stale once its pid is gone, as minicom
    // takes it.
    if (lock.open(QIODevice::ReadOnly)) {
        const qint64 pid = lock.readLine().trimmed().toLongLong();
        lock.close();
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
            GTEST_SKIP() << lock.fileName().toStdString() << " is held by the running process " << pid;
        lock.remove();
    }
    ASSERT_FALSE(lock.exists()) << "left over: " << lock.fileName().toStdString();
    const auto removeLock = qScopeGuard([&] { lock.remove(); });

    // A pid surely unused: the highest free one below the system's limit.
    QFile pidMax("/proc/sys/kernel/pid_max");
    ASSERT_TRUE(pidMax.open(QIODevice::ReadOnly));
    pid_t dead = pid_t(pidMax.readAll().trimmed().toLongLong()) - 1;
    while (dead > 1 && ::kill(dead, 0) == 0)
        --dead;

    // Named through a symlink, as a ports/ entry or a resolver may give it.
    const QString alias = QDir(dir_.path()).filePath("alias");
    ASSERT_TRUE(QFile::link(pty_->slavePath(), alias));
    QtSerialControl comm([alias](int) { return std::optional<QString>(alias); });

    const struct {
        const char* holder;
        pid_t pid;
        bool opens;
    } cases[] = {{"a running program", ::getppid(), false}, {"a program that ended", dead, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.holder);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(QByteArray::number(qint64(c.pid)).rightJustified(10) + "\n");
        lock.close();
        EXPECT_EQ(comm.setPortOpen(true), c.opens);
        EXPECT_EQ(comm.PortOpen(), c.opens);
        if (c.opens) {
            EXPECT_EQ(comm.OpenDevice(), device);
        }
        comm.setPortOpen(false);
    }
}

// ------------------------------------------------------------ losing the device

TEST_F(SerialControlTest, DeviceLostMidExchangeClosesOnceAndReopensLater)
{
    Open(*comm_, 8);
    auto* port = comm_->findChild<QSerialPort*>();
    ASSERT_NE(port, nullptr);
    QSignalSpy errors(port, &QSerialPort::errorOccurred);

    ASSERT_TRUE(comm_->Output(QByteArray::fromHex("010300000002C40B")));
    ASSERT_EQ(pty_->Read(8).size(), 8);
    Send(QByteArray::fromHex("010304"), 3);  // a reply cut short by the loss
    pty_->CloseMaster();

    ASSERT_TRUE(WaitFor([&] { return !log_->events.empty(); }));
    EXPECT_FALSE(comm_->PortOpen());
    // Watch a while: a hung-up line must not keep the control busy.
    QTest::qWait(1000);
    EXPECT_EQ(log_->events, std::vector<int>{qz::kEventDeviceLost});
    EXPECT_LT(errors.count(), 10) << "error storm";
    EXPECT_FALSE(comm_->Output("gone"));
    EXPECT_EQ(comm_->InBufferCount(), 0);

    // The adapter comes back (a new pty behind the same link).
    pty_ = std::make_unique<PtyPair>();
    ASSERT_TRUE(pty_->ok());
    ASSERT_FALSE(qz::test::LinkPort(dir_.path(), kPort, pty_->slavePath()).isEmpty());
    ASSERT_TRUE(comm_->setPortOpen(true));
    ASSERT_TRUE(comm_->Output("back"));
    EXPECT_EQ(pty_->Read(4), "back");
    Send("12345678", 8);
    EXPECT_EQ(log_->events, (std::vector<int>{qz::kEventDeviceLost, qz::kEvReceive}));
}

TEST_F(SerialControlTest, DeviceLostWhileIdle)
{
    Open(*comm_, 1);
    pty_->CloseSlave();  // no one else on the slave either
    pty_->CloseMaster();
    ASSERT_TRUE(WaitFor([&] { return !log_->events.empty(); }));
    QTest::qWait(300);
    EXPECT_EQ(log_->events, std::vector<int>{qz::kEventDeviceLost});
    EXPECT_FALSE(comm_->PortOpen());
}

// ------------------------------------------------------------ properties

TEST_F(SerialControlTest, SettingsTextsAcceptedAndRefused)
{
    const struct {
        const char* text;
        bool accepted;
        bool framed;  // parity or fewer data bits: a pty cannot carry them
    } cases[] = {
        {"9600,N,8,1", true, false},     {"19200,n,8,1", true, false},
        {"14400,N,8,1", true, false},    {"115200,N,8,2", true, false},
        {"4000000,N,8,1", true, false},  {" 9600 , N , 8 , 1 ", true, false},
        {"4800,E,7,2", true, true},      {"115200,O,8,1", true, true},
        {"300,M,5,1.5", true, true},     {"1200,S,6,1", true, true},
        {"", false, false},              {"9600", false, false},
        {"9600,N,8", false, false},      {"9600,N,8,1,1", false, false},
        {"9600;N;8;1", false, false},    {"9600,X,8,1", false, false},
        {"9600,NN,8,1", false, false},   {"9600,N,9,1", false, false},
        {"9600,N,4,1", false, false},    {"9600,N,8,3", false, false},
        {"9600,N,8,1.0", false, false},  {"0,N,8,1", false, false},
        {"-9600,N,8,1", false, false},   {"+9600,N,8,1", false, false},
        {"4000001,N,8,1", false, false}, {"99999999999,N,8,1", false, false},
        {"96OO,N,8,1", false, false},    {"9600.0,N,8,1", false, false},
    };
    constexpr const char* kPrevious = "2400,N,8,1";
    std::string skipped;
    for (bool open : {false, true}) {
        if (open)
            Open(*comm_, 1);
        for (const auto& c : cases) {
            if (open && c.framed)
                continue;
            const long rate = QString(c.text).section(',', 0, 0).trimmed().toLong();
            if (const std::string why = qz::test::WhyRateNotUnderEmulator(rate); open && c.accepted && !why.empty()) {
                skipped += std::string(" \"") + c.text + "\": " + why;
                continue;
            }
            SCOPED_TRACE(testing::Message() << '"' << c.text << "\" open=" << open);
            ASSERT_TRUE(comm_->setSettings(kPrevious));
            EXPECT_EQ(comm_->setSettings(c.text), c.accepted);
            EXPECT_EQ(comm_->Settings(), c.accepted ? QString(c.text).trimmed() : kPrevious);
            EXPECT_EQ(comm_->PortOpen(), open);
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "rows on the open port skipped, the others passed:" << skipped;
}

TEST_F(SerialControlTest, CommPortRangeAndRefusedWhileOpen)
{
    const struct {
        int number;
        bool accepted;
    } cases[] = {{1, true},    {16, true},   {255, true}, {0, false},
                 {-1, false},  {256, false}, {17, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        ASSERT_TRUE(comm_->setCommPort(9));
        EXPECT_EQ(comm_->setCommPort(c.number), c.accepted);
        EXPECT_EQ(comm_->CommPort(), c.accepted ? c.number : 9);
    }
    Open(*comm_, 1);
    EXPECT_FALSE(comm_->setCommPort(4));
    EXPECT_EQ(comm_->CommPort(), kPort);
}

TEST_F(SerialControlTest, EveryPropertyButOpenAndOutputWorksClosed)
{
    // The start-up's sequence, on a port that was never opened.
    ASSERT_FALSE(comm_->PortOpen());
    EXPECT_TRUE(comm_->setCommPort(12));
    EXPECT_TRUE(comm_->setInputMode(1));
    EXPECT_TRUE(comm_->setInputLen(0));
    EXPECT_TRUE(comm_->setInBufferCount(0));
    EXPECT_TRUE(comm_->setOutBufferCount(0));
    EXPECT_TRUE(comm_->setSThreshold(0));
    EXPECT_TRUE(comm_->setRThreshold(1));
    EXPECT_TRUE(comm_->setSettings("19200,N,8,1"));
    EXPECT_EQ(comm_->CommPort(), 12);
    EXPECT_EQ(comm_->RThreshold(), 1);
    EXPECT_EQ(comm_->InputMode(), 1);
    EXPECT_EQ(comm_->Settings(), "19200,N,8,1");
    EXPECT_EQ(comm_->InBufferCount(), 0);
    EXPECT_EQ(comm_->Input(), "");
    EXPECT_FALSE(comm_->Output("x"));

    // Values that the control cannot honour are refused, open or not.
    EXPECT_FALSE(comm_->setInputMode(2));
    EXPECT_FALSE(comm_->setInBufferCount(5));
    EXPECT_FALSE(comm_->setOutBufferCount(5));
    EXPECT_FALSE(comm_->setSThreshold(1));
    EXPECT_FALSE(comm_->setRThreshold(-1));
    EXPECT_FALSE(comm_->setRThreshold(int(QtSerialControl::kInBufferBound) + 1));
    EXPECT_EQ(comm_->RThreshold(), 1);
}

TEST_F(SerialControlTest, ClosingDiscardsWaitingBytesAndTheirEvent)
{
    Open(*comm_, 0);
    Send("late", 4);
    ASSERT_TRUE(comm_->setRThreshold(4));  // posted, not yet delivered
    ASSERT_TRUE(comm_->setPortOpen(false));
    DrainPosted();
    EXPECT_TRUE(log_->events.empty());
    EXPECT_EQ(comm_->InBufferCount(), 0);
}

}  // namespace
