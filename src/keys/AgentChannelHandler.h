#pragma once

#include "keys/AgentFrameDecoder.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <memory>

namespace kestrow {

class AgentByteStream;
class AgentForwardingService;

// Serves one agent channel: reassembles its frames and answers them one at a
// time, in order, through the shared service. Frames that arrive while a
// request is being answered (say, awaiting the user's approval) wait, up to
// kMaxWaitingFrames; a channel that sends more is closed.
class AgentChannelHandler : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxWaitingFrames = 64;

    AgentChannelHandler(AgentByteStream *stream, std::shared_ptr<AgentForwardingService> service);

    int waitingFrames() const { return int(m_queue.size()); }

private:
    void onReceived(const QByteArray &bytes);
    void onClosed();
    void closeChannel(const QString &reason);
    QCoro::Task<> work();

    QPointer<AgentByteStream> m_stream;
    std::shared_ptr<AgentForwardingService> m_service;
    AgentFrameDecoder m_decoder;
    QQueue<QByteArray> m_queue;
    bool m_working = false;
    bool m_ended = false;
};

// Serves an agent channel with the service; the handler lives as long as the
// stream does.
AgentChannelHandler *installAgentChannelHandler(AgentByteStream *stream,
                                                std::shared_ptr<AgentForwardingService> service);

} // namespace kestrow
