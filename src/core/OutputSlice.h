#pragma once

#include "core/CpuQuota.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <coroutine>
#include <optional>

#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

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
    // How fast the lasting pause (see Source) shrinks once slices get their
    // CPU: this much per second of the wall clock.
    static constexpr std::chrono::milliseconds kLastingPauseRecoveryPerSecond{4};

    // Where the output that a reader leaves for later waits.
    enum class Source {
        // Already here (an SSH channel's large queue): a longer wait saves
        // little work and holds up what comes after it. Such readers wait
        // the pause, which shrinks at the first slice that gets its CPU.
        Arrived,
        // At the program that writes it (a PTY, whose buffer holds a few
        // KiB; a terminal's SSH channel, whose small queue and window hold
        // the sender back): a wait holds the program back. Such readers wait the
        // lasting pause, which shrinks with time, not at the next free slice:
        // a CPU quota is met again in every period, and a pause given up as
        // soon as one slice got through would bring the full demand back,
        // and the whole window's stall with it, many times a second.
        HeldAtSource,
        // What the user now waits for (input went in while it waited:
        // Ctrl+C in a flooding terminal). A pause would only put off the
        // same work, and the answer with it: such readers go on at the next
        // turn; the slice alone bounds each turn.
        Awaited,
    };

    // A CPU quota (a container's, a systemd slice's) lets the process run
    // flat out until the period's share is spent and then stops every one of
    // its threads for the rest of the period: a flood taken in as fast as it
    // comes freezes the window for tens of milliseconds in every period, from
    // its first, before any slice could be seen kept off a CPU. Under a quota
    // output is therefore held within a share of it from the start:
    //
    // - Under a quota of less than a whole CPU, a flood held at its source
    //   takes at most this share of the quota, counted over the whole
    //   process: its slice on the main thread, what taking it in costs on
    //   the connection's thread (measured: the process's CPU time against
    //   the main thread's), then a pause. Paints and input need the rest.
    static constexpr double kFloodShareOfQuota = 0.4;
    //   Before anything is measured, the process is taken to spend this
    //   much CPU time for each unit of the main thread's.
    static constexpr double kAssumedProcessPerMainCpu = 1.5;
    //   Its slices are shorter, so what each costs (on the main thread,
    //   and on the connection's right after, refilling what it took) comes
    //   in bursts small enough for the quota's period to absorb.
    static constexpr std::chrono::milliseconds kFloodSliceUnderQuota{4};
    // - Once the whole process (every thread) has used this share of its
    //   quota over about a period, output waits for a later turn.
    static constexpr double kProcessShareOfQuota = 0.8;
    static constexpr std::chrono::milliseconds kQuotaWindow{100};
    // - Output the user waits for (Ctrl+C) may use a little more than the
    //   whole quota: the stop that costs is short, and the answer comes
    //   sooner.
    static constexpr double kAwaitedShareOfQuota = 1.15;

    // Where the quota is read (tests put one of their own here).
    static inline std::optional<double> (*readQuota)() = &cpu_quota::current;

    // The wall clock, the process's CPU time (all its threads) and the
    // calling (main) thread's, in ns.
    struct ProcessTime {
        qint64 wallNs = 0;
        qint64 cpuNs = 0;
        qint64 threadCpuNs = 0;
    };
    static ProcessTime processTimeNow()
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        const auto wall = std::chrono::steady_clock::now().time_since_epoch();
        return {qint64(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()),
                qint64(t.tv_sec) * 1000000000 + t.tv_nsec, threadCpuNs()};
    }
    // Where the process's time is read (tests put their own here).
    static inline ProcessTime (*readProcessTime)() = &processTimeNow;

    // The pause that `later` now keeps for a reader of `source`.
    static std::chrono::microseconds pause(Source source)
    {
        const State &s = state();
        // A turn that began over the quota's share ends with a pause that
        // brings the process back within it (without one, each turn would
        // take a piece and the next begin at once, as fast as ever).
        const qint64 overQuotaUs = overQuotaPauseUs(s, source);
        if (source == Source::Awaited)
            return std::chrono::microseconds(overQuotaUs);
        const qint64 us = source == Source::Arrived
            ? std::max(s.pauseUs, overQuotaUs)
            : std::max({s.pauseUs, s.lastingPauseUs, quotaPauseUs(readQuota(), s.processPerMainCpu),
                        floodOverShareUs(s), overQuotaUs});
        return std::chrono::microseconds(us);
    }

    // A quota of less than a whole CPU, under which a flood is held within
    // a share of it.
    static bool underAWholeCpu(std::optional<double> quota) { return quota && *quota < 1.0; }

    // The pause between slices that holds a flood within its share of a CPU
    // quota (0 without one, or with a whole CPU or more), when the process
    // spends `processPerMainCpu` of CPU time for each unit of the main
    // thread's. A quota stops the process only once the period's share is
    // spent, so waiting to see the thread kept off a CPU would let the first
    // periods of every flood freeze the window.
    static qint64 quotaPauseUs(std::optional<double> quota, double processPerMainCpu = kAssumedProcessPerMainCpu)
    {
        if (!underAWholeCpu(quota))
            return 0;
        const double share = std::max(0.01, kFloodShareOfQuota * *quota);
        const double perSlice = std::max(1.0, processPerMainCpu);
        const double us = double(std::chrono::microseconds(kFloodSliceUnderQuota).count()) * (perSlice / share - 1.0);
        return std::clamp<qint64>(qint64(us), 0, std::chrono::microseconds(kQuotaWindow).count());
    }

    // Whether this turn's slice is used up; the first call of a turn starts
    // it. A reader that finds it spent goes on at `later`.
    static bool spent(Source source = Source::HeldAtSource)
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
            s.quotaUse = quotaUse(s);
            return overQuota(s, source);
        }
        if (overQuota(s, source))
            return true;
        const qint64 wall = s.clock.nsecsElapsed();
        const auto length = source == Source::HeldAtSource && underAWholeCpu(readQuota()) ? kFloodSliceUnderQuota
                                                                                           : kLength;
        if (wall < std::chrono::nanoseconds(length).count())
            return false;
        if (!s.judged) {
            s.judged = true;
            judge(s, wall, threadCpuNs() - s.cpuAtStart);
        }
        return true;
    }

    // Runs `fn` on a later turn of the event loop, when a new slice may
    // begin: the next turn, or after a pause while the thread is short of a
    // CPU. Nothing runs once `context` is gone. A reader resumed so should
    // take at least one piece before it looks at the slice again, so every
    // flooding reader gets on.
    template <class F>
    static void later(QObject *context, Source source, F &&fn)
    {
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(OutputSlice::pause(source));
        if (pause.count() > 0)
            QTimer::singleShot(pause, Qt::PreciseTimer, context, std::forward<F>(fn));
        else
            QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
    }

    // Awaitable form of `later`.
    struct NextTurn {
        Source source = Source::Arrived;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const
        {
            later(QCoreApplication::instance(), source, [h] { h.resume(); });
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
        qint64 pauseUs = 0;
        qint64 lastingPauseUs = 0;
        QElapsedTimer sinceJudged; // since the last slice was judged
        qint64 runDelayAtJudged = -1; // the thread's wait for a CPU then
        // The process's use of its CPU quota over about a period when this
        // turn began (1: all of it; 0 without a quota).
        double quotaUse = 0;
        // The process's CPU time at the starts of recent slices, under a
        // quota, oldest first.
        std::array<ProcessTime, 32> usage{};
        int usageCount = 0;
        // The process's CPU time for each unit of the main thread's over
        // about the last period.
        double processPerMainCpu = kAssumedProcessPerMainCpu;
        int slicesSinceTrim = 0;
        QPointer<QTimer> trim;
    };
    // A slice that took twice its time on a CPU was kept waiting for one (a
    // busy machine, a CPU quota), and so was a thread that waited a slice's
    // length for one since the last slice (a quota that stopped the whole
    // process while this thread was painting or pausing, after another of
    // its threads had used the period up): output then leaves the thread
    // pauses between slices, twice as long each time that happens, so the
    // app's demand fits what it gets and input is not held up behind output
    // it could not finish.
    static void judge(State &s, qint64 wallNs, qint64 cpuNs)
    {
        const qint64 elapsedUs = s.sinceJudged.isValid() ? s.sinceJudged.nsecsElapsed() / 1000 : 0;
        s.sinceJudged.start();
        const qint64 runDelay = threadRunDelayNs();
        const bool waitedForACpu = s.runDelayAtJudged >= 0 && runDelay >= 0
            && runDelay - s.runDelayAtJudged > std::chrono::nanoseconds(kLength).count();
        s.runDelayAtJudged = runDelay;
        constexpr qint64 longest = std::chrono::microseconds(kLongestPause).count();
        constexpr qint64 first = std::chrono::microseconds(kLength).count();
        if (wallNs > 2 * cpuNs || waitedForACpu) {
            s.pauseUs = std::min(longest, std::max(first, s.pauseUs * 2));
            s.lastingPauseUs = std::min(longest, std::max(first, s.lastingPauseUs * 2));
            return;
        }
        s.pauseUs = s.pauseUs / 2 < 2000 ? 0 : s.pauseUs / 2;
        const qint64 recovered = std::min<qint64>(elapsedUs, 1000000) * kLastingPauseRecoveryPerSecond.count() / 1000;
        s.lastingPauseUs = std::max<qint64>(0, s.lastingPauseUs - recovered);
    }
    // The share of its CPU quota the process may have used for a reader of
    // `source` to take more output.
    static double shareOfQuota(Source source)
    {
        return source == Source::Awaited ? kAwaitedShareOfQuota : kProcessShareOfQuota;
    }
    // Whether the process as a whole (every thread: the connection's as
    // well as this one) had used more than that when this turn began: output
    // then waits for a later turn, so what input and paints need is left
    // before the quota stops the process.
    static bool overQuota(const State &s, Source source) { return s.quotaUse > shareOfQuota(source); }
    // The pause after a turn that began over the share: as long as the
    // excess over the last period, so the next turn finds the process within
    // it and takes a whole slice (one piece per short pause would hold a
    // reader the user waits for far below its share).
    static qint64 overQuotaPauseUs(const State &s, Source source)
    {
        if (!overQuota(s, source))
            return 0;
        const double excessUs = (s.quotaUse - shareOfQuota(source)) * double(std::chrono::microseconds(kQuotaWindow).count());
        return std::clamp<qint64>(qint64(excessUs), 1000, std::chrono::microseconds(kLongestPause).count());
    }
    // A flood's pause when the whole process used more than the flood's
    // share of the quota over the last period (what taking it in costs
    // beside the main thread varies with how the peer sends it): long
    // enough that the period and the pause together come back to the share.
    static qint64 floodOverShareUs(const State &s)
    {
        if (s.quotaUse <= kFloodShareOfQuota)
            return 0;
        const double us = double(std::chrono::microseconds(kQuotaWindow).count()) * (s.quotaUse - kFloodShareOfQuota)
            / kFloodShareOfQuota;
        return std::min<qint64>(qint64(us), std::chrono::microseconds(kQuotaWindow).count());
    }
    // The process's CPU time over about the last period, as a share of its
    // quota (0 without one).
    static double quotaUse(State &s)
    {
        const std::optional<double> quota = readQuota();
        if (!quota || *quota <= 0) {
            s.usageCount = 0;
            return 0;
        }
        const ProcessTime t = readProcessTime();
        const qint64 now = t.wallNs;
        constexpr qint64 window = std::chrono::nanoseconds(kQuotaWindow).count();
        constexpr qint64 shortest = std::chrono::nanoseconds(kLength).count();
        // Samples from before a quiet spell would spread a flood's first
        // period over the quiet: they go.
        if (s.usageCount > 0 && now - s.usage[s.usageCount - 1].wallNs > 2 * window) {
            s.usageCount = 0;
            s.processPerMainCpu = kAssumedProcessPerMainCpu;
        }
        // The rate since the newest sample at least a window old, or since
        // the oldest kept (a flood's start).
        int from = -1;
        for (int i = 0; i < s.usageCount; ++i) {
            if (now - s.usage[i].wallNs >= window)
                from = i;
        }
        if (from < 0 && s.usageCount > 0)
            from = 0;
        double use = 0;
        if (from >= 0 && now - s.usage[from].wallNs >= shortest) {
            const ProcessTime &f = s.usage[from];
            use = double(t.cpuNs - f.cpuNs) / double(now - f.wallNs) / *quota;
            // Measured once the main thread has had a slice's worth.
            const qint64 mainCpu = t.threadCpuNs - f.threadCpuNs;
            if (mainCpu >= std::chrono::nanoseconds(kLength).count())
                s.processPerMainCpu = std::clamp(double(t.cpuNs - f.cpuNs) / double(mainCpu), 1.0, 8.0);
        }
        // One sample per slice's length is kept, none from before the
        // window's start.
        if (s.usageCount == 0 || now - s.usage[s.usageCount - 1].wallNs >= shortest) {
            int keepFrom = std::max(0, from);
            if (s.usageCount - keepFrom >= int(s.usage.size()))
                keepFrom = s.usageCount - int(s.usage.size()) + 1;
            std::move(s.usage.begin() + keepFrom, s.usage.begin() + s.usageCount, s.usage.begin());
            s.usageCount -= keepFrom;
            s.usage[s.usageCount++] = t;
        }
        return use;
    }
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
    // How long this thread has waited on a run queue for a CPU (ns; -1
    // where the kernel does not say). Asked at every slice of a flood: the
    // file (the main thread's own) stays open and is read again from its
    // start.
    static qint64 threadRunDelayNs()
    {
        static const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        char text[96];
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n <= 0)
            return -1;
        text[n] = 0;
        long long onCpu = 0, waited = 0;
        return std::sscanf(text, "%lld %lld", &onCpu, &waited) == 2 ? qint64(waited) : -1;
    }
    static qint64 threadCpuNs()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
    }
};

} // namespace kestrow
