// The operator's actions end to end: the real window and serial control,
// the module simulator (or a bare pty) behind ports/COM1.
#include "tests/support/InputCases.h"
#include "tests/window/WindowHarness.h"

#include <QEvent>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTextCursor>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using qz::test::Settle;
using qz::test::WaitFor;
using qz::test::WindowHarness;

// Each box the tests look at through its title must carry this text. It is compared as a whole
// QString, so a changed title in the window has to be changed here too.
const QString kAppTitle = QString::fromUtf8("QZ7731RVelmo温湿度传感器工具软件");
const QString kPortClosed = QString::fromUtf8("打开串口出错，请确定串口是否已被占用");

// A window on COM1 with a simulator behind it.
class WithModule : public ::testing::Test {
protected:
    // A helper that asserts returns only from itself when it fails, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE. Without that wrapper a test would go on with a window that has no
    // module behind it.
    void Start(std::vector<std::string> simArgs = {})
    {
        ASSERT_TRUE(h.OpenOnModule(std::move(simArgs))) << h.Error();
    }

    // The condition is tested between passes of the event loop, so a reply handled in one slot is
    // finished by the time this returns. That is why tests wait for the humidity box and then read
    // the other controls without waiting again. It gives false after WaitFor's default bound of
    // 10000 ms.
    bool Shows(const QLineEdit* box, const QString& text)
    {
        return WaitFor([&] { return box->text() == text; });
    }

    // GoogleTest makes a new fixture for each test, so every test has its own temporary folder,
    // simulator and window. The harness destroys the window first, then the control, then the
    // simulators.
    WindowHarness h;
};

TEST_F(WithModule, SingleQueryShowsReadingsEchoAndDump)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    h.Click(c.comDoOnce);
    // Echo and yellow lamp are set inside the click itself, so they are checked with no wait. A
    // wait here could let the reply in, which brings the green lamp to the front.
    EXPECT_EQ(c.txtCommand->text(), "01 03 00 00 00 02 C4 0B ");
    EXPECT_EQ(h.FrontLamp(), "ImgYellow");
    // The reply carries 0x1770 = 6000, shown as 60.00, and before it 0x09C4 = 2500, shown as
    // 25.00: registers hold hundredths.
    ASSERT_TRUE(Shows(c.txtValue[1], "60.00"));
    EXPECT_EQ(c.txtValue[0]->text(), "25.00");
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(h.FrontLamp(), "imgConnected");
    // Despite its name this label counts handled events, not failures: one good reply makes it 1.
    EXPECT_EQ(c.lblErrCounter->text(), "1");
    EXPECT_EQ(c.txtValue[0]->palette().color(QPalette::Text), Qt::black);
    EXPECT_TRUE(h.boxes.shown.empty());
}

TEST_F(WithModule, CorrectionsAreAddedToReadingsOfZeroAndAbove)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--temperature", "-2.00"}));
    const auto& c = h.c();
    // Were this correction applied to -2.00, the temperature box would read -0.50. The humidity,
    // 60.00, does take its -2 and becomes 58.00.
    c.txtTAdj->setText("1.5");
    c.txtHAdj->setText("-2");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(Shows(c.txtValue[1], "58.00"));
    EXPECT_EQ(c.txtValue[0]->text(), "-2.00");  // below zero: no correction
}

TEST_F(WithModule, ReadingsShownCarriesWhatTheBoxesShowAfterEachQueryReply)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--temperature", "-2.00"}));
    const auto& c = h.c();
    QSignalSpy shown(h.window.get(), &qz::frmMain::ReadingsShown);
    c.txtHAdj->setText("-2");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(WaitFor([&] { return shown.size() == 1; }));
    // The signal carries the corrected humidity, 60 - 2 = 58, and the temperature as it stands,
    // because a value below zero takes no correction.
    EXPECT_EQ(shown[0], QVariantList({-2.0, 58.0}));

    // One register: the humidity box keeps its text, and its reading.
    c.txtDataLength->setText("1");
    // A new correction makes a stale value visible: had the humidity been worked out again it
    // would be 65, so 58.0 in the second signal proves that the earlier reading was kept.
    c.txtHAdj->setText("5");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(WaitFor([&] { return shown.size() == 2; }));
    EXPECT_EQ(shown[1], QVariantList({-2.0, 58.0}));

    // An address reply shows no reading.
    const int events = c.lblErrCounter->text().toInt();
    h.Click(c.cmdReadAdd);
    // The event counter shows that the address reply has been handled. The short settling after it
    // gives an unwanted third signal time to arrive before the size is checked.
    ASSERT_TRUE(WaitFor([&] { return c.lblErrCounter->text().toInt() > events; }));
    Settle(100);
    EXPECT_EQ(shown.size(), 2);
}

TEST_F(WithModule, CountOneLeavesTheHumidityBoxAlone)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    // A text no reading could produce, so that any write to the humidity box shows.
    c.txtValue[1]->setText("keep");
    c.txtDataLength->setText("1");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(Shows(c.txtValue[0], "25.00"));
    // The dump takes three characters for each byte, a space and two hex digits. One register
    // gives 3 header bytes, 2 data bytes and 2 checksum bytes, so 7 * 3 = 21.
    EXPECT_EQ(c.txtState->toPlainText().size(), 21);  // 7 bytes
    EXPECT_EQ(c.txtValue[1]->text(), "keep");
}

TEST_F(WithModule, NegativeStartWritesNoBox)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    c.txtStartID->setText("-1");
    h.Click(c.comDoOnce);
    EXPECT_EQ(c.txtCommand->text(), "01 03 00 00 00 02 C4 0B ");  // -1 fits no byte: 0
    // No value box changes in this case, so the green lamp is what tells that the reply was
    // handled.
    ASSERT_TRUE(WaitFor([&] { return h.FrontLamp() == "imgConnected"; }));
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
    // The frame went out with start 0 and a full reply came back, yet both boxes keep their
    // start-up text: the start box's own -1 decides where readings go, not the byte that was sent.
    EXPECT_EQ(c.txtValue[0]->text(), "0");
    EXPECT_EQ(c.txtValue[1]->text(), "0");
}

