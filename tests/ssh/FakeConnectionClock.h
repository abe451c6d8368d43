#pragma once

#include "ssh/ConnectionClock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace kestrow::test {

// Time moved by hand: every timer the session starts is kept until
// `advance` passes its deadline; `requested` lists each delay asked for.
class FakeConnectionClock : public ConnectionClock {
public:
    void after(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        requested.push_back(delay);
        m_timers.push_back({m_now + delay, m_seq++, std::move(fire)});
    }

    // Fires the due timers in deadline order (and those they start, when due).
    void advance(std::chrono::milliseconds by)
    {
        const auto target = m_now + by;
        for (;;) {
            auto due = std::min_element(m_timers.begin(), m_timers.end(), [](const Timer &a, const Timer &b) {
                return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
            });
            if (due == m_timers.end() || due->deadline > target)
                break;
            Timer timer = std::move(*due);
            m_timers.erase(due);
            m_now = timer.deadline;
            timer.fire();
        }
        m_now = target;
    }

    std::chrono::milliseconds now() const { return m_now; }
    std::vector<std::chrono::milliseconds> requested;

private:
    struct Timer {
        std::chrono::milliseconds deadline;
        long seq;
        std::function<void()> fire;
    };
    std::vector<Timer> m_timers;
    std::chrono::milliseconds m_now{0};
    long m_seq = 0;
};

} // namespace kestrow::test
