#pragma once

// Tells the benchmark driver when a window has first been painted: after the
// window's first paint event has been handled, prints "painted" on stdout.
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <cstdio>

class FirstPaintProbe : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // The paint is handled (and flushed) before the event loop's next turn.
            QTimer::singleShot(0, [] {
                std::printf("painted\n");
                std::fflush(stdout);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};
