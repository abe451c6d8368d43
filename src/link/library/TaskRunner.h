#pragma once

// One worker thread that runs queued tasks in order. The backend's background
// work (admissions, endpoint advertisements, the client's acknowledgement
// action) runs here, so closing the backend joins it and leaves no thread.

#include "link/library/OwnedThreads.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace gossway {

class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner() { stop(); }
    TaskRunner(const TaskRunner &) = delete;
    TaskRunner &operator=(const TaskRunner &) = delete;

    // False once stopped: the task is dropped.
    bool post(std::function<void()> task)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        m_tasks.push_back(std::move(task));
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_cv.notify_one();
        return true;
    }

    // Runs no further task; waits for the one running. Not from a task.
    void stop()
    {
        std::thread t;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_tasks.clear();
            m_cv.notify_all();
            t = std::move(m_thread);
        }
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id())
                OwnedThreads::joinLater(std::move(t)); // a task stopped its own runner
            else
                t.join();
        }
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stopped || !m_tasks.empty(); });
            if (m_stopped)
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    bool m_stopped = false;
};

// Lets a few lines through, then at most one per interval, counting the rest;
// a stranger's flood of refused attempts cannot fill the log.
class LogRateLimit {
public:
    explicit LogRateLimit(int burst = 10, std::chrono::milliseconds interval = std::chrono::seconds(1))
        : m_burst(burst), m_tokens(burst), m_interval(interval)
    {
    }
    // True when a line may go out; `suppressed` gets the lines held back since the last one.
    bool allow(uint64_t &suppressed)
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (m_last.time_since_epoch().count() == 0)
            m_last = now;
        while (m_tokens < m_burst && now - m_last >= m_interval) {
            ++m_tokens;
            m_last += m_interval;
        }
        if (m_tokens >= m_burst)
            m_last = now;
        if (m_tokens == 0) {
            ++m_suppressed;
            return false;
        }
        --m_tokens;
        suppressed = m_suppressed;
        m_suppressed = 0;
        return true;
    }

private:
    std::mutex m_mutex;
    int m_burst;
    int m_tokens;
    std::chrono::milliseconds m_interval;
    std::chrono::steady_clock::time_point m_last{};
    uint64_t m_suppressed = 0;
};

} // namespace gossway
