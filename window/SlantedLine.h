// A straight stroke between two points of its container, as a widget that
// covers the box between them and takes no mouse events.
#pragma once

#include <QPoint>
#include <QWidget>

namespace qz {

class SlantedLine : public QWidget {
    Q_OBJECT
public:
    // `from` and `to` are pixels of `container`; both end pixels lie inside
    // the widget, so it is one pixel wider and higher than their distance.
    SlantedLine(QPoint from, QPoint to, QWidget* container);

    QPoint from() const { return from_; }
    QPoint to() const { return to_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPoint from_;
    QPoint to_;
};

}  // namespace qz
