#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <coroutine>

#include <malloc.h>

namespace kestrow {

// Output that floods in (an SSH channel, a PTY) is taken in slices of the
// main thread's time: a reader takes what has arrived until this turn's slice
// of the event loop is spent, then lets the loop take its turn (input,
// timers, paints) and goes on in the next. What it leaves waits where it came
// from, so the sender is held back (the SSH window, the PTY's buffer) and
// slowed to what the screen shows, instead of the window freezing.
//
// One slice is shared by every reader of the main thread, so many flooding
// panes together take no more than one. Main thread only.
class OutputSlice {
public:
    static constexpr std::chrono::milliseconds kLength{8};
    // The longest pause between two slices while the main thread is short
    // of a CPU.
    static constexpr std::chrono::milliseconds kLongestPause{64};

    // Whether this turn's slice is used up; the first call of a turn starts
    // it. A reader that finds it spent goes on at `later`.
    static bool spent()
    {
        State &s = state();
        if (!s.clock.isValid()) {
            s.clock.start();
            s.cpuAtStart = threadCpuNs();
            s.judged = false;
            // Posted events posted while posted events are handled wait for
            // the next pass, after the loop has looked at input and timers:
            // the slice ends with this turn.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { state().clock.invalidate(); },
                                      Qt::QueuedConnection);
            trimWhenQuiet(s);
            return false;
        }
        const qint64 wall = s.clock.nsecsElapsed();
        if (wall < std::chrono::nanoseconds(kLength).count())
            return false;
        if (!s.judged) {
            s.judged = true;
            // A slice that took twice its time on a CPU was kept waiting for
            // one (a busy machine, a CPU quota): output then leaves the thread
            // pauses between slices, longer while that lasts, so the app's
            // demand fits what it gets and input is not held up behind the
            // output it could not finish; they shrink again once it has room.
            const qint64 cpu = threadCpuNs() - s.cpuAtStart;
            if (wall > 2 * cpu)
                s.pause = std::min(kLongestPause, s.pause.count() ? s.pause * 2 : kLength);
            else
                s.pause = s.pause / 2 < std::chrono::milliseconds(2) ? std::chrono::milliseconds(0) : s.pause / 2;
        }
        return true;
    }

    // Runs `fn` on a later turn of the event loop, when a new slice may
    // begin: the next turn, or after a pause while the thread is short of a
    // CPU. Nothing runs once `context` is gone. A reader resumed so should
    // take at least one piece before it looks at the slice again, so every
    // flooding reader gets on.
    template <class F>
    static void later(QObject *context, F &&fn)
    {
        const std::chrono::milliseconds pause = state().pause;
        if (pause.count() > 0)
            QTimer::singleShot(pause, Qt::PreciseTimer, context, std::forward<F>(fn));
        else
            QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
    }

    // Awaitable form of `later`.
    struct NextTurn {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const
        {
            later(QCoreApplication::instance(), [h] { h.resume(); });
        }
        void await_resume() const noexcept {}
    };

    // A flood leaves the heap full of freed buffers (chunks and lines in
    // transit) that malloc keeps for reuse; once output has been quiet this
    // long after at least kSlicesBeforeTrim slices, they go back to the system.
    static constexpr std::chrono::milliseconds kTrimAfterQuiet{1000};
    static constexpr int kSlicesBeforeTrim = 16;

private:
    struct State {
        QElapsedTimer clock; // invalid between slices
        qint64 cpuAtStart = 0;
        bool judged = false;
        std::chrono::milliseconds pause{0};
        int slicesSinceTrim = 0;
        QPointer<QTimer> trim;
    };
    static void trimWhenQuiet(State &s)
    {
        if (++s.slicesSinceTrim < kSlicesBeforeTrim)
            return;
        if (!s.trim) {
            s.trim = new QTimer(QCoreApplication::instance());
            s.trim->setSingleShot(true);
            s.trim->setInterval(kTrimAfterQuiet);
            QObject::connect(s.trim, &QTimer::timeout, [] {
                state().slicesSinceTrim = 0;
                malloc_trim(0);
            });
        }
        s.trim->start();
    }
    static State &state()
    {
        static State s;
        return s;
    }
    static qint64 threadCpuNs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
};

} // namespace kestrow
