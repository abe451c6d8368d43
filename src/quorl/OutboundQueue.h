#pragma once

#include "core/Result.h"
#include "quorl/OutboundItem.h"

#include <QCoroTask>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// First in, first out, unbounded: a producer is never refused or blocked.
// One consumer takes the items with next(). Once finished, pushes are dropped
// and next() gives none after the items already queued. Main thread only.
class OutboundQueue {
public:
    void push(OutboundItem item);
    void finish();
    // The items not taken yet, leaving the queue empty (for an owner that
    // writes them itself as it closes).
    std::deque<OutboundItem> takeAll() { return std::exchange(m_items, {}); }
    bool isFinished() const { return m_finished; }
    qsizetype size() const { return qsizetype(m_items.size()); }

    // The next item; none once the queue is finished and drained.
    QCoro::Task<std::optional<OutboundItem>> next();

private:
    struct Wait {
        OutboundQueue *queue;
        bool await_ready() const noexcept { return !queue->m_items.empty() || queue->m_finished; }
        void await_suspend(std::coroutine_handle<> h) noexcept { queue->m_waiter = h; }
        void await_resume() const noexcept {}
    };
    void wake();

    std::deque<OutboundItem> m_items;
    bool m_finished = false;
    std::coroutine_handle<> m_waiter;
};

// Where the writer puts bytes (a channel's input, a local process, a pane
// stream's standard input).
using OutboundSink = std::function<QCoro::Task<Result<>>(QByteArray)>;

// Waits `gap` on the monotonic clock; true when the wait ran out, false when
// it was cancelled. Injected so tests drive the composer's gap themselves.
using OutboundDelay = std::function<QCoro::Task<bool>(std::chrono::milliseconds)>;

// A precise single-shot timer on the main thread, never done before the gap
// has passed on the monotonic clock (a timer may fire a little early).
OutboundDelay preciseDelay();

// Writes one item to one sink: bytes as they are; a sequence as its leading
// bytes, the gap, then its trailing bytes (and a "prompt" log line with the
// timings). A cancelled gap leaves the trailing bytes
// unwritten and fails with the cancellation.
QCoro::Task<Result<>> writeOutbound(OutboundItem item, const OutboundSink &sink, const OutboundDelay &delay);

// Told why a writer stopped when a write failed (not when it was cancelled).
// The owner ends what the sink writes to: input that can no longer arrive
// must not be taken in silently.
using OutboundFailed = std::function<void(const Error &)>;

// The single consumer of a queue: takes the items in order and writes each
// before it looks at the next; the first failure ends it, and later items are
// never written. Ending (or cancel()) finishes the queue.
class OutboundWriter {
public:
    // A null delay is preciseDelay().
    static std::shared_ptr<OutboundWriter> start(std::shared_ptr<OutboundQueue> queue, OutboundSink sink,
                                                 OutboundFailed failed, OutboundDelay delay = {});
    ~OutboundWriter();
    // Stops at the next suspension: a pending gap ends without its trailing bytes.
    void cancel();
    bool isRunning() const;

    struct State;

private:
    explicit OutboundWriter(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

struct OutboundWriter::State {
    std::shared_ptr<OutboundQueue> queue;
    OutboundSink sink;
    OutboundDelay delay;
    bool cancelled = false;
    bool ended = false;
    OutboundFailed failed;
    std::function<void()> cancelWait; // cancels the gap under way, if any
};

} // namespace kestrow
