#pragma once

#include "keys/AgentByteStream.h"

#include <QCoroTask>
#include <deque>
#include <memory>

namespace kestrow {

namespace ssh {
class SshChannel;
}
class AgentForwardingService;

// An agent channel that the SSH server opened back to us, as an
// AgentByteStream: its data in order, our replies written in order, and the
// stream gone (deleted) once the channel ends. Main thread.
class SshAgentChannelStream : public AgentByteStream {
    Q_OBJECT
public:
    explicit SshAgentChannelStream(std::shared_ptr<ssh::SshChannel> channel);
    ~SshAgentChannelStream() override;

    // Starts reading; connect to `received` first.
    void start();

    void write(const QByteArray &bytes) override;
    void close() override;

private:
    QCoro::Task<> readLoop();
    QCoro::Task<> writeLoop();

    std::shared_ptr<ssh::SshChannel> m_channel;
    std::deque<QByteArray> m_outgoing;
    bool m_writing = false;
    bool m_ended = false;
};

// Serves an agent channel of an SSH connection with the service: the channel
// initializer a session gives its SSH client.
void installAgentChannelHandler(std::shared_ptr<ssh::SshChannel> channel,
                                std::shared_ptr<AgentForwardingService> service);

} // namespace kestrow
