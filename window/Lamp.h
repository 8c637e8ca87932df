// A status lamp: one of several stacked in one place on their panel, the one
// in front showing.
#pragma once

#include <QLabel>
#include <QPixmap>

namespace qz {

class Lamp : public QLabel {
    Q_OBJECT
public:
    Lamp(const QPixmap& picture, QWidget* panel);

protected:
    // Paints what the stack shows in this lamp's place, the panel's
    // background and the lamps under it first, with one painter: the lamp is
    // opaque, so a lamp brought to the front repaints neither the panel nor
    // the lamps under it.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // As QLabel draws its stretched picture, smoothly scaled once per size.
    void DrawPicture(QPainter& painter, QPoint at);

    QPixmap scaled_;
};

}  // namespace qz