TEST_F(WithModule, WordFFFFShowsZeroAndCountsTwice)
{
    // -0.01 degrees is -1 in hundredths, which is 0xFFFF as a 16-bit word.
    ASSERT_NO_FATAL_FAILURE(Start({"--temperature", "-0.01"}));  // register 0xFFFF
    const auto& c = h.c();
    // The box holds "0" from the start, so it needs another text first; otherwise the "0" expected
    // below would pass with nothing written.
    c.txtValue[0]->setText("x");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(Shows(c.txtValue[1], "60.00"));
    EXPECT_EQ(c.txtValue[0]->text(), "0");
    // One count is for the reply event and one more for the 0xFFFF word; an ordinary reply leaves
    // 1 here.
    EXPECT_EQ(c.lblErrCounter->text(), "2");
}

TEST_F(WithModule, BadChecksumRepliesAreStillRead)
{
    // The window shows readings without regard to the checksum. A change that drops replies on a
    // checksum mismatch would break this behaviour and fail here.
    ASSERT_NO_FATAL_FAILURE(Start({"--bad-crc"}));
    h.Click(h.c().comDoOnce);
    ASSERT_TRUE(Shows(h.c().txtValue[1], "60.00"));
    EXPECT_EQ(h.c().txtValue[0]->text(), "25.00");
}

// What reaches the screen, in order: the paint events of the watched
// controls and the replies the window handled.
class ScreenLog : public QObject {
public:
    // The widget's pointer is the key under which the filter finds the name, so the name is stored
    // before any event can reach the filter.
    void Watch(QWidget* widget, std::string name)
    {
        names_[widget] = std::move(name);
        widget->installEventFilter(this);
    }
    void Reply() { events.push_back("reply"); }
    bool Painted(const std::string& name) const { return Index(name) >= 0; }
    // Position of the first `name` in the log at or after `from`, or -1.
    int Index(const std::string& name, int from = 0) const
    {
        // A negative start is taken as 0, so the -1 of an earlier failed search means a search
        // from the beginning. Callers that need "after the reply" must therefore check that a
        // reply is in the log first.
        for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < events.size(); ++i)
            if (events[i] == name)
                return static_cast<int>(i);
        return -1;
    }
    // Paints and replies share one list, so comparing two positions tells which came first.
    std::vector<std::string> events;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sees a paint event before the widget does. The entry therefore marks the
        // moment the paint is delivered, and handing the event on to the base class lets the
        // widget still draw itself.
        if (event->type() == QEvent::Paint && names_.count(watched))
            events.push_back(names_[watched]);
        return QObject::eventFilter(watched, event);
    }

private:
    std::map<QObject*, std::string> names_;
};

// The shown window with the lamps, the counters and the dump box watched.
struct ShownWindow {
    explicit ShownWindow(WindowHarness& h)
    {
        // Showing, exposing and settling come before the first Watch, so the paints of the
        // window's first appearance stay out of the log.
        h.window->show();
        // EXPECT is used because GoogleTest's fatal assertions return from a void function and do
        // not compile in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(h.window.get()));
        Settle(50);
        const auto& c = h.c();
        log.Watch(c.ImgYellow, "yellow");
        log.Watch(c.imgConnected, "green");
        // A text box is a scroll area that paints its contents in its viewport, so a filter on the
        // box itself would miss the text being drawn.
        log.Watch(c.txtState->viewport(), "dump");
        log.Watch(c.lblErrCounter, "errors");
        // With the log as context object, Qt ends the connection when the log is destroyed. That
        // matters because this struct is a local of the test and goes before the window in the
        // fixture does.
        QObject::connect(h.window.get(), &qz::frmMain::EventHandled, &log,
                         [this](int, const QByteArray& bytes) {
                             // Events that brought no bytes are no reply and would put a false
                             // "reply" in the order.
                             if (!bytes.isEmpty())
                                 log.Reply();
                         });
    }
    ScreenLog log;
};

// A reply that is not in at once: a module that answers late, and a paced
// line at 9600, where a reply takes some 21 ms.
class AwaitedReply : public WithModule, public ::testing::WithParamInterface<std::vector<std::string>> {};

// Shows a dump as a reply before would have left it, painted.
void LeaveADump(WindowHarness& h, ScreenLog& log)
{
    // Emptying a box that is already empty need not repaint it, so there has to be text on the
    // screen for the next query to remove.
    h.c().txtState->ShowDump(" 01 03 04");
    Settle(50);
    // Clearing after the paint has settled means that the next "dump" entry belongs to what the
    // test does next.
    log.events.clear();
}

TEST_P(AwaitedReply, YellowLampAndEmptiedDumpReachTheScreenBeforeIt)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ShownWindow shown(h);
    LeaveADump(h, shown.log);
    h.Click(h.c().comDoOnce);
    const auto& log = shown.log;
    // The green lamp in front, painted after the reply.
    ASSERT_TRUE(WaitFor([&] { return log.Painted("reply") && log.Index("green", log.Index("reply")) >= 0; }));
    ASSERT_TRUE(log.Painted("yellow"));
    ASSERT_TRUE(log.Painted("dump"));
    // Index gives the first occurrence, so this holds if at least one such paint came before the
    // reply. A window that repaints only once the reply is in would have its first "yellow" after
    // it.
    EXPECT_LT(log.Index("yellow"), log.Index("reply"));
    EXPECT_LT(log.Index("dump"), log.Index("reply"));
}

// The second query on such a line, the dump box holding the first reply:
// it is emptied on the screen too while the reply is awaited.
TEST_P(AwaitedReply, DumpOfTheReplyBeforeIsEmptiedOnTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    const auto& c = h.c();
    ShownWindow shown(h);
    h.Click(c.comDoOnce);
    ASSERT_TRUE(WaitFor([&] { return c.txtState->toPlainText() == " 01 03 04 09 C4 17 70 B6 46"; }));
    // The first reply's own repaint must be over before the log is cleared. Arriving later, it
    // would pass for the emptying done by the second query.
    Settle(50);
    auto& log = shown.log;
    log.events.clear();
    h.Click(c.comDoOnce);
    // Waiting for a dump paint after the second reply makes sure that its text has been drawn too,
    // so the log holds both paints: the emptied box and the refilled one.
    ASSERT_TRUE(WaitFor([&] { return log.Painted("reply") && log.Index("dump", log.Index("reply")) >= 0; }));
    ASSERT_TRUE(log.Painted("dump"));
    EXPECT_LT(log.Index("dump"), log.Index("reply"));
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
}

