#pragma once

class QKeyEvent;
class QPainter;
class QRectF;
class QWidget;

namespace kestrow::workspace {

// Screen readers see a tab chip as a page tab and a space row as a list
// item (both selectable, with a press action), not as an unnamed filler;
// the overview reads as a list of its spaces.
void installItemAccessibility();

// The keys that act on a focused chip or row: Space, Return and Enter run
// `press`, the menu key and Shift+F10 open its menu. True when handled.
bool handleItemKey(QWidget *item, QKeyEvent *event);

// The ring that shows which chip or row has the keyboard.
void paintFocusRing(QWidget *item, QPainter &painter, const QRectF &rect, double radius);

} // namespace kestrow::workspace
