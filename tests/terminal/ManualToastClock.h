#pragma once

#include "terminal/Toast.h"

#include <QList>

namespace kestrow::test {

// A clock the test moves by hand; each toast timer made from it fires when
// the clock passes its deadline.
class ManualToastClock {
public:
    std::unique_ptr<ToastTimer> makeTimer() { return std::make_unique<Timer>(this); }

    void advance(std::chrono::milliseconds by)
    {
        m_now += by;
        for (Timer *t : QList<Timer *>(m_timers)) {
            if (m_timers.contains(t) && t->fire && t->deadline <= m_now)
                std::exchange(t->fire, {})();
        }
    }
    int pending() const
    {
        int n = 0;
        for (Timer *t : m_timers)
            n += t->fire ? 1 : 0;
        return n;
    }

private:
    struct Timer final : ToastTimer {
        explicit Timer(ManualToastClock *c)
            : clock(c)
        {
            clock->m_timers.append(this);
        }
        ~Timer() override { clock->m_timers.removeAll(this); }
        void start(std::chrono::milliseconds after, std::function<void()> f) override
        {
            deadline = clock->m_now + after;
            fire = std::move(f);
        }
        void cancel() override { fire = {}; }

        ManualToastClock *clock;
        std::chrono::milliseconds deadline{};
        std::function<void()> fire;
    };

    std::chrono::milliseconds m_now{};
    QList<Timer *> m_timers;
};

} // namespace kestrow::test
