#include "keys/SshAgentChannelStream.h"

#include "keys/AgentChannelHandler.h"
#include "ssh/client/SshChannel.h"

#include <QPointer>

namespace kestrow {

SshAgentChannelStream::SshAgentChannelStream(std::shared_ptr<ssh::SshChannel> channel)
    : m_channel(std::move(channel))
{
}

void SshAgentChannelStream::start()
{
    readLoop();
}

SshAgentChannelStream::~SshAgentChannelStream() = default;

void SshAgentChannelStream::write(const QByteArray &bytes)
{
    if (m_ended)
        return;
    m_outgoing.push_back(bytes);
    if (!m_writing)
        writeLoop();
}

void SshAgentChannelStream::close()
{
    if (m_ended)
        return;
    // The pending read ends with the channel's closed error, and the read
    // loop reports the end.
    m_channel->close();
}

QCoro::Task<> SshAgentChannelStream::readLoop()
{
    QPointer<SshAgentChannelStream> self(this);
    auto channel = m_channel;
    for (;;) {
        auto read = channel->read();
        auto chunk = co_await read;
        if (!self)
            co_return;
        if (!chunk || !*chunk)
            break;
        // An agent channel carries no standard error; anything there is not ours.
        if (!(*chunk)->isStderr)
            emit received((*chunk)->data);
        if (!self)
            co_return;
    }
    m_ended = true;
    m_outgoing.clear();
    emit closed();
    deleteLater();
}

QCoro::Task<> SshAgentChannelStream::writeLoop()
{
    QPointer<SshAgentChannelStream> self(this);
    auto channel = m_channel;
    m_writing = true;
    while (!m_outgoing.empty()) {
        QByteArray bytes = std::move(m_outgoing.front());
        m_outgoing.pop_front();
        // A failed write is not ours to report: the channel's end follows.
        auto write = channel->write(std::move(bytes));
        (void)co_await write;
        if (!self)
            co_return;
    }
    m_writing = false;
}

void installAgentChannelHandler(std::shared_ptr<ssh::SshChannel> channel,
                                std::shared_ptr<AgentForwardingService> service)
{
    auto *stream = new SshAgentChannelStream(std::move(channel));
    installAgentChannelHandler(stream, std::move(service));
    stream->start();
}

} // namespace kestrow
