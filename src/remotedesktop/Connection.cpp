#include "remotedesktop/Connection.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kestrow {

using RustDesk::Message;

namespace {

bool isPointerMove(const Message &m)
{
    auto e = m.get<RustDesk::MouseEvent>();
    return e && e->mask == 0;
}

// Writes batches until the outbox is closed and drained or a write fails;
// either way the channel is closed. It holds the outbox and the stream, never
// the connection.
QCoro::Task<void> writeLoop(std::shared_ptr<RustDeskConnection::Outbox> outbox,
                            std::shared_ptr<ssh::SSHByteStream> stream)
{
    for (;;) {
        auto batch = co_await outbox->takeBatch();
        if (!batch) {
            stream->channel->close();
            co_return;
        }
        QByteArray buffer;
        for (const auto &m : *batch) {
            QByteArray payload = m.encode();
            // A message too long to frame is left out; the rest still go.
            if (RustDesk::appendFrameHeader(buffer, payload.size()))
                buffer.append(payload);
        }
        if (buffer.isEmpty())
            continue;
        auto written = co_await stream->channel->writeAndFlush(std::move(buffer));
        if (!written) {
            stream->channel->close();
            co_return;
        }
    }
}

} // namespace

bool RustDeskConnection::Outbox::TakeBatch::await_suspend(std::coroutine_handle<> h)
{
    std::lock_guard lock(outbox->m_lock);
    if (!outbox->m_queue.empty()) {
        batch = std::exchange(outbox->m_queue, {});
        return false;
    }
    if (outbox->m_closed)
        return false;
    outbox->m_waiter = h;
    outbox->m_waiterSlot = this;
    return true;
}

void RustDeskConnection::Outbox::wake(std::coroutine_handle<> h)
{
    // The writer runs on the main thread; it is resumed from the event loop,
    // never inside a sender, so everything sent meanwhile joins one batch.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

void RustDeskConnection::Outbox::send(Message message)
{
    std::coroutine_handle<> h;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            return;
        if (isPointerMove(message) && !m_queue.empty() && isPointerMove(m_queue.back()))
            m_queue.back() = std::move(message);
        else
            m_queue.push_back(std::move(message));
        if (m_waiter) {
            h = std::exchange(m_waiter, {});
            std::exchange(m_waiterSlot, nullptr)->batch = std::exchange(m_queue, {});
        }
    }
    if (h)
        wake(h);
}

void RustDeskConnection::Outbox::close(bool dropQueued)
{
    std::coroutine_handle<> h;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        if (dropQueued)
            m_queue.clear();
        if (m_waiter) {
            h = std::exchange(m_waiter, {});
            std::exchange(m_waiterSlot, nullptr)->batch = std::nullopt;
        }
    }
    if (h)
        wake(h);
}

RustDeskConnection::RustDeskConnection(int port, QString targetHost, std::shared_ptr<ssh::SSHByteStream> stream)
    : m_port(port), m_targetHost(std::move(targetHost)), m_stream(std::move(stream)),
      m_outbox(std::make_shared<Outbox>())
{
    writeLoop(m_outbox, m_stream);
}

RustDeskConnection::~RustDeskConnection() { m_outbox->close(false); }

void RustDeskConnection::send(Message message) { m_outbox->send(std::move(message)); }

void RustDeskConnection::close(bool dropQueued) { m_outbox->close(dropQueued); }

QCoro::Task<Result<std::optional<Message>>> RustDeskConnection::Messages::next()
{
    for (;;) {
        auto frame = m_frames.next();
        if (!frame)
            co_return fail(QStringLiteral("The remote desktop sent a message larger than 64 MiB (%1 bytes).")
                               .arg(frame.error().length),
                           kFrameTooLong);
        if (frame->has_value()) {
            auto message = Message::decode(**frame);
            if (!message)
                co_return fail(QStringLiteral("The remote desktop sent a message that could not be read."),
                               kUndecodable);
            co_return std::optional<Message>(std::move(*message));
        }
        auto chunk = co_await m_inbound->next();
        if (!chunk)
            co_return std::unexpected(chunk.error());
        if (!*chunk)
            co_return std::optional<Message>();
        m_frames.append(**chunk);
    }
}

} // namespace kestrow
