// The context menus, the traffic log and the trend window, attached to the
// real window with the module simulator (or a bare pty) behind ports/COMn;
// and the port list's tool tips.
#include "tests/window/WindowHarness.h"
#include "extras/Extras.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using qz::ChecksumStatus;
using qz::TrafficModel;
using qz::TrafficRow;
using qz::test::Settle;
using qz::test::WaitFor;
using qz::test::WindowHarness;

// Both constants are compared character for character with the window's own texts, so their spaces
// matter: a sent frame has one after each byte, a received one has one before each byte.
const QString kSentFrame = "01 03 00 00 00 02 C4 0B ";
const QString kReply = " 01 03 04 09 C4 17 70 B6 46";
const QString kBadReply = " 01 03 04 09 C4 17 70 B6 B9";  // the simulator flips the last byte
// Matches a whole field of an exported file: date, time to the millisecond, then Z or an offset
// such as +08:00. A local time without a zone fails.
const QRegularExpression kIsoTime(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)");

// A row as the table shows it, in column order: time, direction, bytes, length, checksum or
// no-reply status, response time. The tests index into this list, so a moved column changes what
// they compare.
QStringList Cells(const TrafficModel& model, int row)
{
    QStringList cells;
    for (int column = 0; column < model.columnCount(); ++column)
        cells << model.data(model.index(row, column), Qt::DisplayRole).toString();
    return cells;
}

// Separators are left out, so the expected lists name just the entries a user can pick.
QStringList ActionTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// Compares the whole text, including the closing "…" of entries that open a window. Gives null
// when no entry matches.
QAction* ActionNamed(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// A right-click as the window system delivers it: a context-menu event to
// the widget under the mouse (a scroll area's viewport).
void RightClick(QWidget* control)
{
    auto* area = qobject_cast<QAbstractScrollArea*>(control);
    QWidget* target = area ? area->viewport() : control;
    const QPoint pos(5, 5);
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, target->mapToGlobal(pos));
    // sendEvent delivers at once and returns after the handlers have run, so the event can live on
    // the stack and a menu opened by it can be asked for on the next line.
    QApplication::sendEvent(target, &event);
}

// Splits strictly on CR LF: "a\r\nb\r\n" gives "a", "b" and an empty rest, which is checked and
// removed, leaving two lines. A file that cannot be opened gives one marker line, so the callers'
// size checks fail with something readable.
QStringList ReadLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {"<cannot read>"};
    const QByteArray bytes = file.readAll();
    const QString text = QString::fromUtf8(bytes);
    // Bytes that are not valid UTF-8 decode to replacement characters and encode back differently,
    // so the round trip exposes them.
    EXPECT_EQ(text.toUtf8(), bytes) << "not UTF-8";
    QStringList lines = text.split("\r\n");
    EXPECT_EQ(lines.takeLast(), "") << "the last line ends with CR LF";
    return lines;
}

QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

// A test begins either with Start, which opens the window on the module simulator, or with
// h.Open() and then Attach, when it feeds the extras by hand and needs no module.
class WithExtras : public ::testing::Test {
protected:
    // A failed ASSERT here leaves just this method, not the test that called it, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void Start(std::vector<std::string> simArgs = {})
    {
        ASSERT_TRUE(h.OpenOnModule(std::move(simArgs))) << h.Error();
        Attach();
    }
    // Needs the window open already, since the extras are built on it.
    void Attach()
    {
        // Stands in for both file dialogs. It captures the fixture and reads chosenPath when
        // called, so a test sets the path before it clicks an export button, and can change it
        // between clicks.
        const auto choose = [this](QWidget*, const QString& name) {
            suggested = name;
            return chosenPath;
        };
        extras = std::make_unique<qz::Extras>(*h.window, choose, choose);
    }
    TrafficModel& Log() { return extras->traffic().model(); }
    // Waits for at least this many rows. A test that allows no more must compare rowCount itself
    // afterwards.
    bool LogHas(int rows, int boundMs = 5000)
    {
        return WaitFor([&] { return Log().rowCount() >= rows; }, boundMs);
    }
    // Returns whatever menu the extras hold open after the click, so callers check for null before
    // using it.
    QMenu* MenuAfterRightClick(QWidget* control)
    {
        RightClick(control);
        return extras->openMenu();
    }

    // Declared before the extras so that it is destroyed after them: members go in reverse order,
    // and the extras refer to the window this harness owns.
    WindowHarness h;
    std::unique_ptr<qz::Extras> extras;
    QString chosenPath;
    // The file name the export offered to the dialog at its last call.
    QString suggested;
};

// ------------------------------------------------------------------- menus