INSTANTIATE_TEST_SUITE_P(Lines, AwaitedReply,
                         ::testing::Values(std::vector<std::string>{"--delay", "300"},
                                           std::vector<std::string>{"--pace"}));

// A program that starts each query from the reply before (as a script on
// the window's signals would) still sees the window drawn between replies.
TEST_F(WithModule, BackToBackQueriesStillReachTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ShownWindow shown(h);
    int replies = 0;
    // The shown window connected its log first, and Qt calls slots in the order of connection, so
    // each reply is logged before this slot sends the next query. The click sends query 1 and
    // replies 1 to 29 each send one more, which ends the chain at reply 30.
    QObject::connect(h.window.get(), &qz::frmMain::EventHandled, h.window.get(),
                     [&](int, const QByteArray& bytes) {
                         if (!bytes.isEmpty() && ++replies < 30)
                             h.window->SingleQuery();
                     });
    h.Click(h.c().comDoOnce);
    ASSERT_TRUE(WaitFor([&] { return replies == 30; }));
    const auto& log = shown.log;
    const int firstReply = log.Index("reply");
    int lastReply = -1;
    // Steps from reply to reply by searching from one past the last hit, and stops at -1 with the
    // position of the last one kept.
    for (int i = firstReply; i >= 0; i = log.Index("reply", i + 1))
        lastReply = i;
    const auto between = std::count_if(log.events.begin() + firstReply, log.events.begin() + lastReply,
                                       [](const std::string& event) { return event != "reply"; });
    // Thirty replies have 29 gaps between them. Asking for 10 paints leaves Qt free to merge
    // repaints, yet fails if the window is drawn only once the chain has ended.
    EXPECT_GE(between, 10);
}

TEST_F(WithModule, SilentModuleYellowLampIsPainted)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
    ShownWindow shown(h);
    LeaveADump(h, shown.log);
    h.Click(h.c().comDoOnce);
    // No reply can come from a silent module, so both paints can stem only from the query. The
    // dump was given text first, so its emptying has something to repaint.
    EXPECT_TRUE(WaitFor([&] { return shown.log.Painted("yellow") && shown.log.Painted("dump"); }));
    EXPECT_EQ(h.FrontLamp(), "ImgYellow");
}

TEST_F(WithModule, EveryPolledReplyReachesTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ShownWindow shown(h);
    const auto& c = h.c();
    c.txtTimerSet->setText("50");
    h.Click(c.cmdOneM);
    ASSERT_TRUE(WaitFor([&] { return c.lblCounter->text() == "6"; }));
    h.Click(c.cmdStopOnce);
    // A query may still be awaiting its reply when polling stops. The lamp goes green again once
    // that reply is handled, so the log is then complete but for the paints.
    ASSERT_TRUE(WaitFor([&] { return h.FrontLamp() == "imgConnected"; }));
    Settle(100);
    // After the last reply handled, its lamp, counter and dump were painted.
    const auto& events = shown.log.events;
    // The search runs backwards, so it stops at the last reply. The range from the log's end to it
    // holds what was logged afterwards, in reverse order, which does not matter for the membership
    // test.
    const auto lastReply = std::find(events.rbegin(), events.rend(), "reply");
    ASSERT_NE(lastReply, events.rend());
    const std::vector<std::string> after(events.rbegin(), lastReply);
    for (const char* name : {"green", "errors"})
        EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name;
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
    // What is on the screen there is the box as it stands, the last reply's line.
    const QImage screen = h.window->screen()->grabWindow(h.window->winId()).toImage();
    // The box's corner is turned into window coordinates to cut its part out of the screenshot.
    // They count as image pixels as long as the device pixel ratio is 1.
    const QRect dump(c.txtState->mapTo(h.window.get(), QPoint()), c.txtState->size());
    // One side is what the screen shows, the other the box drawn afresh. Both are converted to one
    // pixel format, because images of different formats can compare unequal with the same picture.
    EXPECT_EQ(screen.copy(dump).convertToFormat(QImage::Format_RGB32),
              c.txtState->grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// What the operator did in the dump box (a selection, typed text) goes with
// the next query, whose reply stands there alone, as after any other.
TEST_F(WithModule, NextReplyReplacesWhatTheOperatorDidInTheDump)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    h.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(h.window.get()));
    const QString reply = " 01 03 04 09 C4 17 70 B6 46";
    for (const bool typed : {false, true}) {
        h.Click(c.comDoOnce);
        ASSERT_TRUE(WaitFor([&] { return c.txtState->toPlainText() == reply; }));
        Settle(20);
        QTextCursor cursor(c.txtState->document());
        // A new cursor stands at the start, so moving it to the end with the anchor kept selects
        // the whole text. In the second round insertText then replaces that selection, leaving
        // just "typed".
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        if (typed)
            cursor.insertText("typed");
        c.txtState->setTextCursor(cursor);
        h.Click(c.comDoOnce);
        // In the round without typing the text already equals the reply before the click. The wait
        // still means something because the query empties the box within the click, so the text
        // has to come back with the new reply.
        ASSERT_TRUE(WaitFor([&] { return c.txtState->toPlainText() == reply; })) << typed;
        EXPECT_FALSE(c.txtState->textCursor().hasSelection()) << typed;
        // With an undo step left, the operator could bring back the text from before this reply.
        EXPECT_FALSE(c.txtState->document()->isUndoAvailable()) << typed;
    }
}

TEST_F(WithModule, SilentModuleLeavesTheYellowLamp)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
    const auto& c = h.c();
    h.Click(c.comDoOnce);
    // Nothing is expected to happen, so there is no condition to wait for; the time is spent and
    // the state is then checked to be that of the query alone.
    Settle(300);
    EXPECT_EQ(h.FrontLamp(), "ImgYellow");
    EXPECT_EQ(c.txtState->toPlainText(), "");
    EXPECT_EQ(c.txtValue[0]->text(), "0");
    EXPECT_EQ(c.lblErrCounter->text(), "0");
    EXPECT_TRUE(h.boxes.shown.empty());
}

