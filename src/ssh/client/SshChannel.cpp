#include "ssh/client/SshChannel.h"

#include "ssh/client/ChannelState.h"
#include "ssh/client/SshWorker.h"

#include "core/OutputSlice.h"

namespace kestrow::ssh {

namespace {

struct WaitForChunk {
    detail::ChannelState *state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

// How long input typed while a terminal's output waits unread lets its
// reader go at full speed (unless the output ends sooner).
constexpr std::chrono::milliseconds kDrainAfterInput{1000};
// A reader that caught up and then had nothing to take for this long saw the
// output end: what comes after is new. (A flood in flight is taken faster
// than the connection refills the queue, so the reader catches up many
// times while the window's worth that was sent before Ctrl+C drains.)
constexpr std::chrono::milliseconds kOutputEnded{100};

// How a reader waits once the main thread's slice for output is spent.
// A terminal's flood waits in a bounded queue and behind the SSH window, so
// holding its reader back holds the sender back: it keeps the lasting pause,
// and the CPU that taking the flood in costs (here and on the connection's
// thread) stays within what the app gets. Once input has gone in while its
// output was waiting (Ctrl+C), the user waits for that output: it is taken
// as fast as the CPU allows until the reader has caught up. A flood beside
// other terminals on its connection is held back the same way: taken in as
// fast as it came, it would spend the CPU their echoes need.
OutputSlice::Source pace(const detail::ChannelState &state)
{
    if (!state.terminal)
        return OutputSlice::Source::Arrived;
    if (state.inputWhileBehind.isValid() && !state.inputWhileBehind.hasExpired(kDrainAfterInput.count()))
        return OutputSlice::Source::Awaited;
    return OutputSlice::Source::HeldAtSource;
}

// A terminal's reader that took this much over about a period is taking in
// a flood (an echo is a few bytes).
constexpr qsizetype kFloodBytes = 64 << 10;
constexpr std::chrono::milliseconds kFloodWindow{100};

void noteTaken(detail::ChannelState &state, qsizetype bytes)
{
    if (!state.takenSince.isValid() || state.takenSince.hasExpired(kFloodWindow.count())) {
        state.takenRecently = 0;
        state.takenSince.start();
    }
    state.takenRecently += bytes;
}

// A flood's reader that caught up, while the main thread is short of a CPU
// (a CPU quota, a busy machine), waits its pause before taking what comes
// next: taken piece by piece as it arrives, the flood would keep the SSH
// window open, and the peer would send it in small packets, each costing the
// connection's thread nearly as much as a large one, and the process far
// more than its share.
bool flooding(const detail::ChannelState &state)
{
    return state.takenRecently >= kFloodBytes && state.takenSince.isValid()
        && !state.takenSince.hasExpired(kFloodWindow.count());
}

bool holdsAfterCatchingUp(const detail::ChannelState &state)
{
    return pace(state) == OutputSlice::Source::HeldAtSource && flooding(state)
        && OutputSlice::pause(OutputSlice::Source::HeldAtSource).count() > 0;
}

SshError closedError()
{
    return SshError::make(SshErrorKind::Closed, QStringLiteral("The channel is closed."));
}

} // namespace

SshChannel::SshChannel(std::shared_ptr<detail::ChannelState> state) : m_state(std::move(state)) {}

SshChannel::~SshChannel()
{
    close();
}

QCoro::Task<SshResult<std::optional<ChannelChunk>>> SshChannel::read(qsizetype most)
{
    auto state = m_state;
    // A reader that was made to wait for the next turn takes a piece then,
    // whoever spent the slice, so every flooding channel gets on; so does one
    // that had caught up, so an echo is never held behind another's flood.
    bool mayTake = false;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (!state->chunks.empty()) {
                if (!mayTake && OutputSlice::spent(pace(*state))) {
                    // The main thread has done its share of output this turn:
                    // the rest waits here (and, past the high mark, in the SSH
                    // window) while input, timers and paints take their turn.
                    lock.unlock();
                    mayTake = true;
                    co_await OutputSlice::NextTurn{pace(*state)};
                    continue;
                }
                ChannelChunk &front = state->chunks.front();
                ChannelChunk chunk;
                chunk.isStderr = front.isStderr;
                if (most > 0 && front.data.size() - state->frontTaken > most) {
                    chunk.data = QByteArray(front.data.constData() + state->frontTaken, most);
                    state->frontTaken += most;
                } else {
                    chunk.data = state->frontTaken ? front.data.mid(state->frontTaken) : std::move(front.data);
                    state->chunks.pop_front();
                    state->frontTaken = 0;
                }
                state->queued -= chunk.data.size();
                const bool resume = state->throttled.load() && state->queued < state->lowWater;
                lock.unlock();
                if (state->terminal)
                    noteTaken(*state, chunk.data.size());
                if (resume)
                    if (auto worker = state->worker.lock())
                        worker->wake();
                co_return std::optional<ChannelChunk>(std::move(chunk));
            }
            if (state->ended) {
                if (state->error)
                    co_return std::unexpected(*state->error);
                co_return std::optional<ChannelChunk>();
            }
        }
        // Caught up with an echo: the output the input waited for is here.
        // A flood's reader catches up between refills while what was sent
        // before the input is still coming.
        state->caughtUp.start();
        if (!flooding(*state))
            state->inputWhileBehind.invalidate();
        mayTake = true;
        co_await WaitForChunk{state.get()};
        if (state->caughtUp.hasExpired(kOutputEnded.count()))
            state->inputWhileBehind.invalidate();
        if (holdsAfterCatchingUp(*state))
            co_await OutputSlice::NextTurn{OutputSlice::Source::HeldAtSource};
    }
}

QCoro::Task<SshResult<void>> SshChannel::write(QByteArray data)
{
    // Output waits unread, or a flood is still coming though the reader
    // has just caught up with what arrived.
    if (m_state->terminal && (m_state->queuedBytes() > 0 || flooding(*m_state)))
        m_state->inputWhileBehind.start();
    auto worker = m_state->worker.lock();
    if (!worker || m_closed)
        co_return std::unexpected(closedError());
    Pending<SshResult<void>> done;
    const auto id = m_state->id;
    worker->post({[id, data, done](SshWorker &w) { w.write(id, data, done); },
                  [done](const SshError &e) { done.post(std::unexpected(e)); }});
    co_return co_await done;
}

QCoro::Task<SshResult<void>> SshChannel::sendEof()
{
    auto worker = m_state->worker.lock();
    if (!worker || m_closed)
        co_return std::unexpected(closedError());
    Pending<SshResult<void>> done;
    const auto id = m_state->id;
    worker->post({[id, done](SshWorker &w) { w.sendEof(id, done); },
                  [done](const SshError &e) { done.post(std::unexpected(e)); }});
    co_return co_await done;
}

void SshChannel::changeWindowSize(int columns, int rows)
{
    if (auto worker = m_state->worker.lock()) {
        const auto id = m_state->id;
        worker->post({[id, columns, rows](SshWorker &w) { w.changeWindowSize(id, columns, rows); }, {}});
    }
}

void SshChannel::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (auto worker = m_state->worker.lock()) {
        const auto id = m_state->id;
        worker->post({[id](SshWorker &w) { w.closeChannel(id); }, {}});
    }
}

std::optional<int> SshChannel::exitStatus() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->exitStatus;
}

bool SshChannel::isEnded() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->ended && m_state->chunks.empty();
}

qsizetype SshChannel::bufferedBytes() const
{
    return m_state->queuedBytes();
}

} // namespace kestrow::ssh
