// Regression: destroying the shown window moved the focus out of the port
// list, whose box then chose the item matching its text and ran the port
// selection on a half-destroyed window (UndefinedBehaviorSanitizer: downcast
// of a QWidget to frmMain), reopening a port while the program ended.
#include "tests/reliability/Reliability.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace {

using qz::test::WindowHarness;

TEST(Teardown, ClosingTheWindowRunsNoHandler)
{
    WindowHarness h;
    ASSERT_TRUE(h.StartSim(4).Running());  // what the list's text "COM4" names
    qz::frmMain& w = h.Open();              // no comm.set: no port chosen
    ASSERT_EQ(h.c().Combo1->currentIndex(), -1);
    w.show();
    QApplication::setActiveWindow(&w);
    h.c().Combo1->lineEdit()->setFocus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(h.c().Combo1->lineEdit()->hasFocus());
    const int portBefore = h.comm->CommPort();

    h.window.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.comm->CommPort(), portBefore);
    EXPECT_FALSE(h.comm->PortOpen());
    EXPECT_TRUE(h.boxes.shown.empty());
}

}  // namespace
