#include "ssh/client/SshChannel.h"

#include "ssh/client/ChannelState.h"
#include "ssh/client/SshWorker.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrow::ssh {

namespace {

struct WaitForChunk {
    detail::ChannelState *state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { state->waiter = h; }
    void await_resume() const noexcept {}
};

// A reader that keeps finding output waiting (a forward that takes chunks
// as fast as the peer sends them) lets the event loop take one turn after
// this long without waiting, so input and paints go on; no pause follows.
constexpr qint64 kLongestRunNs = 8'000'000;

struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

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
    if (!state->running.isValid())
        state->running.start();
    else if (state->running.nsecsElapsed() > kLongestRunNs) {
        co_await NextTurn{};
        state->running.start();
    }
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (!state->chunks.empty()) {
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
        co_await WaitForChunk{state.get()};
        state->running.start();
    }
}

QCoro::Task<SshResult<void>> SshChannel::relayEnded()
{
    auto state = m_state;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->ended) {
                if (state->error)
                    co_return std::unexpected(*state->error);
                co_return SshResult<void>{};
            }
        }
        co_await WaitForChunk{state.get()};
    }
}

QCoro::Task<SshResult<void>> SshChannel::write(QByteArray data)
{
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
