// Takes a picture of the window talking to the simulated module, after one
// query ("单次"), for the README: window_screenshot OUT.png
#include "tests/window/WindowHarness.h"

#include <QApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    qz::test::WindowHarness h;
    if (!h.StartSim(1).Running()) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    h.WriteCommSet("1,9600\r\n");
    auto& window = h.Open();
    window.show();
    qz::test::Settle(300);
    h.Click(h.c().comDoOnce);
    qz::test::WaitFor([&] { return h.c().txtValue[1]->text() == "60.00"; });
    qz::test::Settle(300);
    // The screen's own pixels where the window stands (what the operator sees).
    QPixmap shot = window.screen()->grabWindow(0, window.x(), window.y(), window.width(),
                                               window.height());
    if (shot.isNull() || shot.toImage().allGray())
        shot = window.grab();
    if (!shot.save(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", argv[1]);
    return 0;
}
