#pragma once

#include <QCoroTask>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>

namespace kestrow::test {

// Handles pending events, or sleeps until the next one arrives, waking at
// least every 5 ms so conditions set by other threads are seen. The wait
// blocks: a polling test must leave the CPU to the shells, servers and
// workers it waits on, or a busy machine starves them.
class EventPump {
public:
    EventPump() { m_tick.start(5); }
    void once() { QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); }

private:
    QTimer m_tick;
};

// Runs the event loop until `done` holds or the time runs out; true when done.
// The time only stops a test whose event never comes: it lies far beyond what
// a few shells and stand-in processes take on a loaded two-core machine.
inline bool waitUntil(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    QDeadlineTimer deadline(timeout);
    EventPump pump;
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        pump.once();
    }
    return true;
}

// Lets `task` run on while the test goes on, and puts its result in `out`
// when it ends (`out` must outlive it). The result is taken as a named value
// first: g++ 12 destroys a temporary operand of co_await twice.
template <class T>
QCoro::Task<> resultInto(QCoro::Task<T> task, std::optional<T> &out)
{
    T value = co_await task;
    out = std::move(value);
}

// Runs a task to completion on the current thread's event loop.
template <class T>
T runTask(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(std::move(task));
}

// Leaves Qt's global pool a single thread for its scope, held busy when
// `busy`, so a test shows what still goes on while that pool is full.
class GlobalPoolHold {
public:
    explicit GlobalPoolHold(bool busy = true) : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        if (busy) {
            m_busy = true;
            QThreadPool::globalInstance()->start([this] {
                m_gate.acquire();
                m_done.release();
            });
        }
    }
    ~GlobalPoolHold()
    {
        if (m_busy) {
            m_gate.release();
            m_done.acquire();
        }
        QThreadPool::globalInstance()->setMaxThreadCount(m_threads);
    }
    GlobalPoolHold(const GlobalPoolHold &) = delete;
    GlobalPoolHold &operator=(const GlobalPoolHold &) = delete;

private:
    int m_threads;
    bool m_busy = false;
    QSemaphore m_gate, m_done;
};

} // namespace kestrow::test
