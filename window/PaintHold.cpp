#include "window/PaintHold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace qz {

PaintHold::PaintHold(QWidget* window) : QObject(window), window_(window)
{
    until_.setSingleShot(true);
    until_.setTimerType(Qt::PreciseTimer);
    connect(&until_, &QTimer::timeout, this, [this] {
        if (prepare_)
            prepare_();
        Release();
    });
    window_->installEventFilter(this);
}

void PaintHold::Hold(std::chrono::milliseconds span)
{
    holding_ = true;
    until_.start(span);
    if (!watchingExposures_) {
        if (QWindow* handle = window_->windowHandle()) {
            handle->installEventFilter(this);
            watchingExposures_ = true;
        }
    }
}

void PaintHold::Release()
{
    until_.stop();
    holding_ = false;
    if (!held_)
        return;
    held_ = false;
    released_ = true;
    // The widgets' repaint manager asked once and waits for its request to be
    // delivered; this is that request, late.
    QCoreApplication::postEvent(window_, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

bool PaintHold::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Expose && holding_ && prepare_ && watched != window_)
        prepare_();
    if (watched == window_ && event->type() == QEvent::UpdateRequest) {
        // A pass once let go is drawn, even where a new hold began before it
        // came round: a hold only ever delays a pass, never drops one.
        if (released_) {
            released_ = false;
        } else if (holding_) {
            held_ = true;
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace qz
