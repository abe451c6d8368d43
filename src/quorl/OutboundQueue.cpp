#include "quorl/OutboundQueue.h"

#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QTimer>

namespace kestrow {

Q_LOGGING_CATEGORY(lcPrompt, "kestrow.prompt", QtInfoMsg)

namespace {

// A one-shot answer awaited by one coroutine on the main thread; copies share
// it and the first answer wins.
class Once {
public:
    void set(bool value) const
    {
        if (m_state->value)
            return;
        m_state->value = value;
        if (auto h = std::exchange(m_state->waiter, {}))
            h.resume();
    }
    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> h) const noexcept { m_state->waiter = h; }
    bool await_resume() const { return *m_state->value; }

private:
    struct State {
        std::optional<bool> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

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
        Once done;
        const QDeadlineTimer due(gap, Qt::PreciseTimer);
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done, due] {
            if (!due.hasExpired()) {
                timer->start(std::chrono::milliseconds((due.remainingTimeNSecs() + 999999) / 1000000));
                return;
            }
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
        Once outcome;
        state->cancelWait = [outcome] { outcome.set(false); };
        [](OutboundDelay delay, std::chrono::milliseconds gap, Once outcome) -> QCoro::Task<void> {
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
            state->ended = true;
            state->queue->finish();
            if (!state->cancelled && state->failed)
                state->failed(written.error());
            co_return;
        }
    }
    state->ended = true;
    state->queue->finish();
}

} // namespace

std::shared_ptr<OutboundWriter> OutboundWriter::start(std::shared_ptr<OutboundQueue> queue, OutboundSink sink,
                                                      OutboundFailed failed, OutboundDelay delay)
{
    auto state = std::make_shared<State>();
    state->queue = std::move(queue);
    state->sink = std::move(sink);
    state->failed = std::move(failed);
    state->delay = delay ? std::move(delay) : preciseDelay();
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
