/*
 * Paints the pictures with QPainter on a transparent ground, in fixed coordinates that are mapped
 * to pixels. The lamp uses 16 units and a device pixel ratio, the icon a 64-unit grid scaled to
 * the size asked for. WindowIcon gathers several such drawings into one QIcon.
 */
#include "window/Pictures.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace qz {

namespace {

constexpr int kLampSize = 16;
constexpr int kLampRatio = 4;

}  // namespace

QPixmap LampPicture(QColor colour)
{
    QPixmap picture(QSize(kLampSize, kLampSize) * kLampRatio);
    // Set before the painter opens, so the drawing below counts in 16 units across the 64 pixels.
    picture.setDevicePixelRatio(kLampRatio);
    picture.fill(Qt::transparent);

    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one-unit margin holds the outer half of the outline, 0.375 units.
    const QRectF disc(1.0, 1.0, kLampSize - 2.0, kLampSize - 2.0);
    // A soft highlight up and to the left; the centre keeps the plain colour.
    QRadialGradient shade(disc.center(), disc.width() / 2, QPointF(5.0, 5.0));
    shade.setColorAt(0.0, colour.lighter(160));
    shade.setColorAt(0.45, colour);
    shade.setColorAt(1.0, colour.darker(150));
    painter.setBrush(shade);
    painter.setPen(QPen(colour.darker(220), 0.75));
    painter.drawEllipse(disc);
    return picture;
}

QImage WindowIconImage(int size)
{
    QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 64.0, size / 64.0);

        // Thermometer: a glass tube with a red bulb and a red column.
        const QColor glass(245, 245, 245);
        const QColor outline(60, 60, 60);
        const QColor mercury(220, 30, 30);
        QPainterPath tube;
        tube.addRoundedRect(QRectF(14, 4, 14, 40), 7, 7);
        tube.addEllipse(QPointF(21, 50), 11, 11);
        painter.setPen(QPen(outline, 3));
        painter.setBrush(glass);
        // Merged into one shape, so no outline crosses the glass where tube and bulb overlap.
        painter.drawPath(tube.simplified());
        painter.setPen(Qt::NoPen);
        painter.setBrush(mercury);
        painter.drawRoundedRect(QRectF(18, 18, 6, 30), 3, 3);
        painter.drawEllipse(QPointF(21, 50), 7.5, 7.5);

        // Water drop: humidity.
        QPainterPath drop;
        drop.moveTo(47, 14);
        drop.cubicTo(53, 26, 60, 32, 60, 41);
        // Starts at (60, 41) and sweeps clockwise through the bottom at y 54 to (34, 41), where
        // the last curve begins.
        drop.arcTo(QRectF(34, 28, 26, 26), 0, -180);
        drop.cubicTo(34, 32, 41, 26, 47, 14);
        painter.setPen(QPen(QColor(20, 70, 160), 2.5));
        painter.setBrush(QColor(60, 140, 230));
        painter.drawPath(drop);
    }
    return picture;
}

QIcon WindowIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64})
        icon.addPixmap(QPixmap::fromImage(WindowIconImage(size)));
    return icon;
}

}  // namespace qz
