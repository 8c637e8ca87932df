// The start-up from comm.set and the port settings: port selection and save.
#include "tests/window/WindowHarness.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

using qz::test::WindowHarness;

// Title of the box that answers a save with no port selected, unlike the titles used for a failed
// open or a successful save.
const QString kAppTitle = QString::fromUtf8("QZ7731RVelmo温湿度传感器工具软件");
const QString kChoosePort = QString::fromUtf8("请选择端口");

// The line in comm.set is port, comma, rate. Port 5 selects item 4 because the list starts at
// COM1, and 19200 is item 3 of the rates. The simulator has to stand behind COM5 before Open,
// since the start-up opens the port there and then.
TEST(StartUp, SavedPortAndRateAreOpenedAndSelected)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(5).Running());
    h.WriteCommSet("5,19200\r\n");
    auto& w = h.Open();
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_EQ(h.comm->CommPort(), 5);
    EXPECT_EQ(h.comm->Settings(), "19200,N,8,1");
    EXPECT_EQ(h.c().Combo1->currentText(), "COM5");
    EXPECT_EQ(h.c().Combo1->currentIndex(), 4);
    EXPECT_EQ(h.c().Combo2->currentIndex(), 3);
    EXPECT_TRUE(w.CommReady());
    EXPECT_EQ(w.CommNum(), 5);
    EXPECT_EQ(h.c().txtStationID->text(), "1");
    EXPECT_EQ(h.FrontLamp(), "imgNotConnected");
    EXPECT_TRUE(h.boxes.shown.empty());
}

// The 0 is replaced before it is used: the window's own rate, the list and the opened port all
// show 9600.
TEST(StartUp, RateZeroStandsFor9600)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(3).Running());
    h.WriteCommSet("3,0\r\n");
    auto& w = h.Open();
    EXPECT_EQ(w.CommRate(), 9600);
    EXPECT_EQ(h.c().Combo2->currentText(), "9600");
    EXPECT_EQ(h.c().Combo2->currentIndex(), 1);
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_EQ(h.comm->Settings(), "9600,N,8,1");
}

// 20 has no item in the port list, so nothing is selected or opened. The save then stops at the
// request to choose a port and leaves the old line in the file.
TEST(StartUp, PortWithoutAnItemStaysClosed)
{
    WindowHarness h;
    h.WriteCommSet("20,9600\r\n");
    auto& w = h.Open();
    EXPECT_EQ(h.c().Combo1->currentIndex(), -1);
    // The box shows a port name even with index -1, so only the index tells whether a port is
    // selected.
    EXPECT_EQ(h.c().Combo1->currentText(), "COM4");
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_FALSE(w.CommReady());
    h.Click(h.c().cmdCom);
    ASSERT_EQ(h.boxes.shown.size(), 1U);
    EXPECT_EQ(h.boxes.shown[0].text, kChoosePort);
    EXPECT_EQ(h.boxes.shown[0].title, kAppTitle);
    EXPECT_EQ(h.ReadCommSet(), "20,9600\r\n");
}

// A rate without an item is still used for opening, but it selects nothing in the list. A save
// therefore does not keep it: 2400 in the file becomes 4800, although the box shows 19200.
TEST(StartUp, RateOutsideTheListOpensAtThatRate)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(2).Running());
    h.WriteCommSet("2,2400\r\n");
    h.Open();
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_EQ(h.comm->Settings(), "2400,N,8,1");
    EXPECT_EQ(h.c().Combo2->currentIndex(), -1);
    EXPECT_EQ(h.c().Combo2->currentText(), "19200");
    h.Click(h.c().cmdCom);  // no rate chosen: 4800
    EXPECT_EQ(h.ReadCommSet(), "2,4800\r\n");
}

// The failure is found while the window is being opened but held back until it is shown, so the
// list of boxes has to be checked both before and after show().
TEST(StartUp, SavedPortThatDoesNotOpenIsReportedOnceShown)
{
    WindowHarness h;
    h.WriteCommSet("2,9600\r\n");  // COM2 is in the list, but no device is there
    auto& w = h.Open();
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_TRUE(h.boxes.shown.empty());  // not before the window stands
    EXPECT_FALSE(w.CommReady());
    w.show();
    ASSERT_TRUE(qz::test::WaitFor([&] { return !h.boxes.shown.empty(); }));
    // The wait above ends at the first box; this pause gives a second one time to appear, so that
    // the count of 1 really means once.
    qz::test::Settle(100);
    ASSERT_EQ(h.boxes.shown.size(), 1U);
    EXPECT_EQ(h.boxes.shown[0].text, QString::fromUtf8("请检查串口端口,串口端口2无法打开!"));
    EXPECT_EQ(h.boxes.shown[0].title, QString::fromUtf8("KXDP系统出错提示"));
    EXPECT_EQ(h.boxes.shown[0].icon, qz::BoxIcon::None);
    EXPECT_FALSE(w.CommReady());
}

