#include "ssh/OutboundQueue.h"

#include "ssh/client/MainThread.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QTimer>

namespace kestrow {

Q_LOGGING_CATEGORY(lcPrompt, "Kestrow.prompt", QtInfoMsg)

void OutboundQueue::push(OutboundItem item)
{
    if (m_finished)
        return;
    m_items.push_back(std::move(item));
    wake();
}

void OutboundQueue::finish()
{
    m_finished = true;
    wake();
}

void OutboundQueue::wake()
{
    if (auto h = std::exchange(m_waiter, {}))
        h.resume();
}

QCoro::Task<std::optional<OutboundItem>> OutboundQueue::next()
{
    while (m_items.empty() && !m_finished)
        co_await Wait{this};
    if (m_items.empty())
        co_return std::nullopt;
    OutboundItem item = std::move(m_items.front());
    m_items.pop_front();
    co_return item;
}

OutboundDelay preciseDelay()
{
    return [](std::chrono::milliseconds gap) -> QCoro::Task<bool> {
        ssh::Pending<bool> done;
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done] {
            timer->deleteLater();
            done.set(true);
        });
        timer->start(gap);
        co_return co_await done;
    };
}

namespace {

qint64 millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

} // namespace

QCoro::Task<Result<>> writeOutbound(OutboundItem item, const OutboundSink &sink, const OutboundDelay &delay)
{
    switch (item.kind) {
    case OutboundItem::Kind::bytes:
        co_return co_await sink(std::move(item.leading));
    case OutboundItem::Kind::release:
        co_return Result<>{};
    case OutboundItem::Kind::sequence:
        break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const qsizetype leadingBytes = item.leading.size();
    if (auto written = co_await sink(std::move(item.leading)); !written)
        co_return written;
    const auto t1 = std::chrono::steady_clock::now();
    if (!co_await delay(item.gap))
        co_return fail(QStringLiteral("cancelled"));
    if (auto written = co_await sink(std::move(item.trailing)); !written)
        co_return written;
    const auto t2 = std::chrono::steady_clock::now();
    qCInfo(lcPrompt, "prompt: %lld bytes written in %lld ms, enter %lld ms after", qint64(leadingBytes),
           millisecondsBetween(t0, t1), millisecondsBetween(t1, t2));
    co_return Result<>{};
}

namespace {

QCoro::Task<void> runWriter(std::shared_ptr<OutboundWriter::State> state)
{
    // The gap of a sequence races the writer's own cancellation.
    OutboundDelay cancellable = [state](std::chrono::milliseconds gap) -> QCoro::Task<bool> {
        if (state->cancelled)
            co_return false;
        ssh::Pending<bool> outcome;
        state->cancelWait = [outcome] { outcome.set(false); };
        [](OutboundDelay delay, std::chrono::milliseconds gap, ssh::Pending<bool> outcome) -> QCoro::Task<void> {
            outcome.set(co_await delay(gap));
        }(state->delay, gap, outcome);
        const bool ranOut = co_await outcome;
        state->cancelWait = nullptr;
        co_return ranOut && !state->cancelled;
    };
    while (!state->cancelled) {
        std::optional<OutboundItem> item = co_await state->queue->next();
        if (!item || state->cancelled)
            break;
        Result<> written = co_await writeOutbound(std::move(*item), state->sink, cancellable);
        if (!written) {
            if (!state->cancelled)
                state->failure = written.error();
            break;
        }
    }
    state->ended = true;
    state->queue->finish();
}

} // namespace

std::shared_ptr<OutboundWriter> OutboundWriter::start(std::shared_ptr<OutboundQueue> queue, OutboundSink sink,
                                                      OutboundDelay delay)
{
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->sink = std::move(sink);
    state->delay = std::move(delay);
    runWriter(state);
    return std::shared_ptr<OutboundWriter>(new OutboundWriter(state));
}

OutboundWriter::~OutboundWriter()
{
    cancel();
}

bool OutboundWriter::isRunning() const
{
    return m_state && !m_state->ended;
}

std::optional<Error> OutboundWriter::failure() const
{
    return m_state ? m_state->failure : std::nullopt;
}

void OutboundWriter::cancel()
{
    if (!m_state || m_state->cancelled)
        return;
    m_state->cancelled = true;
    // Wake the consumer wherever it waits: in the queue or in a gap.
    m_state->queue->finish();
    if (auto cancelWait = std::exchange(m_state->cancelWait, nullptr))
        cancelWait();
}

} // namespace kestrow
