/*
 * Draws a stretched picture over whatever its lower sibling lamps show. paintEvent fills in the
 * panel's background, has each visible overlapping lamp below draw itself through DrawPicture,
 * then draws its own picture. Each lamp keeps its own scaled copy, which a resize discards.
 */
#include "window/Lamp.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace qz {

Lamp::Lamp(const QPixmap& picture, QWidget* panel) : QLabel(panel)
{
    setPixmap(picture);
    setScaledContents(true);
    // Qt then skips erasing the background, so paintEvent must cover the whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Lamp::resizeEvent(QResizeEvent* event)
{
    scaled_ = QPixmap();
    QLabel::resizeEvent(event);
}

void Lamp::DrawPicture(QPainter& painter, QPoint at)
{
    const QRect place = contentsRect().translated(at);
    const qreal ratio = devicePixelRatio();
    // In device pixels: a 16 x 16 place at ratio 1.5 needs a 24 x 24 copy, so a changed ratio also
    // rebuilds it.
    const QSize size = place.size() * ratio;
    if (scaled_.isNull() || scaled_.size() != size) {
        scaled_ = QPixmap::fromImage(
            pixmap().toImage().scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        scaled_.setDevicePixelRatio(ratio);
    }
    QPixmap shown = scaled_;
    if (!isEnabled()) {
        QStyleOption option;
        option.initFrom(this);
        shown = style()->generatedIconPixmap(QIcon::Disabled, shown, &option);
    }
    style()->drawItemPixmap(&painter, place, QStyle::visualAlignment(layoutDirection(), alignment()),
                            shown);
}

void Lamp::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QWidget* panel = parentWidget();
    painter.fillRect(rect(), panel->palette().brush(panel->backgroundRole()));
    // Children are in stacking order, the lowest first.
    for (QObject* child : panel->children()) {
        auto* lamp = qobject_cast<Lamp*>(child);
        if (lamp == this)
            break;
        // The offset turns the lower lamp's coordinates into this one's.
        if (lamp && lamp->isVisible() && lamp->geometry().intersects(geometry()))
            lamp->DrawPicture(painter, lamp->pos() - pos());
    }
    if (!pixmap().isNull())
        DrawPicture(painter, QPoint());
}

}  // namespace qz
