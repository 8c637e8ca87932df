// Takes a picture of the window talking to the simulated module, after one
// query ("单次"), for the README, and one of a message box over it, with
// Qt's own texts in Chinese as the program shows them:
// window_screenshot OUT.png [BOX.png]
#include "tests/window/WindowHarness.h"
#include "window/MessageBoxes.h"
#include "window/QtChinese.h"
#include "window/Texts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    qz::InstallQtChinese(app);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [BOX.png]\n", argv[0]);
        return 2;
    }
    qz::test::WindowHarness h;
    if (!h.OpenOnModule()) {
        std::fprintf(stderr, "%s\n", h.Error().c_str());
        return 1;
    }
    auto& window = *h.window;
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
    if (argc < 3)
        return 0;

    // The box that a save shows, as the program shows it, over the window.
    bool saved = false;
    QTimer::singleShot(500, &window, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (box) {
            const QRect area = window.frameGeometry().united(box->frameGeometry());
            saved = window.screen()
                        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                        .save(QString::fromLocal8Bit(argv[2]));
            box->close();
        }
    });
    qz::QtMessageBoxes boxes(&window);
    boxes.Show(QString::fromUtf8(qz::texts::kSavedTitle), QString::fromUtf8(qz::texts::kSaved),
               qz::BoxIcon::None);
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%s\n", argv[2]);
    return 0;
}