// Files the start-up cannot use: the window comes up on its defaults, says
// nothing, and leaves the file as it was.
class UnusableCommSet : public ::testing::TestWithParam<const char*> {};

// Each case runs on the bytes decoded from its hex text. The window is shown as well, because a
// report of a failed start-up would come only then.
TEST_P(UnusableCommSet, WindowComesUpOnDefaults)
{
    WindowHarness h;
    const QByteArray content = QByteArray::fromHex(GetParam());
    // fromHex skips what is not a hex digit, so "-" would decode to no bytes at all; testing the
    // character itself keeps the case of a missing file apart from that of an empty one.
    if (GetParam()[0] != '-')
        h.WriteCommSet(content);
    auto& w = h.Open();
    w.show();
    qz::test::Settle(50);
    EXPECT_EQ(h.c().txtStationID->text(), "1");
    EXPECT_EQ(h.c().Combo2->currentText(), "9600");
    EXPECT_EQ(h.c().Combo2->currentIndex(), 1);
    EXPECT_EQ(h.c().Combo1->currentIndex(), -1);
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_FALSE(w.CommReady());
    EXPECT_TRUE(h.boxes.shown.empty());
    // Compares byte for byte, and for "-" expects the harness's mark for a missing file: the
    // start-up must not create one either.
    EXPECT_EQ(h.ReadCommSet(), GetParam()[0] == '-' ? QByteArray("<none>") : content);
}

// Hex of the file's bytes; "-" for no file at all.
INSTANTIATE_TEST_SUITE_P(Files, UnusableCommSet,
                         ::testing::Values("-",                     // no file
                                           "",                      // empty
                                           "616263",                // "abc"
                                           "2D312C2D310D0A",        // "-1,-1"
                                           "39393939392C39393939390D0A",  // "99999,99999"
                                           "35",                    // "5"
                                           "2C",                    // ","
                                           "00FF10E3C280"));        // binary

// The path exists but cannot be read as a file; the defaults apply and the directory stays.
TEST(StartUp, DirectoryNamedCommSet)
{
    WindowHarness h;
    QDir(h.Folder()).mkdir("comm.set");
    auto& w = h.Open();
    EXPECT_EQ(h.c().Combo2->currentText(), "9600");
    EXPECT_FALSE(w.CommReady());
    EXPECT_TRUE(QFileInfo(h.CommSetPath()).isDir());
}

// The earlier content is longer than the new line, so a write that did not cut the file off would
// leave a tail behind "12,4800".
TEST(PortSettings, SaveWritesExactlyTheLineAndReplacesLongerContent)
{
    WindowHarness h;
    h.WriteCommSet("1,9600\r\nsome much longer earlier content\r\n");
    auto& w = h.Open();
    WindowHarness::Choose(h.c().Combo1, 11);  // COM12, nothing behind it
    WindowHarness::Choose(h.c().Combo2, 0);   // 4800
    // Drops whatever came up before the save, so that the count below covers the save alone.
    h.boxes.shown.clear();
    h.Click(h.c().cmdCom);
    EXPECT_EQ(h.ReadCommSet(), "12,4800\r\n");
    ASSERT_EQ(h.boxes.shown.size(), 1U);
    EXPECT_EQ(h.boxes.shown[0].text, QString::fromUtf8("串口设置保存成功"));
    EXPECT_EQ(h.boxes.shown[0].title, QString::fromUtf8("系统提示"));
    EXPECT_EQ(h.boxes.shown[0].icon, qz::BoxIcon::None);
    EXPECT_EQ(w.CommNum(), 12);
    EXPECT_EQ(w.CommRate(), 4800);
    EXPECT_TRUE(w.CommReady());  // set at the open step, opened or not
}

// The typed text equals an item's, yet no item was chosen, and the save goes by the choice. Port
// item 2 is written as 3.
TEST(PortSettings, SaveWithoutAChosenRateWrites4800WhateverTheBoxShows)
{
    WindowHarness h;
    h.Open();
    WindowHarness::Choose(h.c().Combo1, 2);
    WindowHarness::TypeInto(h.c().Combo2, "19200");  // typed, not chosen
    h.Click(h.c().cmdCom);
    EXPECT_EQ(h.ReadCommSet(), "3,4800\r\n");
}

