// Loaded into qz7731r-tool (LD_PRELOAD) by platform_test.sh: once the main
// window and the trend window have been drawn on screen, says on stdout
// which of Qt's platforms they run on and ends the program with 0; 1 when
// they do not come up within the bound.
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

constexpr int kBoundMs = 20000;

QWidget* TopLevel(const char* name)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name))
            return widget;
    }
    return nullptr;
}

bool Exposed(QWidget* widget)
{
    return widget && widget->windowHandle() && widget->windowHandle()->isExposed();
}

void OpenTrend(QWidget* window)
{
    auto* panel = window->findChild<QWidget*>(QStringLiteral("PictureShow"));
    if (!panel)
        return;
    emit panel->customContextMenuRequested(QPoint(10, 10));
    if (auto* menu = panel->findChild<QMenu*>(QStringLiteral("ExtrasMenu"))) {
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("趋势图…"))
                action->trigger();
        }
        menu->close();
    }
}

void Start()
{
    QElapsedTimer clock;
    clock.start();
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, qApp, [=] {
        QWidget* window = TopLevel("frmMain");
        QWidget* trend = TopLevel("TrendWindow");
        // The trend opens from the value panel's context menu, as a right-click does.
        if (Exposed(window) && !trend)
            OpenTrend(window);
        const bool up = Exposed(window) && Exposed(trend);
        if (!up && clock.elapsed() < kBoundMs)
            return;
        timer->stop();
        std::printf("platform %s, main window %s, trend %s\n",
                    qPrintable(QGuiApplication::platformName()), Exposed(window) ? "shown" : "not shown",
                    Exposed(trend) ? "shown" : "not shown");
        std::fflush(stdout);
        QCoreApplication::exit(up ? 0 : 1);
    });
    timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
