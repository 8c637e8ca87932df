#include "window/PaintHold.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace qz {

PaintHold::PaintHold(QWidget* window) : QObject(window), window_(window)
{
    until_.setSingleShot(true);
    until_.setTimerType(Qt::PreciseTimer);
    connect(&until_, &QTimer::timeout, this, &PaintHold::Release);
    window_->installEventFilter(this);
}

void PaintHold::Hold(std::chrono::milliseconds span)
{
    holding_ = true;
    until_.start(span);
}

void PaintHold::Release()
{
    until_.stop();
    holding_ = false;
    if (!held_)
        return;
    held_ = false;
    // The widgets' repaint manager asked once and waits for its request to be
    // delivered; this is that request, late.
    QCoreApplication::postEvent(window_, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
}

bool PaintHold::eventFilter(QObject* watched, QEvent* event)
{
    if (holding_ && watched == window_ && event->type() == QEvent::UpdateRequest) {
        held_ = true;
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace qz