TEST_F(WithModule, PollingCountsTicksAndReplies)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    c.txtTimerSet->setText("50");
    h.Click(c.cmdOneM);
    // Starting sets both counters to 1, not 0. Each tick then adds one to the first and each reply
    // event one to the second, so they are equal again when every query has been answered.
    EXPECT_EQ(c.lblCounter->text(), "1");
    EXPECT_EQ(c.lblErrCounter->text(), "1");
    EXPECT_TRUE(h.window->Timer2()->isActive());
    EXPECT_EQ(h.window->Timer2()->interval(), 50);
    ASSERT_TRUE(WaitFor([&] { return c.lblCounter->text().toInt() >= 6; }));
    h.Click(c.cmdStopOnce);
    EXPECT_FALSE(h.window->Timer2()->isActive());
    // every tick's query gets its one reply event
    ASSERT_TRUE(WaitFor([&] { return c.lblErrCounter->text() == c.lblCounter->text(); }));
    const QString counted = c.lblCounter->text();
    // Four times the interval of 50 ms: a timer that still ran would have moved the counter.
    Settle(200);
    EXPECT_EQ(c.lblCounter->text(), counted);
    EXPECT_EQ(c.txtValue[0]->text(), "25.00");
    EXPECT_TRUE(h.boxes.shown.empty());
}

TEST_F(WithModule, ReadAddressThenChangeAddressMovesTheModule)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--address", "7"}));
    const auto& c = h.c();
    h.Click(c.cmdReadAdd);
    EXPECT_EQ(c.txtCommand->text(), "FA 25 02 00 00 01 99 FE ");
    // Reading the address does not bring the yellow lamp to the front as a query does, so the lamp
    // cannot be used to wait for this reply.
    EXPECT_EQ(h.FrontLamp(), "imgConnected");
    ASSERT_TRUE(Shows(c.txtSetID[0], "7"));
    // The address found also goes into the station box, which is what lets the later query reach
    // the module without anyone typing its address.
    EXPECT_EQ(c.txtStationID->text(), "7");

    c.txtSetID[1]->setText("2");
    h.Click(c.cmdChangeID);
    // Eighteen characters are the first six bytes at three each. The frame is sent to the old
    // address, 07, and carries the new one, 00 02; the two checksum bytes are left out.
    EXPECT_EQ(c.txtCommand->text().left(18), "07 06 0B 00 00 02 ");
    ASSERT_TRUE(Shows(c.txtSetID[0], "2"));
    EXPECT_EQ(c.txtStationID->text(), "2");

    h.Click(c.comDoOnce);  // the query now goes to the module's new address
    ASSERT_TRUE(Shows(c.txtValue[1], "60.00"));
    EXPECT_EQ(c.txtCommand->text(), "02 03 00 00 00 02 C4 38 ");
}

TEST_F(WithModule, CalibrationMovesTheModulesReading)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    // The value comes from the box's start-up text: -80 is 0xFFB0 as a 16-bit word, the FF B0 in
    // the echo.
    h.Click(c.cmdSet[0]);  // -80: -0.80 degrees
    EXPECT_EQ(c.txtCommand->text(), "FA 06 0A 00 FF B0 DF DD ");
    // Each reply in whole before the next command: the box already shows
    // address 1 at start, and a reply's tail that lands after the next
    // command's flush would be read as part of that command's reply.
    ASSERT_TRUE(WaitFor([&] { return c.txtState->toPlainText() == " 01 06 0A 00 FF B0 CA 56"; }));
    // The box would read 1 even without the second reply, so it is set to another number first;
    // finding 1 again shows that the reply wrote it.
    c.txtSetID[0]->setText("9");
    h.Click(c.cmdSet[1]);  // 200: +2.00 %RH
    EXPECT_EQ(c.txtCommand->text(), "FA 06 0A 02 00 C8 3F CF ");
    ASSERT_TRUE(WaitFor([&] { return c.txtState->toPlainText() == " 01 06 0A 02 00 C8 2A 44"; }));
    EXPECT_EQ(c.txtSetID[0]->text(), "1");
    h.Click(c.comDoOnce);
    ASSERT_TRUE(Shows(c.txtValue[1], "62.00"));
    // The module itself now reports the shifted values: 25.00 - 0.80 = 24.20, and 60.00 + 2.00 =
    // 62.00 above.
    EXPECT_EQ(c.txtValue[0]->text(), "24.20");
}

TEST_F(WithModule, PortVanishingMidPollIsToldOnceAndPollingResumes)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    c.txtTimerSet->setText("50");
    h.Click(c.cmdOneM);
    ASSERT_TRUE(Shows(c.txtValue[0], "25.00"));
    h.StopSim(1);
    ASSERT_TRUE(WaitFor([&] { return !h.window->CommReady(); }));
    // Six intervals of 50 ms pass with the timer still running. A window that told of the lost
    // port on every tick would have recorded several boxes by now.
    Settle(300);
    EXPECT_EQ(h.boxes.Texts(), QStringList{kPortClosed});
    EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    EXPECT_TRUE(h.window->Timer2()->isActive());

    // The new module reports another temperature, so "30.00" can only come from it and not from a
    // text left over from the first one.
    ASSERT_TRUE(h.StartSim(1, {"--temperature", "30"}).Running());
    // Choosing the port in the list again is what reopens it; polling was not stopped, so the
    // running timer picks up the queries from there.
    WindowHarness::Choose(c.Combo1, 0);
    ASSERT_TRUE(h.window->CommReady());
    ASSERT_TRUE(Shows(c.txtValue[0], "30.00"));
    EXPECT_EQ(h.boxes.shown.size(), 1U);
}

TEST_F(WithModule, NoSecondBoxStacksWhilePollingMeetsAClosedPort)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto& c = h.c();
    // The box stays "open" for a while, running the event loop as a modal box does.
    h.boxes.whileOpen = [] { Settle(400); };
    // The port is closed behind the window's back, so the window still counts itself ready and
    // finds out when it next tries to query.
    h.comm->setPortOpen(false);
    c.txtTimerSet->setText("50");
    h.Click(c.cmdOneM);
    ASSERT_TRUE(WaitFor([&] { return !h.boxes.shown.empty(); }));
    // The box's 400 ms span eight polling intervals, and the same time again passes after it has
    // closed. Ticks in the first part could stack a second box, those in the second part could
    // open another one.
    Settle(400);
    EXPECT_EQ(h.boxes.maxOpen, 1);
    EXPECT_EQ(h.boxes.Texts(), QStringList{kPortClosed});
}

