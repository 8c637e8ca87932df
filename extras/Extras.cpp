#include "extras/Extras.h"

#include "window/Controls.h"
#include "extras/TrafficLog.h"
#include "extras/TrendWindow.h"
#include "serial/SerialControl.h"
#include "window/frmMain.h"

#include <QAbstractScrollArea>
#include <QClipboard>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

#include <utility>

namespace qz {

namespace {

// What a right-click on a box copies: the selection, or else all of it.
void CopyFrom(QWidget* control)
{
    if (auto* line = qobject_cast<QLineEdit*>(control)) {
        QGuiApplication::clipboard()->setText(line->hasSelectedText() ? line->selectedText()
                                                                      : line->text());
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(control)) {
        if (text->textCursor().hasSelection())
            text->copy();
        else
            QGuiApplication::clipboard()->setText(text->toPlainText());
    }
}

void Clear(QWidget* control)
{
    if (auto* line = qobject_cast<QLineEdit*>(control))
        line->clear();
    else if (auto* text = qobject_cast<QPlainTextEdit*>(control))
        text->clear();
}

template <typename Window>
Window* Present(Window* window)
{
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace

Extras::Extras(frmMain& window, FileChooser chooseFile, FileChooser chooseRecordFile)
    : window_(&window),
      chooseFile_(std::move(chooseFile)),
      chooseRecordFile_(std::move(chooseRecordFile))
{
    traffic_ = new TrafficRecorder(this);
    trend_ = new TrendRecorder(this);
    connect(&window, &frmMain::FrameSent, traffic_, &TrafficRecorder::RecordSent);
    connect(&window, &frmMain::EventHandled, traffic_, &TrafficRecorder::RecordEvent);
    connect(&window, &frmMain::ReadingsShown, trend_, [this](double temperature, double humidity) {
        trend_->AddNow(static_cast<float>(temperature), static_cast<float>(humidity));
    });
    const Controls& c = window.controls();
    for (QWidget* control : {static_cast<QWidget*>(c.txtCommand), static_cast<QWidget*>(c.txtState),
                             static_cast<QWidget*>(c.PictureShow),
                             static_cast<QWidget*>(c.txtValue[0]),
                             static_cast<QWidget*>(c.txtValue[1])})
        AttachMenu(control);
    window.installEventFilter(this);
}

Extras::~Extras()
{
    delete menu_;
    delete log_;
    delete trendWindow_;
}

void Extras::AttachMenu(QWidget* control)
{
    control->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(control, &QWidget::customContextMenuRequested, this,
            [this, control](const QPoint& pos) { ShowMenu(control, pos); });
}

void Extras::ShowMenu(QWidget* control, const QPoint& pos)
{
    if (!window_)
        return;
    delete menu_;
    const Controls& c = window_->controls();
    QMenu* menu = nullptr;
    if (control == c.txtCommand || control == c.txtState) {
        menu = new QMenu(control);
        menu->addAction(QStringLiteral("复制"), this, [control] { CopyFrom(control); });
        menu->addAction(QStringLiteral("清空"), this, [control] { Clear(control); });
        menu->addSeparator();
        menu->addAction(QStringLiteral("通讯记录…"), this, [this] { OpenTrafficLog(); });
    } else if (control == c.PictureShow) {
        menu = new QMenu(control);
        menu->addAction(QStringLiteral("趋势图…"), this, [this] { OpenTrend(); });
    } else if (auto* value = qobject_cast<QLineEdit*>(control)) {
        // The reading boxes keep their own edit menu; the trend comes after it.
        menu = value->createStandardContextMenu();
        menu->addSeparator();
        menu->addAction(QStringLiteral("趋势图…"), this, [this] { OpenTrend(); });
    } else {
        return;
    }
    menu->setObjectName("ExtrasMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu_ = menu;
    // A scroll area reports the place in its viewport.
    const auto* area = qobject_cast<QAbstractScrollArea*>(control);
    const QWidget* origin = area ? area->viewport() : control;
    menu->popup(origin->mapToGlobal(pos));
}

TrafficLogWindow* Extras::OpenTrafficLog()
{
    if (!window_)
        return nullptr;
    if (!log_)
        log_ = new TrafficLogWindow(*traffic_, chooseFile_, chooseRecordFile_, window_);
    return Present(log_.data());
}

TrendWindow* Extras::OpenTrend()
{
    if (!window_)
        return nullptr;
    if (!trendWindow_)
        trendWindow_ = new TrendWindow(*trend_, chooseFile_, chooseRecordFile_, window_);
    return Present(trendWindow_.data());
}

bool Extras::eventFilter(QObject* watched, QEvent* event)
{
    // Closing the main window ends the program: its companions go with it.
    if (watched == window_ && event->type() == QEvent::Close) {
        if (log_)
            log_->close();
        if (trendWindow_)
            trendWindow_->close();
    }
    return QObject::eventFilter(watched, event);
}

std::unique_ptr<Extras> AttachExtras(frmMain& window) { return std::make_unique<Extras>(window); }

}  // namespace qz
