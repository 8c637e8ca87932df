#include "window/SlantedLine.h"

#include <QPainter>
#include <QRect>
#include <QtGlobal>

namespace qz {

SlantedLine::SlantedLine(QPoint from, QPoint to, QWidget* container)
    : QWidget(container), from_(from), to_(to)
{
    setGeometry(QRect(QPoint(qMin(from.x(), to.x()), qMin(from.y(), to.y())),
                      QPoint(qMax(from.x(), to.x()), qMax(from.y(), to.y()))));
    // A line is drawn on its group; clicks go to whatever lies beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SlantedLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1.0));
    // Through the centres of the end pixels.
    const QPointF half(0.5, 0.5);
    painter.drawLine(QPointF(from_ - pos()) + half, QPointF(to_ - pos()) + half);
}

}  // namespace qz
