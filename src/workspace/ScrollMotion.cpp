#include "workspace/ScrollMotion.h"

#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace kestrow::workspace {

int scrollValueShowing(const QScrollArea *area, const QRect &place)
{
    const QScrollBar *bar = area->verticalScrollBar();
    const int view = area->viewport()->height();
    int value = bar->value();
    if (place.top() < value)
        value = place.top();
    else if (place.bottom() > value + view)
        value = place.bottom() - view + 1;
    return std::clamp(value, bar->minimum(), bar->maximum());
}

void scrollVertically(QScrollArea *area, int value, std::chrono::milliseconds duration, QEasingCurve::Type curve,
                      QPointer<QPropertyAnimation> &running)
{
    QScrollBar *bar = area->verticalScrollBar();
    if (running)
        running->stop();
    if (duration.count() <= 0 || value == bar->value()) {
        bar->setValue(value);
        return;
    }
    if (!running || running->targetObject() != bar)
        running = new QPropertyAnimation(bar, "value", area);
    running->setDuration(int(duration.count()));
    running->setEasingCurve(curve);
    running->setStartValue(bar->value());
    running->setEndValue(value);
    running->start();
}

} // namespace kestrow::workspace
