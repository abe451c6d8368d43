#pragma once

#include <coroutine>
#include <utility>
#include <vector>

namespace kestrow::webpreview {

// Coroutines waiting for something on the main thread, resumed at once when
// it happens. Unlike awaiting a signal (which resumes through a posted event,
// one per emission), a second wake-up before the waiter runs is harmless.
class Waiters {
public:
    struct Wait {
        Waiters *waiters;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const { waiters->m_waiting.push_back(h); }
        void await_resume() const noexcept {}
    };

    Wait wait() { return Wait{this}; }
    void wakeAll()
    {
        auto waiting = std::exchange(m_waiting, {});
        for (auto h : waiting)
            h.resume();
    }
    bool isEmpty() const { return m_waiting.empty(); }

private:
    std::vector<std::coroutine_handle<>> m_waiting;
};

} // namespace kestrow::webpreview
