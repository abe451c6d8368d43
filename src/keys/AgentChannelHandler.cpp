#include "keys/AgentChannelHandler.h"

#include "keys/AgentByteStream.h"
#include "keys/AgentForwardingService.h"

#include <QCoroTask>

namespace kestrow {

AgentChannelHandler::AgentChannelHandler(AgentByteStream *stream, std::shared_ptr<AgentForwardingService> service)
    : QObject(stream), m_stream(stream), m_service(std::move(service))
{
    connect(stream, &AgentByteStream::received, this, &AgentChannelHandler::onReceived);
    connect(stream, &AgentByteStream::closed, this, &AgentChannelHandler::onClosed);
}

void AgentChannelHandler::onReceived(const QByteArray &bytes)
{
    if (m_ended)
        return;
    auto bodies = m_decoder.feed(bytes);
    if (!bodies) {
        closeChannel(bodies.error().text());
        return;
    }
    for (QByteArray &body : *bodies)
        m_queue.enqueue(std::move(body));
    // One request is answered at a time; a host that piles frames up behind
    // it (while the user is asked) gets a bounded queue, not our memory.
    if (m_queue.size() > kMaxWaitingFrames) {
        closeChannel(QStringLiteral("too many waiting requests (%1)").arg(m_queue.size()));
        return;
    }
    if (!m_working && !m_queue.isEmpty())
        work();
}

void AgentChannelHandler::onClosed()
{
    m_ended = true;
    m_queue.clear();
}

void AgentChannelHandler::closeChannel(const QString &reason)
{
    m_service->log(QStringLiteral("agent: closing a channel: ") + reason);
    m_ended = true;
    m_queue.clear();
    if (m_stream)
        m_stream->close();
}

QCoro::Task<> AgentChannelHandler::work()
{
    QPointer<AgentChannelHandler> self(this);
    auto service = m_service;
    m_working = true;
    while (!m_ended && !m_queue.isEmpty()) {
        const QByteArray body = m_queue.dequeue();
        auto message = AgentMessage::parse(body);
        // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
        AgentReply reply = AgentReply::failure();
        if (message)
            reply = co_await service->handle(*message);
        // The channel (and this handler) may be gone after the wait.
        if (!self)
            co_return;
        if (m_ended || !m_stream)
            break;
        m_stream->write(reply.encodeFrame());
    }
    m_working = false;
}

AgentChannelHandler *installAgentChannelHandler(AgentByteStream *stream,
                                                std::shared_ptr<AgentForwardingService> service)
{
    return new AgentChannelHandler(stream, std::move(service));
}

} // namespace kestrow
