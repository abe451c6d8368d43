#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrow {

class TerminalCore;

// Under a CPU quota of less than a whole CPU (a container's, a systemd
// slice's), the kernel stops every thread of the process, the window's too,
// once the period's share is spent: an output flood parsed as fast as it
// comes would freeze the window for the rest of each period. The terminals'
// readers therefore keep the whole process within a share of its quota:
// past it they wait (outside the engine's lock) until it is back within, and
// the program waits at its source. Without a quota, or with a whole CPU or
// more, nothing waits: the kernel shares a busy machine's CPUs fairly.
class QuotaBudget {
public:
    static constexpr double kShare = 0.6;
    // What the process may run ahead of its share in one burst.
    static constexpr qint64 kBurstNs = 10'000'000;
    static constexpr qint64 kLongestPauseNs = 100'000'000;
    // The share while the user waits for a terminal's output (just after
    // typing into it: Ctrl+C's prompt, an echo): nearly the whole quota, as
    // nothing else the window does matters as much then.
    static constexpr double kUserWaitsShare = 0.9;

    // How long a reader waits now: the wall clock and the process's CPU
    // time (all threads) in ns, under a quota of `quota` CPUs.
    qint64 pauseNs(qint64 wallNs, qint64 processCpuNs, std::optional<double> quota, bool userWaits = false);

private:
    qint64 m_lastWall = -1;
    qint64 m_lastCpu = 0;
    double m_tokens = double(kBurstNs);
};

// The lock around a terminal's state, shared with the thread that parses its
// output into the core under it; the view takes the state under it once per
// frame (and for each key, click or query). Once the view has let go, bytes
// fed here are dropped.
class TerminalFeed {
public:
    // `parsed` runs on the feeding thread, under the lock, after each piece.
    TerminalFeed(TerminalCore *core, std::function<void(qsizetype bytes)> parsed);

    // A reader's thread, never the main thread: under a CPU quota it may
    // wait (QuotaBudget). Parsed in pieces, each under the lock on its own,
    // so a paint or a key never waits for more than a piece. With
    // `onlyIfFree`, nothing is parsed (false) while another holds the lock.
    bool feed(QByteArrayView bytes, bool onlyIfFree = false);
    // Before the core goes; later feeds are dropped.
    void detach();
    // The user has just typed into the terminal: for a second, its output
    // is held to QuotaBudget::kUserWaitsShare, not kShare. Any thread.
    void userInput();
    static constexpr std::chrono::milliseconds kUserWaits{1000};
    std::recursive_mutex &mutex() { return m_mutex; }

    // For reader threads: once output has been quiet this long after a
    // flood (kFloodBytes or more parsed since the last trim), the memory it
    // left freed goes back to the system. Resets the count.
    static constexpr std::chrono::milliseconds kQuietBeforeTrim{1000};
    static constexpr qsizetype kFloodBytes = 1 << 20;
    static void trimAfterFlood(qsizetype &parsedSinceTrim);

private:
    std::recursive_mutex m_mutex;
    std::atomic<qint64> m_userWaitsUntilNs{0};
    TerminalCore *m_core;
    std::function<void(qsizetype)> m_parsed;
};

// A terminal's output, parsed on a thread of the intake's own through its
// feed, from a bounded queue: a paint holding the engine holds the parser,
// never the source. Output read on the main thread (an SSH channel's chunks,
// a workspace pane's) goes in through push(), which says when the queue is
// full; the reader then waits for room() before taking more, so the sender
// stays held back where it is (the channel's queue and the SSH window behind
// it). Output read on a reader thread (a PTY's) goes in through sink(),
// which waits there while the queue is full, so the program waits in the
// PTY (and which parses on the reader's thread at once while nothing waits
// and the engine is free). Either way Ctrl+C finds little on its way.
class TerminalIntake {
public:
    // Output that arrives wrapped (a workspace pane's frames) is unwrapped
    // on the intake's thread too: the function hands each piece of terminal
    // output in `wrapped` to `parse`, in order.
    using Unwrap = std::function<void(QByteArrayView wrapped, const std::function<void(QByteArrayView)> &parse)>;

    // A reader that found the queue at the high mark goes on once it is
    // below the low one: while the parser is behind, the program waits in
    // its PTY (which then hands over whole buffers, not a few KiB a wake-up)
    // and the parser works on data still in the cache.
    static constexpr qsizetype kHighWater = 64 << 10;
    static constexpr qsizetype kLowWater = 16 << 10;

    explicit TerminalIntake(std::shared_ptr<TerminalFeed> feed);
    // Drops what still waits; a reader waiting for room goes on at the next
    // turn.
    ~TerminalIntake();
    TerminalIntake(const TerminalIntake &) = delete;
    TerminalIntake &operator=(const TerminalIntake &) = delete;

    // Main thread. Whether there is room for more after these bytes (counted
    // as they arrive, wrapped or not).
    bool push(QByteArray bytes, std::shared_ptr<const Unwrap> unwrap = {});
    bool hasRoom() const;
    // For a reader thread: queues each read, waiting while the queue is
    // full; drops it once the intake is gone.
    std::function<void(QByteArrayView)> sink() const;

private:
    struct State;

public:
    // Awaitable on the main thread: goes on once the queue is below its low
    // mark, or the intake is gone.
    struct Room {
        std::shared_ptr<State> state;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> h) const;
        void await_resume() const noexcept {}
    };
    Room room() const { return Room{m_state}; }

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace kestrow