// ---------------------------------------------------------------- checks

using qz::test::QueryCheckCase;

class QueryChecks : public ::testing::TestWithParam<QueryCheckCase> {};

TEST_P(QueryChecks, FirstFailingBoxIsReported)
{
    WindowHarness h;
    // There is no comm.set and no ports entry, so the port stays closed. Input that passes every
    // check then still ends in a box, the one for the closed port.
    h.Open();
    const auto& c = h.c();
    const QueryCheckCase& q = GetParam();
    c.txtStationID->setText(QString::fromUtf8(q.station));
    c.txtFunID->setText(QString::fromUtf8(q.function));
    c.txtDataLength->setText(QString::fromUtf8(q.length));
    c.txtStartID->setText(QString::fromUtf8(q.start));
    c.txtState->setPlainText("old");
    h.Click(c.comDoOnce);
    ASSERT_EQ(h.boxes.shown.size(), 1U);
    const QString expected = *q.refusal ? QString::fromUtf8(q.refusal) : kPortClosed;
    EXPECT_EQ(h.boxes.shown[0].text, expected);
    EXPECT_EQ(h.boxes.shown[0].title, kAppTitle);
    // the checks stop before the dump box is emptied; the port test after it
    EXPECT_EQ(c.txtState->toPlainText(), *q.refusal ? "old" : "");
    // An empty command shows that neither a refused input nor a closed port got as far as building
    // a frame.
    EXPECT_EQ(h.window->exchange().CmdText, "");
}

INSTANTIATE_TEST_SUITE_P(Order, QueryChecks, ::testing::ValuesIn(qz::test::QueryCheckCases()));

// The bytes of the query frame, read on the far side of a bare pty.
struct QueryBytes {
    const char* station;
    const char* function;
    const char* length;
    const char* start;
    // The text is not copied: the pointer must stay good until the test has run, so it points to a
    // literal or a string at namespace scope.
    const char* echo;
    // Bytes of the whole reply, 3 of header, 2 for each register and 2 of checksum: 9 for two
    // registers, 7 for one, 5 for none.
    int threshold;
};

class QueryFrameBytes : public ::testing::TestWithParam<QueryBytes> {};

TEST_P(QueryFrameBytes, BoxesBecomeFrameBytes)
{
    WindowHarness h;
    qz::test::PtyPair* const line = h.OpenOnPty();
    ASSERT_TRUE(line) << h.Error();
    auto& pty = *line;
    const auto& c = h.c();
    const QueryBytes& q = GetParam();
    c.txtStationID->setText(q.station);
    c.txtFunID->setText(q.function);
    c.txtDataLength->setText(q.length);
    c.txtStartID->setText(q.start);
    h.Click(c.comDoOnce);
    EXPECT_EQ(c.txtCommand->text(), q.echo);
    // The control raises its receive event once this many bytes are in, so the threshold has to
    // match the number of registers asked for.
    EXPECT_EQ(h.comm->RThreshold(), q.threshold);
    EXPECT_EQ(h.window->exchange().ReplyLen, q.threshold);
    EXPECT_EQ(h.window->exchange().ReplyKind, 1);
    const QByteArray sent = pty.Read(8);
    // The bytes read from the line are put through the same echo function, so one expected text
    // checks both what the window shows and what it sent.
    EXPECT_EQ(QString::fromStdString(qz::CommandEcho(
                  {reinterpret_cast<const std::uint8_t*>(sent.constData()),
                   static_cast<std::size_t>(sent.size())})),
              q.echo);
    EXPECT_TRUE(h.boxes.shown.empty());
}

// Mind the order: register before count, while QueryBytes lists length before start. The expected
// text comes from the program's own frame builder, so these cases check how box texts become
// bytes, not the checksum.
std::string Echo(std::uint8_t s, std::uint8_t f, std::uint8_t r, std::uint8_t n)
{
    return qz::CommandEcho(qz::QueryFrame(s, f, r, n));
}

// These strings live for the whole run because the cases below keep pointers into them.
const std::string kF35 = Echo(1, 4, 0, 2), kF25 = Echo(1, 2, 0, 2), kF2555 = Echo(1, 0, 0, 2),
                  kS29 = Echo(2, 3, 0, 2), kS0 = Echo(0, 3, 0, 2), kL29 = Echo(1, 3, 0, 2),
                  kL0 = Echo(1, 3, 0, 0), kLneg = Echo(1, 3, 0, 0), kStart = Echo(1, 3, 7, 1);

// The function box rounds halves to the even number: 3.5 gives 4, 2.5 gives 2, and 255.5 gives
// 256, which fits no byte and is sent as 0. The other boxes drop the fraction: station 2.9 gives
// 2, start 7.9 gives 7. Station 300 and length -1 also become 0, and the length then awaits a
// reply of 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    SkipMode, QueryFrameBytes,
    ::testing::Values(QueryBytes{"1", "3.5", "2", "0", kF35.c_str(), 9},
                      QueryBytes{"1", "2.5", "2", "0", kF25.c_str(), 9},
                      QueryBytes{"1", "255.5", "2", "0", kF2555.c_str(), 9},
                      QueryBytes{"2.9", "3", "2", "0", kS29.c_str(), 9},
                      QueryBytes{"-0.5", "3", "2", "0", kS0.c_str(), 9},
                      QueryBytes{"300", "3", "2", "0", kS0.c_str(), 9},
                      QueryBytes{"1", "3", "2.9", "0", kL29.c_str(), 9},
                      QueryBytes{"1", "3", "0", "0", kL0.c_str(), 5},
                      QueryBytes{"1", "3", "-1", "0", kLneg.c_str(), 5},
                      QueryBytes{"1", "3", "1", "7.9", kStart.c_str(), 7}));

TEST(Query, ClosedPortMessageRedLampAndNotReady)
{
    WindowHarness h;
    ASSERT_TRUE(h.OpenOnModule()) << h.Error();
    const auto& c = h.c();
    c.txtCommand->setText("before");
    h.comm->setPortOpen(false);
    h.Click(c.comDoOnce);
    h.Click(c.comDoOnce);
    EXPECT_EQ(h.boxes.Texts(), (QStringList{kPortClosed, kPortClosed}));  // every click
    EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    EXPECT_FALSE(h.window->CommReady());
    // A query writes its echo only when the port is open. The address and calibration commands
    // differ: they show their echo on a closed port as well.
    EXPECT_EQ(c.txtCommand->text(), "before");
}

