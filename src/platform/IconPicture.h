#pragma once

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace kestrow {

// An icon's picture for a square place of `side` pixels in a widget, with a
// pixel for each pixel of the widget's screen. A theme's bitmaps come in a
// few sizes: asked for one it lacks (32 for 16 at scale 2), the icon gives a
// smaller one that the label then stretches, and blurs. The picture here is
// drawn from the smallest bitmap that covers the place, scaled down; a
// vector icon is drawn at the size itself.
QPixmap iconPicture(const QIcon &icon, int side, const QWidget *shownIn);

} // namespace kestrow