struct BoxMenuCase {
    const char* name;
    bool dump;  // txtState, else txtCommand
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class BoxMenu : public WithExtras, public ::testing::WithParamInterface<BoxMenuCase> {};

// Runs without a module: the text is put into the box by hand, and each entry of its menu is then
// triggered in turn.
TEST_P(BoxMenu, CopiesClearsAndOpensTheLog)
{
    h.Open();
    Attach();
    const auto& c = h.c();
    // The two boxes are of different classes, and the conditional operator needs one common type,
    // hence the casts.
    QWidget* box = GetParam().dump ? static_cast<QWidget*>(c.txtState)
                                   : static_cast<QWidget*>(c.txtCommand);
    const QString shown = GetParam().dump ? kReply : kSentFrame;
    if (GetParam().dump)
        c.txtState->setPlainText(shown);
    else
        c.txtCommand->setText(shown);
    // Reads the box anew at each call, so the same check serves before and after clearing.
    const auto text = [&] {
        return GetParam().dump ? c.txtState->toPlainText() : c.txtCommand->text();
    };

    QMenu* menu = MenuAfterRightClick(box);
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(ActionTexts(menu), QStringList({"复制", "清空", "通讯记录…"}));

    // Emptied first, so that text left by the case before cannot pass for a copy.
    QGuiApplication::clipboard()->clear();
    ActionNamed(menu, "复制")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
    // Copying must leave the box as it was.
    EXPECT_EQ(text(), shown);

    ActionNamed(menu, "清空")->trigger();
    EXPECT_EQ(text(), "");

    ActionNamed(menu, "通讯记录…")->trigger();
    // trigger() runs an action without closing the menu it sits in, so the menu is closed by hand.
    menu->close();
    ASSERT_NE(extras->trafficLogWindow(), nullptr);
    EXPECT_TRUE(extras->trafficLogWindow()->isVisible());
    // Not modal and a window of its own: the log can stay open while the main window is worked
    // with.
    EXPECT_FALSE(extras->trafficLogWindow()->isModal());
    EXPECT_TRUE(extras->trafficLogWindow()->isWindow());
    EXPECT_TRUE(h.boxes.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BoxMenu,
                         ::testing::Values(BoxMenuCase{"txtCommand", false},
                                           BoxMenuCase{"txtState", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The panel has a menu with the trend alone, while a reading box adds the trend to the entries it
// already has. Both ways are checked, but the window is opened from the second.
TEST_F(WithExtras, ValuePanelAndReadingsOpenTheTrend)
{
    h.Open();
    Attach();
    const auto& c = h.c();
    QMenu* panel = MenuAfterRightClick(c.PictureShow);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(ActionTexts(panel), QStringList({"趋势图…"}));
    panel->close();

    // The reading boxes keep their edit menu, with the trend at its end.
    QMenu* reading = MenuAfterRightClick(c.txtValue[1]);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(ActionTexts(reading).last(), "趋势图…");
    // More than one entry shows that the box's own edit actions were kept and not replaced.
    EXPECT_GT(ActionTexts(reading).size(), 1);
    ActionNamed(reading, "趋势图…")->trigger();
    reading->close();
    ASSERT_NE(extras->trendWindow(), nullptr);
    EXPECT_TRUE(extras->trendWindow()->isVisible());
    EXPECT_FALSE(extras->trendWindow()->isModal());
}

// The companions are asked after the main window has closed, so closing may hide them but must not
// delete them while the extras live.
TEST_F(WithExtras, ClosingTheMainWindowClosesItsCompanions)
{
    h.Open();
    Attach();
    h.window->show();
    extras->OpenTrafficLog();
    extras->OpenTrend();
    h.window->close();
    EXPECT_FALSE(extras->trafficLogWindow()->isVisible());
    EXPECT_FALSE(extras->trendWindow()->isVisible());
}

// -------------------------------------------------------------- log rows

struct ExchangeCase {
    const char* name;
    std::vector<std::string> simArgs;
    QString direction;  // of the row after the command
    QString bytes;
    QString length;
    QString status;
    // A reply with a wrong checksum counts under replies and under checksumErrors, so these need
    // not add up to the one command sent.
    qint64 replies, checksumErrors, noReplies;
};

class LogOfOneQuery : public WithExtras, public ::testing::WithParamInterface<ExchangeCase> {};

// Follows one exchange through everything that reports it: the model's rows, the counters, the log
// window's footer and the exported file.
TEST_P(LogOfOneQuery, RowsCountersAndCsv)
{
    const ExchangeCase& e = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(e.simArgs));
    h.Click(h.c().comDoOnce);
    ASSERT_TRUE(LogHas(2));
    // LogHas is content with more, so the exact number is checked here: the command and what
    // became of it.
    EXPECT_EQ(Log().rowCount(), 2);

    const QStringList sent = Cells(Log(), 0);
    EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d\.\d{3}$)").match(sent[0]).hasMatch())
        << sent[0].toStdString();
    // The time is skipped, having been matched by its form above. Checksum and response time stay
    // blank in a sent row.
    EXPECT_EQ(sent.mid(1), QStringList({"发送", kSentFrame, "8", "", ""}));
    EXPECT_EQ(sent[2], h.c().txtCommand->text());

    const QStringList next = Cells(Log(), 1);
    EXPECT_EQ(next.mid(1, 4), QStringList({e.direction, e.bytes, e.length, e.status}));
    bool isNumber = false;
    const double ms = next[5].toDouble(&isNumber);
    EXPECT_TRUE(isNumber) << next[5].toStdString();
    // The no-reply row has no bytes to compare with the window's dump, so its time is checked
    // instead: the wait is at least 1000 ms.
    if (e.status == "无应答")
        EXPECT_GE(ms, 1000.0);  // it waited the whole no-reply time
    else
        EXPECT_EQ(e.bytes, h.c().txtState->toPlainText());  // the window's own dump

    const qz::TrafficCounters counters = extras->traffic().Counters();
    EXPECT_EQ(counters.sent, 1);
    EXPECT_EQ(counters.replies, e.replies);
    EXPECT_EQ(counters.checksumErrors, e.checksumErrors);
    EXPECT_EQ(counters.noReplies, e.noReplies);
    // There is a last time exactly when a reply came in time, so the silent case has none.
    EXPECT_EQ(counters.lastMs.has_value(), e.replies > 0);
    if (counters.lastMs) {
        // After a single reply, last and longest are the same value. The median is allowed 0.1 ms
        // of difference.
        EXPECT_EQ(counters.maxMs, counters.lastMs);
        EXPECT_NEAR(*counters.medianMs, *counters.lastMs, 0.1);
    }

    // The footer says the same, and the export writes both rows.
    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    const QString footer = log->counters()->text();
    EXPECT_TRUE(footer.contains(QString("无应答 %1").arg(e.noReplies))) << footer.toStdString();
    EXPECT_TRUE(footer.contains(QString("校验错误 %1").arg(e.checksumErrors)));
    chosenPath = h.dir.filePath("log.csv");
    h.Click(log->exportButton());
    EXPECT_EQ(suggested, "通讯记录.csv");
    const QStringList lines = ReadLines(chosenPath);
    // The heading and two rows.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "时间,方向,数据,长度,校验,响应时间(ms)");
    // A plain split is enough because no field holds a comma: the bytes are separated by spaces.
    const QStringList first = lines[1].split(',');
    ASSERT_EQ(first.size(), 6);
    EXPECT_TRUE(kIsoTime.match(first[0]).hasMatch()) << first[0].toStdString();
    EXPECT_EQ(first.mid(1), QStringList({"发送", '"' + kSentFrame + '"', "8", "", ""}));
    const QStringList second = lines[2].split(',');
    ASSERT_EQ(second.size(), 6);
    EXPECT_EQ(second[1], e.direction);
    // Bytes are written in quotes, which keep their outer space visible. A row without bytes has
    // an empty field and no quotes.
    EXPECT_EQ(second[2], e.bytes.isEmpty() ? "" : '"' + e.bytes + '"');
    EXPECT_EQ(second[4], e.status);
    // The file carries the same response time text as the table.
    EXPECT_EQ(second[5], next[5]);
    EXPECT_EQ(log->statusBar()->currentMessage(), "已导出 2 行到 " + chosenPath);
}

// The bad checksum is still a received row of 9 bytes and differs in the last byte and the status.
// The silent case has an empty direction and no length.
INSTANTIATE_TEST_SUITE_P(
    Simulator, LogOfOneQuery,
    ::testing::Values(
        ExchangeCase{"Answered", {}, "接收", kReply, "9", "校验正确", 1, 0, 0},
        ExchangeCase{"BadCrc", {"--bad-crc"}, "接收", kBadReply, "9", "校验错误", 1, 1, 0},
        ExchangeCase{"Silent", {"--silent"}, "", "", "", "无应答", 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The second click does not wait for the first command to be given up. The first one's no-reply
// row must still come before the second command's row.
TEST_F(WithExtras, ANewerCommandEndsTheWaitOfTheOlderOne)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--silent"}));
    h.Click(h.c().comDoOnce);
    h.Click(h.c().comDoOnce);
    // The fourth row appears once the second command has waited in vain as well.
    ASSERT_TRUE(LogHas(4));
    QStringList kinds;
    // Direction and status are joined because each row here has just one of them: a sent row has
    // no status, a no-reply row no direction.
    for (int row = 0; row < Log().rowCount(); ++row)
        kinds << Cells(Log(), row)[1] + Cells(Log(), row)[4];
    EXPECT_EQ(kinds, QStringList({"发送", "无应答", "发送", "无应答"}));
    EXPECT_EQ(extras->traffic().Counters().noReplies, 2);
}

// With a reply held back 1500 ms and a wait of about 1000 ms, the rows are the command, the
// no-reply, then the reply. The late reply gets its row and its time but leaves the counters
// alone.
TEST_F(WithExtras, ALateReplyShowsItsDelayButIsNoReply)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--delay", "1500"}));
    h.Click(h.c().comDoOnce);
    ASSERT_TRUE(LogHas(3));
    EXPECT_EQ(Cells(Log(), 1)[4], "无应答");
    const QStringList late = Cells(Log(), 2);
    EXPECT_EQ(late.mid(1, 4), QStringList({"接收", kReply, "9", "校验正确"}));
    // The delay is measured from the command, so it cannot be shorter than the wait that ran out
    // before it.
    EXPECT_GE(late[5].toDouble(), Cells(Log(), 1)[5].toDouble());
    const qz::TrafficCounters counters = extras->traffic().Counters();
    // The command was already counted as unanswered. Counting its reply too would make replies and
    // noReplies add up to more than the commands sent.
    EXPECT_EQ(counters.replies, 0);
    EXPECT_EQ(counters.noReplies, 1);
    EXPECT_FALSE(counters.medianMs.has_value());
}

// Polls every 50 ms until ten replies are in, then checks that the counters balance.
TEST_F(WithExtras, PollingAnswersEveryCommand)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    h.c().txtTimerSet->setText("50");
    h.Click(h.c().cmdOneM);
    ASSERT_TRUE(WaitFor([&] { return extras->traffic().Counters().replies >= 10; }));
    // A command may still be on its way when polling stops, so the balance below is waited for and
    // not checked at once.
    h.Click(h.c().cmdStopOnce);
    // Every command ends answered or given up, none both.
    ASSERT_TRUE(WaitFor([&] {
        const qz::TrafficCounters now = extras->traffic().Counters();
        return now.replies + now.noReplies == now.sent;
    }));
    const qz::TrafficCounters counters = extras->traffic().Counters();
    EXPECT_EQ(counters.checksumErrors, 0);
    // Both optionals are asserted before they are read on the next line.
    ASSERT_TRUE(counters.medianMs && counters.maxMs);
    EXPECT_LE(*counters.medianMs, *counters.maxMs);
}

TEST_F(WithExtras, LineEventsMakeNoRow)
{
    h.Open();
    Attach();
    extras->traffic().RecordEvent(qz::kEventOverrun, {});
    // Rows reach the model in batches. Without the flush, a row wrongly made could still be
    // pending and go unseen.
    Log().Flush();
    EXPECT_EQ(Log().rowCount(), 0);
}

// ------------------------------------------------------------ the bound

TEST_F(WithExtras, TheLogKeepsTheNewestRows)
{
    h.Open();
    Attach();
    // Every seventh read longer than a row holds inside.
    const auto frame = [](int i) { return QByteArray::number(i).rightJustified(i % 7 ? 6 : 14, '0'); };
    // frame(i) is i padded with zeros to 6 characters, or to 14 when i divides by 7: frame(8) is
    // 000008, frame(7) is 00000000000007. Each is unique, and short and long reads are mixed.
    for (int i = 0; i < TrafficModel::kMaxRows; ++i)
        extras->traffic().RecordEvent(qz::kEvReceive, frame(i));
    Log().Flush();
    EXPECT_EQ(Log().rowCount(), TrafficModel::kMaxRows);
    // A log that is exactly full has lost nothing yet. The next row is the first to push one out.
    EXPECT_EQ(Log().Dropped(), 0);

    // The spies start after the filling, so they count just the batch that overflows.
    QSignalSpy removed(&Log(), &TrafficModel::rowsRemoved);
    QSignalSpy inserted(&Log(), &TrafficModel::rowsInserted);
    for (int i = TrafficModel::kMaxRows; i < TrafficModel::kMaxRows + 50; ++i)
        extras->traffic().RecordEvent(qz::kEvReceive, frame(i));
    Log().Flush();
    // One batch each way, not a signal per row.
    ASSERT_EQ(removed.size(), 1);
    // The signal's arguments are parent, first row and last row: 0 to 49 are the 50 oldest.
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 49);
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(Log().rowCount(), TrafficModel::kMaxRows);
    EXPECT_EQ(Log().Row(0).bytes, frame(50));
    EXPECT_EQ(Log().Row(Log().rowCount() - 1).bytes, frame(TrafficModel::kMaxRows + 49));
    // With 50 rows gone, row 0 holds frame 50 and each later row the frame 50 above its own
    // number.
    for (int row = 0; row < Log().rowCount(); ++row)
        ASSERT_EQ(Log().Row(row).bytes, frame(row + 50)) << "row " << row;
    EXPECT_EQ(Log().Dropped(), 50);

    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    // The note must give both the bound and the same 50 that Dropped() reports.
    const QString note = log->rowsNote()->text();
    EXPECT_EQ(note, "只保留最新的 10000 行，已舍弃较早的 50 行");

    // A log of nothing but noise, dropped and refilled twice over.
    const auto noise = [](int i) { return QByteArray::number(i).rightJustified(40, 'N'); };
    // That is 20123 reads, all 40 characters long. A flush after each 1000 makes the log overflow
    // many times, and the last 123 wait for the flush after the loop.
    for (int i = 0; i < 2 * TrafficModel::kMaxRows + 123; ++i) {
        extras->traffic().RecordEvent(qz::kEvReceive, noise(i));
        if (i % 1000 == 999)
            Log().Flush();
    }
    Log().Flush();
    ASSERT_EQ(Log().rowCount(), TrafficModel::kMaxRows);
    // The newest 10000 of 20123 reads are numbers 10123 to 20122, so row 0 must hold number 10123.
    for (int row = 0; row < Log().rowCount(); ++row)
        ASSERT_EQ(Log().Row(row).bytes, noise(TrafficModel::kMaxRows + 123 + row)) << "row " << row;
}

// ----------------------------------------------------------- the export

TEST_F(WithExtras, ExportThatCannotWriteSaysSo)
{
    h.Open();
    Attach();
    qz::TrafficLogWindow* log = extras->OpenTrafficLog();
    qz::TrendWindow* trend = extras->OpenTrend();
    chosenPath = h.dir.filePath("no-such-folder/log.csv");
    for (QPushButton* button : {log->exportButton(), trend->exportButton()})
        h.Click(button);
    EXPECT_TRUE(log->statusBar()->currentMessage().startsWith("导出失败：" + chosenPath));
    EXPECT_TRUE(trend->statusBar()->currentMessage().startsWith("导出失败：" + chosenPath));
    // A failed export must not leave a file behind.
    EXPECT_FALSE(QFile::exists(chosenPath));

    // Cancelling the choice writes nothing and says nothing.
    chosenPath.clear();
    // The failure message is cleared first, otherwise it could not be told from one written by the
    // cancelled export.
    log->statusBar()->clearMessage();
    h.Click(log->exportButton());
    EXPECT_EQ(log->statusBar()->currentMessage(), "");
}

// ----------------------------------------------------------- checksums

struct ChecksumCase {
    const char* name;
    QByteArray bytes;
    ChecksumStatus status;
};

class Checksum : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(Checksum, OfReceivedBytes) { EXPECT_EQ(qz::ChecksumOf(GetParam().bytes), GetParam().status); }

// BytesSwapped shows that the order of the two checksum bytes counts: B6 46 is right, 46 B6 is
// wrong. Reads too short to hold data and a checksum, down to none at all, must come out as Wrong.
INSTANTIATE_TEST_SUITE_P(
    Table, Checksum,
    ::testing::Values(ChecksumCase{"QueryReply", Hex("01030409C41770B646"), ChecksumStatus::Right},
                      ChecksumCase{"AddressReply", Hex("010300000002C40B"), ChecksumStatus::Right},
                      ChecksumCase{"LastByteFlipped", Hex("01030409C41770B6B9"),
                                   ChecksumStatus::Wrong},
                      ChecksumCase{"BytesSwapped", Hex("01030409C4177046B6"),
                                   ChecksumStatus::Wrong},
                      ChecksumCase{"TwoBytes", Hex("0103"), ChecksumStatus::Wrong},
                      ChecksumCase{"Nothing", QByteArray(), ChecksumStatus::Wrong}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------- trend

TEST_F(WithExtras, TrendTakesOnePointPerDecodedReply)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--temperature", "-2.50", "--humidity", "45.25"}));
    const auto& c = h.c();
    // Waits for each point before the next click, so no command cuts short the wait of the one
    // before.
    for (int i = 1; i <= 3; ++i) {
        h.Click(c.comDoOnce);
        ASSERT_TRUE(WaitFor([&] { return extras->trend().Taken() == i; }));
    }
    // An address reply decodes no reading.
    const int events = c.lblErrCounter->text().toInt();
    h.Click(c.cmdReadAdd);
    ASSERT_TRUE(WaitFor([&] { return c.lblErrCounter->text().toInt() > events; }));
    // Leaves time for a point wrongly taken from the address reply to show up before the count is
    // checked.
    Settle(100);
    ASSERT_EQ(extras->trend().Taken(), 3);
    for (const qz::TrendPoint& point : extras->trend().Recent()) {
        EXPECT_FLOAT_EQ(point.temperature, -2.5F);
        EXPECT_FLOAT_EQ(point.humidity, 45.25F);
    }

    qz::TrendWindow* trend = extras->OpenTrend();
    EXPECT_EQ(trend->SpanMs(), 10 * 60 * 1000);
    trend->Redraw();
    ASSERT_GT(trend->temperatureSeries()->count(), 0);
    EXPECT_DOUBLE_EQ(trend->temperatureSeries()->at(0).y(), -2.5);
    EXPECT_DOUBLE_EQ(trend->humiditySeries()->at(0).y(), 45.25);
    EXPECT_EQ(trend->pointsNote()->text(), "共 3 个点");

    chosenPath = h.dir.filePath("trend.csv");
    h.Click(trend->exportButton());
    EXPECT_EQ(suggested, "趋势.csv");
    const QStringList lines = ReadLines(chosenPath);
    // The heading and one line for each of the three points.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], "时间,温度(℃),湿度(%RH)");
    for (int i = 1; i < 4; ++i) {
        const QStringList fields = lines[i].split(',');
        ASSERT_EQ(fields.size(), 3);
        EXPECT_TRUE(kIsoTime.match(fields[0]).hasMatch()) << fields[0].toStdString();
        // Readings are written with two decimals, so -2.5 appears as -2.50.
        EXPECT_EQ(fields.mid(1), QStringList({"-2.50", "45.25"}));
    }
    EXPECT_EQ(trend->statusBar()->currentMessage(), "已导出 3 个点到 " + chosenPath);
}

// A point may have one reading and lack the other. The missing one must be left out of the file
// and of its line without taking the other along.
TEST_F(WithExtras, TrendLeavesOutWhatIsNotANumber)
{
    h.Open();
    Attach();
    const float none = std::numeric_limits<float>::quiet_NaN();
    extras->trend().Add({1000, 20.5F, none});
    qz::TrendWindow* trend = extras->OpenTrend();
    // section(',', 1) drops the time and keeps the rest. The missing humidity is an empty field,
    // not the word nan.
    EXPECT_EQ(qz::TrendRecorder::CsvLine({0, 20.5F, none}).section(',', 1), "20.50,");
    // The point at 1000 lies within 0 to 2000, so it is the value and not the range that keeps it
    // out of the humidity line.
    const qz::TrendLines lines = qz::ReducePoints(extras->trend().Recent(), 0, 2000, 10);
    EXPECT_EQ(lines.temperature.size(), 1);
    EXPECT_TRUE(lines.humidity.isEmpty());
    // Nothing is compared after this: the redraw just has to get through a point that is not a
    // number.
    trend->Redraw();
}

// -------------------------------------------------- the trend at a glance

struct RangeCase {
    const char* name;
    // In milliseconds. 0 stands for everything recorded.
    qint64 span;
    bool anyPoint;
    // The first point's time has no meaning when anyPoint is false.
    qint64 first, now;
    qint64 from, to;
};

class ChartedRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ChartedRange, ShowsTheRunFromItsStartUntilTheSpanIsFull)
{
    const RangeCase& r = GetParam();
    const qz::TimeRange range = qz::ChartedRange(r.span, r.anyPoint, r.first, r.now);
    EXPECT_EQ(range.fromMs, r.from);
    EXPECT_EQ(range.toMs, r.to);
}

// With now at 1,000,000: no point yet gives the span up to now, or ten minutes when the span is 0.
// A run shorter than the span starts at its first point. A range is at least 10 s wide, so a run
// of 2 s goes from 998,000 to 1,008,000, past now. Once the span is full, just its last part
// shows, 940,000 onwards for 60 s.
INSTANTIATE_TEST_SUITE_P(
    Table, ChartedRange,
    ::testing::Values(
        RangeCase{"NoPointYetTheSpan", 600'000, false, 0, 1'000'000, 400'000, 1'000'000},
        RangeCase{"NoPointYetEverythingIsTenMinutes", 0, false, 0, 1'000'000, 400'000, 1'000'000},
        RangeCase{"ShortRunFromItsStart", 600'000, true, 970'000, 1'000'000, 970'000, 1'000'000},
        RangeCase{"RunOfTwoSecondsOnTenSeconds", 600'000, true, 998'000, 1'000'000, 998'000,
                  1'008'000},
        RangeCase{"FullSpanIsTheLastSpan", 60'000, true, 0, 1'000'000, 940'000, 1'000'000},
        RangeCase{"JustFull", 60'000, true, 940'000, 1'000'000, 940'000, 1'000'000},
        RangeCase{"EverythingFromTheFirstPoint", 0, true, 100'000, 1'000'000, 100'000, 1'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WithExtras, TrendOfTenSecondsFillsTheDefaultSpan)
{
    h.Open();
    Attach();
    qz::TrendRecorder& recorder = extras->trend();
    // Taken from the recorder's own clock, so that the points agree with the time the chart takes
    // for now.
    const qint64 start = recorder.NowMs() - 10'000;
    for (int i = 0; i <= 10; ++i)
        recorder.Add({start + i * 1000, 25.0F, 60.0F});
    qz::TrendWindow* trend = extras->OpenTrend();
    ASSERT_EQ(trend->SpanMs(), qz::TrendWindow::kDefaultSpanMs);
    // The window needs a pass of the event loop to get its layout before the plot area is
    // measured.
    Settle(50);
    trend->Redraw();
    QChart* chart = trend->chartView()->chart();
    const QRectF plot = chart->plotArea();
    const QList<QPointF> points = trend->temperatureSeries()->points();
    ASSERT_FALSE(points.isEmpty());
    // The run spans the plot, not a speck at its right edge.
    EXPECT_NEAR(chart->mapToPosition(points.first(), trend->temperatureSeries()).x(), plot.left(), 1);
    // Not compared with the right edge exactly: time goes on between adding the points and drawing
    // them, so the last point lies a little short of it.
    EXPECT_GT(chart->mapToPosition(points.last(), trend->temperatureSeries()).x(),
              plot.left() + 0.9 * plot.width());
}

TEST_F(WithExtras, TrendAxesAreInTheirLinesColours)
{
    h.Open();
    Attach();
    qz::TrendWindow* trend = extras->OpenTrend();
    const QColor temperature = trend->temperatureSeries()->pen().color();
    const QColor humidity = trend->humiditySeries()->pen().color();
    // If both lines had one colour, the comparisons below could not tell a swapped pair of axes.
    EXPECT_NE(temperature, humidity);
    for (const auto& [axis, colour] : {std::pair{trend->temperatureAxis(), temperature},
                                       std::pair{trend->humidityAxis(), humidity}}) {
        EXPECT_EQ(axis->labelsColor(), colour) << axis->titleText().toStdString();
        EXPECT_EQ(axis->titleBrush().color(), colour) << axis->titleText().toStdString();
        EXPECT_EQ(axis->linePenColor(), colour) << axis->titleText().toStdString();
    }
    EXPECT_EQ(trend->temperatureAxis()->alignment(), Qt::AlignLeft);
    EXPECT_EQ(trend->humidityAxis()->alignment(), Qt::AlignRight);
}

// The number of times on the axis must follow the width: at least two, at most six, never so many
// that neighbours touch.
TEST_F(WithExtras, TrendTimesFitWholeAtAnyWidth)
{
    h.Open();
    Attach();
    extras->trend().Add({extras->trend().NowMs() - 5000, 25.0F, 60.0F});
    qz::TrendWindow* trend = extras->OpenTrend();
    // The width of a time in the view's font, with zeros for its digits.
    const int label = trend->chartView()->fontMetrics().horizontalAdvance("00:00:00");
    // A width of 1 asks for less than the window can take, so it ends at its minimum. The trace
    // below therefore gives the width it really got.
    for (const int width : {1, 420, 600, 800, 1600}) {
        trend->resize(width, trend->height());
        // Lets the resize reach the chart's layout before the redraw chooses the ticks. The second
        // wait lets the new ticks take effect before they are measured.
        Settle(30);
        trend->Redraw();
        Settle(30);
        const double plot = trend->chartView()->chart()->plotArea().width();
        const int ticks = trend->timeAxis()->tickCount();
        SCOPED_TRACE("width " + std::to_string(trend->width()));
        EXPECT_GE(ticks, 2);
        EXPECT_LE(ticks, 6);
        // Neighbouring times a label and a gap apart.
        EXPECT_LE((ticks - 1) * label * 1.2, plot) << ticks << " times on " << plot << " px";
    }
    EXPECT_EQ(trend->timeAxis()->tickCount(), 6);  // the widest has them all
}

struct ApartCase {
    const char* name;
    std::vector<std::pair<float, float>> readings;  // temperature, humidity, in turn
};

// Each case draws readings that could meet or cross on a common axis. Here temperature must stay
// in the upper band and humidity in the lower, whatever their values.
class TrendLines : public WithExtras, public ::testing::WithParamInterface<ApartCase> {};

TEST_P(TrendLines, KeepApartEachInItsBand)
{
    h.Open();
    Attach();
    qz::TrendRecorder& recorder = extras->trend();
    const auto& readings = GetParam().readings;
    const qint64 start = recorder.NowMs() - 30'000;
    // Thirty points a second apart, going round the list of readings: with three of them, points
    // 0, 3 and 6 are alike. A single reading gives a flat line.
    for (int i = 0; i < 30; ++i) {
        const auto& [t, rh] = readings[static_cast<std::size_t>(i) % readings.size()];
        recorder.Add({start + i * 1000, t, rh});
    }
    qz::TrendWindow* trend = extras->OpenTrend();
    Settle(50);
    trend->Redraw();
    Settle(50);
    QChart* chart = trend->chartView()->chart();
    const QRectF plot = chart->plotArea();
    // Heights as a part of the plot's, from its bottom.
    const auto heights = [&](QLineSeries* series) {
        std::vector<double> out;
        for (const QPointF& point : series->points())
            out.push_back((plot.bottom() - chart->mapToPosition(point, series).y()) / plot.height());
        return out;
    };
    const std::vector<double> temperature = heights(trend->temperatureSeries());
    const std::vector<double> humidity = heights(trend->humiditySeries());
    // minmax_element on an empty list gives its end, which must not be read, so both lists are
    // asserted first.
    ASSERT_FALSE(temperature.empty());
    ASSERT_FALSE(humidity.empty());
    const auto [tLow, tHigh] = std::minmax_element(temperature.begin(), temperature.end());
    const auto [hLow, hHigh] = std::minmax_element(humidity.begin(), humidity.end());
    constexpr double kSlack = 0.005;  // a pixel's rounding
    EXPECT_GE(*tLow, qz::kTemperatureBand.low - kSlack);
    EXPECT_LE(*tHigh, qz::kTemperatureBand.high + kSlack);
    EXPECT_GE(*hLow, qz::kHumidityBand.low - kSlack);
    EXPECT_LE(*hHigh, qz::kHumidityBand.high + kSlack);
    // Apart by a margin, and clear of the plot's top and bottom.
    EXPECT_GT(*tLow - *hHigh, 0.05);
    EXPECT_GT(1 - *tHigh, 0.03);
    EXPECT_GT(*hLow, 0.03);
}

// Covers flat lines, which have no spread to scale by, equal values, humidity below temperature,
// readings down to -40, wide swings and a wobble of a hundredth.
INSTANTIATE_TEST_SUITE_P(
    Table, TrendLines,
    ::testing::Values(ApartCase{"SteadyRoomAir", {{25.0F, 60.0F}}},
                      ApartCase{"SteadyAndEqual", {{40.0F, 40.0F}}},
                      ApartCase{"SteadyHumidityBelowTemperature", {{80.0F, 10.0F}}},
                      ApartCase{"SteadyBelowZero", {{-40.0F, 0.0F}}},
                      ApartCase{"BothSwinging", {{20.0F, 90.0F}, {30.0F, 40.0F}, {25.0F, 10.0F}}},
                      ApartCase{"TinyWobble", {{25.00F, 60.00F}, {25.01F, 60.02F}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An axis that rescaled with each new point would make the line jump about. Its range must hold
// while the line fits and move once when it no longer does.
TEST_F(WithExtras, TrendAxisStaysWhileTheLineStaysInItsBand)
{
    h.Open();
    Attach();
    qz::TrendRecorder& recorder = extras->trend();
    const qint64 start = recorder.NowMs() - 20'000;
    recorder.Add({start, 25.0F, 60.0F});
    qz::TrendWindow* trend = extras->OpenTrend();
    trend->Redraw();
    // Attached after the first redraw, so that the first scaling is not counted.
    QSignalSpy changes(trend->temperatureAxis(), &QValueAxis::rangeChanged);
    for (int i = 1; i < 20; ++i) {
        // The temperature goes through 25.01, 25.02 and 25.00, a change too small to leave the
        // band.
        recorder.Add({start + i * 1000, 25.0F + 0.01F * static_cast<float>(i % 3), 60.0F});
        trend->Redraw();
    }
    EXPECT_EQ(changes.count(), 0);
    // Far out of its band: the axis follows.
    recorder.Add({start + 20'000, 45.0F, 60.0F});
    trend->Redraw();
    // One redraw may set the range just once, even for a jump to 45.
    EXPECT_EQ(changes.count(), 1);
}

// The status line at every width the window can be given: the recording's
// note and an export's message shortened in the middle to fit, the count
// whole beside them.
struct StatusCase {
    const char* name;
    bool trafficLog;  // else the trend
};

class StatusLineOf : public WithExtras, public ::testing::WithParamInterface<StatusCase> {};

// Takes the window through its widths in steps of 37 pixels, and at each one checks the standing
// note first, then a passing message.
TEST_P(StatusLineOf, FitsAtAnyWidth)
{
    h.Open();
    Attach();
    // A name of 60 wide characters makes the path too long for the narrower windows, so that
    // shortening is really needed.
    const QString folder = h.dir.filePath(QString(60, QChar(u'长')) + "/记录");
    ASSERT_TRUE(QDir().mkpath(folder));
    const bool log = GetParam().trafficLog;
    QWidget* window = nullptr;
    qz::LiveText* note = nullptr;
    qz::LiveText* count = nullptr;
    QStatusBar* bar = nullptr;
    if (log) {
        ASSERT_TRUE(extras->traffic().recording().Start(folder + "/通讯记录.csv"));
        qz::TrafficLogWindow* w = extras->OpenTrafficLog();
        window = w, note = w->recordNote(), count = w->rowsNote(), bar = w->statusBar();
    } else {
        ASSERT_TRUE(extras->trend().recording().Start(folder + "/趋势记录.csv"));
        qz::TrendWindow* w = extras->OpenTrend();
        window = w, note = w->recordNote(), count = w->pointsNote(), bar = w->statusBar();
    }
    // Both windows' status bars are taken to be StatusLine objects. The cast does not check this;
    // it is needed to reach shownMessage().
    auto* status = static_cast<qz::StatusLine*>(bar);
    window->resize(1, window->height());
    Settle(50);
    // Asking for a width of 1 leaves the window at its minimum, which is where the loop starts.
    const int narrowest = window->width();
    ASSERT_LT(narrowest, 800);
    for (int width = narrowest; width <= 1600; width += 37) {
        window->resize(width, window->height());
        Settle(20);
        SCOPED_TRACE("width " + std::to_string(window->width()));
        // If the window refused a width, the checks below would measure another one than the trace
        // names.
        ASSERT_EQ(window->width(), width);
        EXPECT_LE(status->geometry().right(), window->rect().right());
        // The count whole, inside the line.
        EXPECT_LE(count->geometry().right(), status->rect().right());
        EXPECT_GE(count->width(), count->fontMetrics().horizontalAdvance(count->text()));
        // The note: whole, or its two ends with "…" between, within its width.
        const QString shown = note->shownText();
        // Holds at each width, whether the text is whole or shortened.
        EXPECT_LE(note->fontMetrics().horizontalAdvance(shown), note->width());
        if (shown != note->text()) {
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(shown.startsWith("正在记录到")) << shown.toStdString();
            // Nothing has passed over the line since the recording began, so its end reads 0 rows.
            EXPECT_TRUE(shown.endsWith("已写入 0 行")) << shown.toStdString();
        }
        // A passing message likewise, short of the count, with at least the
        // note's room.
        status->showMessage("已导出 12345 个点到 " + folder + "/趋势.csv", qz::kMessageMs);
        Settle(10);
        // The place where the count begins at its narrowest, which is as far as a message may
        // reach from the left.
        const int room = count->geometry().right() - count->minimumWidth();
        EXPECT_GE(room, note->minimumWidth());
        const QString message = status->shownMessage();
        EXPECT_LE(status->fontMetrics().horizontalAdvance(message), room);
        EXPECT_TRUE(message.startsWith("已导出")) << message.toStdString();
        EXPECT_TRUE(message.endsWith("趋势.csv")) << message.toStdString();
        // Taken away so that the next width is measured with the note showing again.
        status->clearMessage();
    }
    // Each case started one recording, but both are stopped, so Stop also runs on one that never
    // started.
    extras->traffic().recording().Stop();
    extras->trend().recording().Stop();
}

INSTANTIATE_TEST_SUITE_P(Table, StatusLineOf,
                         ::testing::Values(StatusCase{"Trend", false},
                                           StatusCase{"TrafficLog", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Points, a time range cut into equal buckets, and the points that should be left of them. The
// humidities in the table are overwritten by the test.
struct ReduceCase {
    const char* name;
    std::vector<qz::TrendPoint> points;
    qint64 from, to;
    int buckets;
    QList<QPointF> expected;  // temperature; humidity is its negation
};

class Reduce : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(Reduce, KeepsFirstLowHighLastOfEachBucket)
{
    const ReduceCase& r = GetParam();
    std::vector<qz::TrendPoint> points = r.points;
    // The humidity becomes the mirror image of the temperature, so one expected list checks both
    // lines.
    for (qz::TrendPoint& point : points)
        point.humidity = -point.temperature;
    const qz::TrendLines lines = qz::ReducePoints(points, r.from, r.to, r.buckets);
    EXPECT_EQ(lines.temperature, r.expected);
    QList<QPointF> negated;
    for (const QPointF& point : r.expected)
        negated.append({point.x(), -point.y()});
    QList<QPointF> humidityInOrder = lines.humidity;
    // The humidity's low and high change places; the set per bucket is the same.
    auto byX = [](const QPointF& a, const QPointF& b) { return a.x() < b.x(); };
    // A plain sort is enough: within a case no two points share a time, so the order by time is
    // definite.
    std::sort(humidityInOrder.begin(), humidityInOrder.end(), byX);
    std::sort(negated.begin(), negated.end(), byX);
    EXPECT_EQ(humidityInOrder, negated);
}

// A range of 100 in 10 buckets makes each 10 wide. In OneBucketFourPoints all six points fall in
// the first: 5 is first, 9 highest, 1 lowest and 7 last, while 4 and 6 go. A point alone in its
// bucket is all four at once and is kept once. Points at 5 and 150 lie outside 10 to 100.
INSTANTIATE_TEST_SUITE_P(
    Table, Reduce,
    ::testing::Values(
        ReduceCase{"Nothing", {}, 0, 100, 10, {}},
        ReduceCase{"FewPointsAllKept",
                   {{10, 1, 0}, {30, 2, 0}, {50, 3, 0}},
                   0, 100, 10,
                   {{10, 1}, {30, 2}, {50, 3}}},
        ReduceCase{"OneBucketFourPoints",
                   {{0, 5, 0}, {1, 9, 0}, {2, 1, 0}, {3, 4, 0}, {4, 6, 0}, {5, 7, 0}},
                   0, 100, 10,
                   {{0, 5}, {1, 9}, {2, 1}, {5, 7}}},
        ReduceCase{"OutsideTheSpanLeftOut",
                   {{5, 1, 0}, {50, 2, 0}, {150, 3, 0}},
                   10, 100, 10,
                   {{50, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ port list

TEST_F(WithExtras, PortToolTipsTellWhatIsBehindEachNumber)
{
    // Linked before the window opens, so that the list's first filling already finds COM2.
    qz::test::PtyPair& pty = h.LinkPty(2);
    ASSERT_TRUE(pty.ok());
    h.Open();
    // The tip names the real device, so links along the path are resolved before comparing.
    const QString device = QFileInfo(pty.slavePath()).canonicalFilePath();
    const auto tip = [&](int number) {
        // COM1 is item 0, so a number is one above its place in the list.
        return h.c().Combo1->itemData(number - 1, Qt::ToolTipRole).toString();
    };
    const QString ports = h.Folder() + "/ports/";
    EXPECT_EQ(tip(2), "COM2 → " + device + "\n端口链接：" + ports + "COM2");  // this user may open it
    EXPECT_EQ(tip(3), "COM3：没有对应的设备\n端口链接：" + ports + "COM3 不存在，按设备顺序编号");

    // A stable name, a device this user may not open, one plugged in while
    // the tool runs, and a link to a device that is not there: all seen the
    // next time the list opens.
    QTemporaryDir byId;
    // A link in a temporary folder plays the stable name, and the tip must find it by the device
    // it leads to.
    ASSERT_TRUE(QFile::link(device, byId.filePath("usb-QZ_Adapter_0001-if00-port0")));
    h.portMap->setByIdFolder(byId.path());
    // The check is replaced so that the refusal does not depend on the rights of whoever runs the
    // tests.
    h.portMap->setAccessCheck([](const QString&) {
        return qz::DeviceAccess{false, "请将用户加入 dialout 组：sudo adduser $USER dialout，然后重新登录"};
    });
    qz::test::PtyPair& later = h.LinkPty(3);
    ASSERT_TRUE(later.ok());
    // The link exists but its target does not, which is another case than COM3 above, where there
    // was no link.
    qz::test::LinkPort(h.Folder(), 4, "/dev/ttyUSB-not-there");

    // Opening the list is what renews the tips. Without it they would still tell what was there at
    // the start.
    h.c().Combo1->showPopup();
    h.c().Combo1->hidePopup();
    // The lines keep a fixed order: device, stable name, missing access with its remedy, and last
    // the link.
    EXPECT_EQ(tip(2), QStringList({"COM2 → " + device,
                                   "固定名称：" + byId.filePath("usb-QZ_Adapter_0001-if00-port0"),
                                   "没有访问权限：请将用户加入 dialout 组：sudo adduser $USER dialout，然后重新登录",
                                   "端口链接：" + ports + "COM2"})
                          .join('\n'));
    EXPECT_EQ(tip(3).split('\n').first(),
              "COM3 → " + QFileInfo(later.slavePath()).canonicalFilePath());
    // The tip shows the link's target as written, with no line about access, although the check
    // refuses every device it is asked about.
    EXPECT_EQ(tip(4), "COM4 → /dev/ttyUSB-not-there\n端口链接：" + ports + "COM4");
}

}  // namespace
