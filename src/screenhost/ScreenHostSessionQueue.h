#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The queue one viewer session and its parts run on (a QObject living on one
// of the host's queue threads) and a weak handle on that session: timers and
// work hopped onto the queue hold the session while they run and do nothing
// once it is gone, so a part may capture itself beside the handle.
struct ScreenHostSessionQueue {
    QObject *object = nullptr;
    std::weak_ptr<void> owner;

    // Runs `fn` on the queue later, while the session still exists.
    void hop(std::function<void()> fn) const;
    // A one-shot precise timer on the queue, disarmed; make it on the queue thread.
    QTimer *makeTimer(std::function<void()> fire) const;
};

int screenHostMilliseconds(double seconds);
// Arms a one-shot timer; a missing or infinite time disarms it.
void schedule(QTimer *timer, std::optional<double> seconds);

} // namespace kestrow
