#include "screenhost/ScreenHostSessionQueue.h"

#include <algorithm>
#include <cmath>

namespace kestrow {

void ScreenHostSessionQueue::hop(std::function<void()> fn) const
{
    auto keep = owner.lock();
    if (!keep)
        return;
    QMetaObject::invokeMethod(object, [keep = std::move(keep), fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

QTimer *ScreenHostSessionQueue::makeTimer(std::function<void()> fire) const
{
    auto *t = new QTimer(object);
    t->setSingleShot(true);
    t->setTimerType(Qt::PreciseTimer);
    QObject::connect(t, &QTimer::timeout, object, [weak = owner, fire = std::move(fire)] {
        if (auto keep = weak.lock())
            fire();
    });
    return t;
}

int screenHostMilliseconds(double seconds) { return int(std::clamp(std::ceil(seconds * 1000), 0.0, 2147483647.0)); }

void schedule(QTimer *timer, std::optional<double> seconds)
{
    if (!timer)
        return;
    if (!seconds || !std::isfinite(*seconds)) {
        timer->stop();
        return;
    }
    timer->start(screenHostMilliseconds(std::max(*seconds, 0.0)));
}

} // namespace kestrow