// The two lists act differently: choosing a port opens it at once, still at the old 9600, while a
// chosen rate waits for the save, which sets the port to it and writes the file.
TEST(PortSettings, ChosenRateTakesEffectOnlyThroughSave)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(2).Running());
    ASSERT_TRUE(h.OpenOnModule()) << h.Error();
    WindowHarness::Choose(h.c().Combo2, 3);  // 19200
    WindowHarness::Choose(h.c().Combo1, 1);  // COM2
    EXPECT_TRUE(h.comm->PortOpen());
    EXPECT_EQ(h.comm->CommPort(), 2);
    EXPECT_EQ(h.comm->Settings(), "9600,N,8,1");
    h.Click(h.c().cmdCom);
    EXPECT_EQ(h.comm->Settings(), "19200,N,8,1");
    EXPECT_EQ(h.ReadCommSet(), "2,19200\r\n");
}

// The port number is the item's index plus one, checked here at 15 and at 0.
TEST(PortSettings, PortNumbersFollowTheItemPosition)
{
    WindowHarness h;
    auto& w = h.Open();
    WindowHarness::Choose(h.c().Combo1, 15);
    EXPECT_EQ(w.CommNum(), 16);
    WindowHarness::Choose(h.c().Combo1, 0);
    EXPECT_EQ(w.CommNum(), 1);
}

// The open port is closed even though the save is then refused. CommReady stays true, so it must
// not be read as "the port is open".
TEST(PortSettings, SaveWithoutAPortSelectionClosesThePortAndWritesNothing)
{
    WindowHarness h;
    ASSERT_TRUE(h.OpenOnModule()) << h.Error();
    auto& w = *h.window;
    WindowHarness::TypeInto(h.c().Combo1, "COM1");  // edited by hand: no selection
    h.Click(h.c().cmdCom);
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_EQ(h.boxes.Texts(), QStringList{kChoosePort});
    EXPECT_EQ(h.ReadCommSet(), "1,9600\r\n");
    EXPECT_TRUE(w.CommReady());
}

// A directory in the file's place makes the write fail. The boxes are not cleared after Open, so
// the empty list also covers the choice of COM1, for which no simulator was started.
TEST(PortSettings, SaveThatCannotReplaceTheFileShowsNothing)
{
    WindowHarness h;
    QDir(h.Folder()).mkdir("comm.set");
    h.Open();
    WindowHarness::Choose(h.c().Combo1, 0);
    h.Click(h.c().cmdCom);
    EXPECT_TRUE(h.boxes.shown.empty());
    EXPECT_TRUE(QFileInfo(h.CommSetPath()).isDir());
}

// Item 2 is COM3, where the simulator stands; its tip may name either the device or the link to
// it. An item without a simulator still has a tip, but a different one.
TEST(PortSettings, PortListToolTipsNameTheDevices)
{
    WindowHarness h;
    auto& sim = h.StartSim(3);
    ASSERT_TRUE(sim.Running());
    h.Open();
    const QString tip = h.c().Combo1->itemData(2, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.contains(QString::fromStdString(sim.Device())) ||
                tip.contains(QString::fromStdString(sim.Link())))
        << tip.toStdString();
    const QString none = h.c().Combo1->itemData(0, Qt::ToolTipRole).toString();
    EXPECT_FALSE(none.isEmpty());
    EXPECT_NE(none, tip);
}

}  // namespace

namespace {

// Typing an item's name and leaving the box, or pressing Enter in it, is
// not choosing the item: no port is opened and the list stays unselected.
class TypedPortName : public ::testing::TestWithParam<bool> {};

// By default an editable QComboBox takes a typed text that matches an item as that item on Enter,
// so this guards against the toolkit's own behaviour. The parameter picks the way of leaving: true
// for loss of focus, false for Enter.
TEST_P(TypedPortName, IsNotASelection)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(2).Running());
    auto& w = h.Open();
    WindowHarness::TypeInto(h.c().Combo1, "COM2");
    if (GetParam()) {
        // Sent straight to the edit field, so the test does not depend on which window has the
        // focus.
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QCoreApplication::sendEvent(h.c().Combo1->lineEdit(), &out);
    } else {
        QTest::keyClick(h.c().Combo1->lineEdit(), Qt::Key_Return);
    }
    qz::test::Settle(50);
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_FALSE(w.CommReady());
    h.Click(h.c().cmdCom);
    EXPECT_EQ(h.boxes.Texts(), QStringList{kChoosePort});
    // choosing it from the list still is
    WindowHarness::Choose(h.c().Combo1, 1);
    // The box already read "COM2" before the choice, so opening must follow the act of choosing
    // and not a change of text.
    EXPECT_TRUE(h.comm->PortOpen());
}

INSTANTIATE_TEST_SUITE_P(Commit, TypedPortName, ::testing::Values(true, false));

}  // namespace