struct IntervalCase {
    const char* text;
    const char* message;  // "" when accepted
    // Read only for accepted texts; refused ones carry 0 as a filler.
    int interval;
};

class PollingInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(PollingInterval, IsCheckedAndSet)
{
    WindowHarness h;
    h.Open();
    const auto& c = h.c();
    // A value that no start of polling gives, so the 1 below proves that the click resets the
    // counter even when it refuses the interval.
    c.lblCounter->setText("77");
    c.txtTimerSet->setText(QString::fromUtf8(GetParam().text));
    h.Click(c.cmdOneM);
    EXPECT_EQ(c.lblCounter->text(), "1");
    EXPECT_EQ(c.lblErrCounter->text(), "1");
    if (*GetParam().message) {
        EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8(GetParam().message)});
        EXPECT_FALSE(h.window->Timer2()->isActive());
    } else {
        EXPECT_TRUE(h.boxes.shown.empty());
        EXPECT_TRUE(h.window->Timer2()->isActive());
        EXPECT_EQ(h.window->Timer2()->interval(), GetParam().interval);
        // Qt's default coarse timer may be off by about 5 percent of the interval; the precise
        // type keeps to milliseconds.
        EXPECT_EQ(h.window->Timer2()->timerType(), Qt::PreciseTimer);
    }
}

// Two messages that differ in the lower limit they name: this one answers a text that is no
// number, the other a number outside the range.
constexpr const char* k100 = "你输入的定时时长格式有误，应该为数字，值范围为100-60000!";
constexpr const char* k50 = "你输入的定时时长格式有误，应该为数字，值范围为50-60000!";

// A fraction above the upper limit still passes: 60000.9 is accepted and rounds to 60001, while
// 60001 itself is refused. Halves round to the even number, so 50.5 gives 50.
INSTANTIATE_TEST_SUITE_P(Texts, PollingInterval,
                         ::testing::Values(IntervalCase{"49.9", k50, 0},
                                           IntervalCase{"60001", k50, 0},
                                           IntervalCase{"60000.9", "", 60001},
                                           IntervalCase{"50.5", "", 50},
                                           IntervalCase{"1000", "", 1000},
                                           IntervalCase{"", k100, 0},
                                           IntervalCase{"abc", k100, 0}));

TEST(Polling, TickResetsABadLengthAndCountsOnlyWhileReady)
{
    WindowHarness h;
    h.Open();
    const auto& c = h.c();
    ASSERT_FALSE(h.window->CommReady());
    c.txtDataLength->setText("x");
    // Above the wrap limit, so the tick takes it back to 0. A ready window would then add one;
    // this one is not ready and stays at 0, also on the second tick.
    c.lblCounter->setText("70000");
    h.window->PollingTick();
    EXPECT_EQ(c.txtDataLength->text(), "1");
    EXPECT_EQ(c.lblCounter->text(), "0");
    h.window->PollingTick();
    EXPECT_EQ(c.lblCounter->text(), "0");
    EXPECT_TRUE(h.boxes.shown.empty());
}

TEST(Polling, CounterWrapsAfter65536)
{
    WindowHarness h;
    // Nobody answers on the bare pty and the timer is not started, so the counter moves by the
    // direct calls below and nothing else.
    ASSERT_TRUE(h.OpenOnPty()) << h.Error();
    ASSERT_TRUE(h.window->CommReady());
    const auto& c = h.c();
    c.lblCounter->setText("65535");
    h.window->PollingTick();
    EXPECT_EQ(c.lblCounter->text(), "65536");
    // At 65536 the counter goes back to 0 before this tick is added, so 1 follows and 0 is not
    // seen while the window is ready.
    h.window->PollingTick();
    EXPECT_EQ(c.lblCounter->text(), "1");
}

class ChangeAddressChecks : public ::testing::TestWithParam<qz::test::AddressCheckCase> {};

TEST_P(ChangeAddressChecks, MessagesAndFrames)
{
    WindowHarness h;
    h.Open();  // port closed: the echo is shown, nothing is written
    const auto& c = h.c();
    c.txtSetID[0]->setText(QString::fromUtf8(GetParam().current));
    c.txtSetID[1]->setText(QString::fromUtf8(GetParam().next));
    // Tells a refusal from a sent command: the checks come before the echo is written, so refused
    // input leaves this text in place.
    c.txtCommand->setText("before");
    h.Click(c.cmdChangeID);
    if (*GetParam().refusal) {
        EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8(GetParam().refusal)});
        EXPECT_EQ(c.txtCommand->text(), "before");
    } else {
        EXPECT_TRUE(h.boxes.shown.empty());
        EXPECT_EQ(c.txtCommand->text(), QString::fromStdString(GetParam().echo));
        // Unlike a query, this command meets a closed port with the red lamp alone and no message
        // box.
        EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
        EXPECT_EQ(h.window->exchange().ReplyKind, 5);
        // The awaited reply is set up even though nothing was written: kind 5 with 6 bytes, where
        // a query has kind 1 and a length that depends on the register count.
        EXPECT_EQ(h.comm->RThreshold(), 6);
        EXPECT_FALSE(h.window->CommReady());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangeAddressChecks,
                         ::testing::ValuesIn(qz::test::AddressCheckCases()));

class CalibrationChecks : public ::testing::TestWithParam<qz::test::CalibrationCheckCase> {};

