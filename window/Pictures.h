// The window's own pictures, drawn in code: the lamp discs and the icon.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace qz {

// A 16 x 16 disc of the given colour on a transparent ground, drawn at a
// device pixel ratio of 4 so that it stays sharp when a lamp stretches it.
QPixmap LampPicture(QColor colour);

// A thermometer beside a water drop, drawn at size x size pixels; the
// installed icons (packaging/) are drawn by this too.
QImage WindowIconImage(int size);

// The same at the sizes a window manager asks for.
QIcon WindowIcon();

}  // namespace qz
