// Drives an unpacked, installed qz7731r-tool from inside (LD_PRELOAD), the
// way an operator would, for tests/package/check. QZ_PACKAGE_DRIVER names
// what it does once the window stands:
//   saved-port   check that the port comm.set names came up and answers a
//                query, then choose 19200 baud and press "保存设置"
//   first-start  (no settings yet) choose COM16 and 4800 baud, press "保存设置"
// Each step is reported on stderr, and so is the message box of the save,
// which is accepted; the program exits 0 when all passed, 1 otherwise.
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtGlobal>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// Generous: a query against the simulator answers within milliseconds.
constexpr int kWaitMs = 10000;

QWidget* Window()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("frmMain"))
            return widget;
    }
    return nullptr;
}

template <typename Widget>
Widget* Find(const char* name)
{
    QWidget* window = Window();
    return window ? window->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

void Report(bool passed, const QString& what)
{
    std::fprintf(stderr, "package driver: %s: %s\n", passed ? "ok" : "FAILED",
                 what.toUtf8().constData());
}

void Finish(bool passed)
{
    std::fflush(stderr);
    QCoreApplication::exit(passed ? 0 : 1);
}

// Calls done(true) as soon as ready() holds, done(false) after kWaitMs.
void WaitFor(std::function<bool()> ready, std::function<void(bool)> done)
{
    auto* timer = new QTimer(qApp);
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, qApp, [=] {
        const bool now = ready();
        if (!now && clock->elapsed() < kWaitMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete clock;
        done(now);
    });
    timer->start(20);
}

// Chooses the rate and presses "保存设置"; the save's message box is modal
// and is read and closed from inside it.
void Save(const QString& rate)
{
    auto* rates = Find<QComboBox>("Combo2");
    auto* save = Find<QPushButton>("cmdCom");
    if (!rates || !save || rates->findText(rate) < 0) {
        Report(false, QStringLiteral("the rate list and the save button"));
        return Finish(false);
    }
    rates->setCurrentIndex(rates->findText(rate));
    auto seen = std::make_shared<QString>();
    WaitFor([] { return QApplication::activeModalWidget() != nullptr; },
            [seen](bool shown) {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    *seen = box->windowTitle() + QStringLiteral(" / ") + box->text();
                    box->accept();
                } else if (!shown) {
                    // Leave the nested loop anyway so that the program ends.
                    if (QWidget* modal = QApplication::activeModalWidget())
                        modal->close();
                }
            });
    save->click();
    const bool saved = *seen == QStringLiteral("系统提示 / 串口设置保存成功");
    Report(saved, QStringLiteral("保存设置 at %1 answered: %2").arg(rate, *seen));
    Finish(saved);
}

void FirstStart()
{
    auto* ports = Find<QComboBox>("Combo1");
    if (!ports || ports->count() < 16) {
        Report(false, QStringLiteral("the port list"));
        return Finish(false);
    }
    ports->setCurrentIndex(15);
    Save(QStringLiteral("4800"));
}

void SavedPort()
{
    auto* ports = Find<QComboBox>("Combo1");
    auto* rates = Find<QComboBox>("Combo2");
    auto* once = Find<QPushButton>("comDoOnce");
    auto* temperature = Find<QLineEdit>("txtValue(0)");
    auto* humidity = Find<QLineEdit>("txtValue(1)");
    if (!ports || !rates || !once || !temperature || !humidity) {
        Report(false, QStringLiteral("the window and its controls"));
        return Finish(false);
    }
    const bool onSavedPort = ports->currentText() == QStringLiteral("COM1") &&
                             rates->currentText() == QStringLiteral("9600");
    Report(onSavedPort, QStringLiteral("came up on %1 at %2").arg(ports->currentText(),
                                                                  rates->currentText()));
    if (!onSavedPort)
        return Finish(false);

    once->click();
    WaitFor([=] { return temperature->text() == QStringLiteral("25.00"); },
            [=](bool answered) {
                Report(answered, QStringLiteral("single query read %1 and %2")
                                     .arg(temperature->text(), humidity->text()));
                if (!answered)
                    return Finish(false);
                Save(QStringLiteral("19200"));
            });
}

void Start()
{
    const QString scenario = qEnvironmentVariable("QZ_PACKAGE_DRIVER", QStringLiteral("saved-port"));
    if (scenario != QLatin1String("saved-port") && scenario != QLatin1String("first-start")) {
        Report(false, QStringLiteral("QZ_PACKAGE_DRIVER: no such check: ") + scenario);
        QTimer::singleShot(0, qApp, [] { Finish(false); });
        return;
    }
    // After the window's start-up, once the event loop runs.
    QTimer::singleShot(0, qApp, scenario == QLatin1String("first-start") ? FirstStart : SavedPort);
    // Whatever happens, the program does not outlive the check.
    QTimer::singleShot(4 * kWaitMs, qApp, [] {
        Report(false, QStringLiteral("the check did not finish"));
        Finish(false);
    });
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Start)