TEST_P(CalibrationChecks, MessagesAndFrames)
{
    WindowHarness h;
    h.Open();
    const auto& c = h.c();
    // One index picks both the value box and its button, so a case cannot mix the temperature text
    // with the humidity command.
    const auto i = static_cast<std::size_t>(GetParam().index);
    c.txtsetValue[i]->setText(QString::fromUtf8(GetParam().value));
    c.txtCommand->setText("before");
    h.Click(c.cmdSet[i]);
    if (*GetParam().refusal) {
        EXPECT_EQ(h.boxes.Texts(), QStringList{QString::fromUtf8(GetParam().refusal)});
        EXPECT_EQ(c.txtCommand->text(), "before");
    } else {
        EXPECT_TRUE(h.boxes.shown.empty());
        EXPECT_EQ(c.txtCommand->text(), GetParam().echo);
        EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CalibrationChecks,
                         ::testing::ValuesIn(qz::test::CalibrationCheckCases()));

TEST(Commands, ClosedPortShowsTheEchoAndTheRedLampOnly)
{
    WindowHarness h;
    h.Open();
    const auto& c = h.c();
    c.lblCounter->setText("5");
    h.Click(c.cmdReadAdd);
    EXPECT_EQ(c.txtCommand->text(), "FA 25 02 00 00 01 99 FE ");
    EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    EXPECT_TRUE(h.boxes.shown.empty());
    // Asking for the address is no polling tick, so it must leave the counter and the timer alone.
    EXPECT_EQ(c.lblCounter->text(), "5");
    EXPECT_FALSE(h.window->Timer2()->isActive());
}

}  // namespace

namespace {

// A USB adapter hands a reply over in pieces at its latency timer: the
// window still reads it whole, once its threshold's bytes are in.
class ThroughAnAdapter : public WithModule, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ThroughAnAdapter, ReadingsShowAsOnACleanLine)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    const auto& c = h.c();
    h.Click(c.comDoOnce);
    // The expectations are those of a clean line. A window that read at the first piece would find
    // fewer than 9 bytes and leave the humidity box without its 60.00.
    ASSERT_TRUE(Shows(c.txtValue[1], "60.00"));
    EXPECT_EQ(c.txtValue[0]->text(), "25.00");
    EXPECT_EQ(c.txtState->toPlainText(), " 01 03 04 09 C4 17 70 B6 46");
    EXPECT_EQ(h.FrontLamp(), "imgConnected");
}

// The last case paces the simulator at 4800 while comm.set still gives the window 9600, so the
// pieces come at another rhythm than the window's own rate suggests.
INSTANTIATE_TEST_SUITE_P(Latency, ThroughAnAdapter,
                         ::testing::Values(std::vector<std::string>{"--adapter-latency", "16"},
                                           std::vector<std::string>{"--pace", "--adapter-latency", "16"},
                                           std::vector<std::string>{"--pace", "--baud", "4800",
                                                                    "--adapter-latency", "2"}));

}  // namespace

namespace {

// A serial control whose events the test raises itself: a receive event
// with no bytes, which a real line cannot be made to deliver on cue.
class FakeControl : public qz::SerialControl {
public:
    bool setCommPort(int number) override { return (port_ = number), true; }
    int CommPort() const override { return port_; }
    bool setSettings(const QString& settings) override { return (settings_ = settings), true; }
    QString Settings() const override { return settings_; }
    bool PortOpen() const override { return open_; }
    bool setPortOpen(bool open) override { return (open_ = open), true; }
    bool setInputMode(int) override { return true; }
    bool setInputLen(int) override { return true; }
    // Setting the count to 0 is the flush and drops the waiting bytes; any other value is refused
    // and changes nothing.
    bool setInBufferCount(int count) override
    {
        if (count == 0)
            waiting_.clear();
        return count == 0;
    }
    int InBufferCount() const override { return static_cast<int>(waiting_.size()); }
    bool setOutBufferCount(int) override { return true; }
    bool setSThreshold(int) override { return true; }
    bool setRThreshold(int threshold) override { return (threshold_ = threshold), true; }
    int RThreshold() const override { return threshold_; }
    // On a closed port nothing is recorded and the call fails, so the bytes in sent_ are ones that
    // would have gone out.
    bool Output(const QByteArray& bytes) override { return open_ && (sent_.append(bytes), true); }
    // Takes all waiting bytes and leaves none, so a second read within the same event gets an
    // empty array.
    QByteArray Input() override { return std::exchange(waiting_, {}); }
    int CommEvent() const override { return event_; }

    // Delivers one event with these bytes waiting.
    void Raise(int event, const QByteArray& bytes = {})
    {
        // Event and bytes must be in place before the signal, because the window fetches them from
        // inside its slot. The slot has run when Raise returns, so tests check results without
        // waiting. The threshold is not applied, which is what allows short replies.
        event_ = event;
        waiting_ = bytes;
        emit OnComm();
    }

    // Collects the bytes of all commands in one row, so a test that measures a single command
    // clears it first.
    QByteArray sent_;

private:
    int port_ = 1, threshold_ = 0, event_ = 0;
    bool open_ = false;
    QString settings_;
    QByteArray waiting_;
};

// The window on a FakeControl whose port is open.
struct OnFakeControl {
    OnFakeControl()
    {
        // The fake starts closed. Opening it before the window is built means that the window's
        // start-up already meets an open port.
        comm.setPortOpen(true);
        window = std::make_unique<qz::frmMain>(comm, boxes, dir.path());
    }
    const qz::Controls& c() const { return window->controls(); }
    QString FrontLamp() const { return qz::test::FrontLampOf(c()); }

