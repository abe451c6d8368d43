#pragma once

#include <QEasingCurve>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <chrono>

class QScrollArea;

namespace kestrow::workspace {

// The value of `area`'s vertical scroll bar that shows `place` (a rectangle in
// the area's widget) scrolling only as far as needed: unchanged when it is
// in view already.
int scrollValueShowing(const QScrollArea *area, const QRect &place);

// Moves `area`'s vertical scroll bar to `value`: eased over `duration`, or at
// once when the duration is zero (motion reduced) or nothing moves. A move
// still under way in `running` stops first; `running` holds the new one.
void scrollVertically(QScrollArea *area, int value, std::chrono::milliseconds duration, QEasingCurve::Type curve,
                      QPointer<QPropertyAnimation> &running);

} // namespace kestrow::workspace