    QTemporaryDir dir;
    FakeControl comm;
    qz::test::RecordingBoxes boxes;
    // Declared last and therefore destroyed first, while the control and the boxes handed to it
    // still exist.
    std::unique_ptr<qz::frmMain> window;
};

// fromHex skips the spaces, which merely set the header, the two registers (25.00 and 60.00) and
// the checksum apart.
const QByteArray kWholeReply = QByteArray::fromHex("010304 09C4 1770 B646");

TEST(ReplyEvents, AnEmptyReceiveEventEmptiesTheDumpAndShowsTheGreenLamp)
{
    OnFakeControl f;
    f.window->SingleQuery();
    ASSERT_EQ(f.FrontLamp(), "ImgYellow");
    f.c().txtState->ShowDump("01 03 04 ");  // what the operator left there
    f.c().txtValue[0]->setText("12.34");
    const int events = f.window->exchange().ErrCount;
    f.comm.Raise(qz::kReceiveEvent);
    EXPECT_EQ(f.c().txtState->toPlainText(), "");
    EXPECT_EQ(f.FrontLamp(), "imgConnected");
    EXPECT_EQ(f.window->exchange().ErrCount, events + 1);
    // The event counts and turns the lamp green, but without registers there is nothing to show,
    // so the box keeps its text.
    EXPECT_EQ(f.c().txtValue[0]->text(), "12.34");
}

TEST(ReplyEvents, AnotherEventOnlyCounts)
{
    OnFakeControl f;
    f.window->SingleQuery();
    f.c().txtState->ShowDump("01 03 04 ");
    f.comm.Raise(qz::kEventBreak);
    EXPECT_EQ(f.c().txtState->toPlainText(), "01 03 04 ");
    EXPECT_EQ(f.FrontLamp(), "ImgYellow");
    EXPECT_EQ(f.c().lblErrCounter->text(), "1");
}

// A reply that did not bring every register awaited shows no new reading:
// the boxes keep the last ones, which are no new point of the trend.
struct ShortReplyCase {
    const char* name;
    const char* count;  // data length box
    QByteArray bytes;
    // Whether the second reply is expected to raise ReadingsShown again.
    bool reading;
};

class ReadingsOfAReply : public ::testing::TestWithParam<ShortReplyCase> {};

TEST_P(ReadingsOfAReply, OnlyAWholeReplyIsAReading)
{
    OnFakeControl f;
    QSignalSpy shown(f.window.get(), &qz::frmMain::ReadingsShown);
    f.window->SingleQuery();
    f.comm.Raise(qz::kReceiveEvent, kWholeReply);
    // A first whole reply leaves readings in the boxes. Only then can the test tell a new reading
    // from the old ones being announced again.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0], QVariantList({25.0, 60.0}));

    f.c().txtDataLength->setText(GetParam().count);
    f.window->SingleQuery();
    f.comm.Raise(qz::kReceiveEvent, GetParam().bytes);
    EXPECT_EQ(shown.size(), GetParam().reading ? 2 : 1);
    // The lamp tells that something was received, not that it was whole: it is green in every
    // case, even for the empty one.
    EXPECT_EQ(f.FrontLamp(), "imgConnected");
}

// With count 2 a reading needs 3 + 4 = 7 bytes; the checksum may be wrong or absent. Five or six
// bytes leave the second register incomplete and give none. With count 1 the need drops to 5
// bytes, and count 0 awaits no register, so even its complete reply is no reading. 0x0A28 is
// 26.00, distinct from the first reply's 25.00.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadingsOfAReply,
    ::testing::Values(ShortReplyCase{"Whole", "2", QByteArray::fromHex("010304 0A28 1770 0000"), true},
                      ShortReplyCase{"RegistersWithoutChecksum", "2", QByteArray::fromHex("010304 0A28 1770"), true},
                      ShortReplyCase{"OneRegisterOfTwo", "2", QByteArray::fromHex("010304 0A28"), false},
                      ShortReplyCase{"HalfARegister", "2", QByteArray::fromHex("010304 0A28 17"), false},
                      ShortReplyCase{"HeaderOnly", "2", QByteArray::fromHex("010304"), false},
                      ShortReplyCase{"Empty", "2", QByteArray(), false},
                      ShortReplyCase{"CountOneWhole", "1", QByteArray::fromHex("010302 0A28 0000"), true},
                      ShortReplyCase{"CountZero", "0", QByteArray::fromHex("010300 0000"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The address and calibration commands empty the dump as they send, so
// that what it shows next is their reply's.
struct DumpEmptyingCase {
    const char* name;
    std::function<void(qz::frmMain&)> command;
};

class CommandsEmptyTheDump : public ::testing::TestWithParam<DumpEmptyingCase> {};

TEST_P(CommandsEmptyTheDump, BeforeTheirReply)
{
    OnFakeControl f;
    // The address command checks this box before it sends; the other commands do not depend on it.
    f.c().txtSetID[1]->setText("2");
    f.window->SingleQuery();
    f.comm.Raise(qz::kReceiveEvent, kWholeReply);
    // An empty dump at this point would let the check after the command pass without anything
    // having been emptied.
    ASSERT_FALSE(f.c().txtState->toPlainText().isEmpty());
    // Drops the query's own 8 bytes, so the size below counts the one command under test.
    f.comm.sent_.clear();
    GetParam().command(*f.window);
    EXPECT_EQ(f.comm.sent_.size(), 8);  // it went out
    EXPECT_EQ(f.c().txtState->toPlainText(), "");
    EXPECT_TRUE(f.boxes.shown.empty()) << f.boxes.Texts().join(" | ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandsEmptyTheDump,
    ::testing::Values(DumpEmptyingCase{"ChangeAddress", [](qz::frmMain& w) { w.ChangeAddress(); }},
                      DumpEmptyingCase{"ReadAddress", [](qz::frmMain& w) { w.ReadAddress(); }},
                      DumpEmptyingCase{"TemperatureCalibration", [](qz::frmMain& w) { w.WriteCalibration(0); }},
                      DumpEmptyingCase{"HumidityCalibration", [](qz::frmMain& w) { w.WriteCalibration(1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// While polling runs, a refused interval leaves it running at the interval
// it had; an accepted one takes over at once.
TEST(Polling, AnIntervalChangedWhilePollingIsTakenOrLeavesItAsItWas)
{
    WindowHarness h;
    h.Open();
    const auto& c = h.c();
    QTimer* timer = h.window->Timer2();
    c.txtTimerSet->setText("1000");
    // Polling starts even with the port closed. Ticks on a window that is not ready show no box,
    // so the boxes counted later come from the refused intervals alone.
    h.Click(c.cmdOneM);
    ASSERT_TRUE(timer->isActive());
    for (const char* refused : {"abc", "", "49.9", "60001"}) {
        SCOPED_TRACE(refused);
        // Each round needs a fresh value here, or the 1 left by the round before would hide a
        // missing reset.
        c.lblCounter->setText("9");
        c.txtTimerSet->setText(refused);
        h.Click(c.cmdOneM);
        EXPECT_TRUE(timer->isActive());
        EXPECT_EQ(timer->interval(), 1000);
        EXPECT_EQ(c.lblCounter->text(), "1");
    }
    EXPECT_EQ(h.boxes.shown.size(), 4U);
    c.txtTimerSet->setText("200");
    h.Click(c.cmdOneM);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 200);
    // At most 200 ms remain, so the timer was restarted with the new interval and does not first
    // finish its running period of 1000 ms.
    EXPECT_LE(timer->remainingTime(), 200);
    h.Click(c.cmdStopOnce);
    EXPECT_FALSE(timer->isActive());
}

}  // namespace
