#pragma once

#include "core/Result.h"
#include "ssh/ByteStream.h"
#include "ssh/client/SshError.h"

#include <QByteArray>
#include <QCoroTask>
#include <chrono>
#include <memory>

namespace kestrow::ssh {

class SshClient;
class SshChannel;

// One open byte stream over an SSH direct-tcpip channel, used on the main
// thread: `inbound` gives the received chunks in order and ends when the
// channel ends (with the channel's error if it failed); `channel` writes a
// buffer (done once handed to the connection) and closes both directions.
// Whoever opened the stream closes it; closing twice is harmless.
class SSHByteStream {
public:
    class Channel {
    public:
        virtual ~Channel() = default;
        virtual QCoro::Task<Result<>> writeAndFlush(QByteArray bytes) = 0;
        virtual void close() = 0;
    };

    SSHByteStream(std::shared_ptr<Channel> channel, std::shared_ptr<ByteStream> inbound)
        : channel(std::move(channel)), inbound(std::move(inbound))
    {
    }

    const std::shared_ptr<Channel> channel;
    const std::shared_ptr<ByteStream> inbound;

    // Opens a direct-tcpip channel to host:port as seen from the SSH server,
    // racing it against `timeLimit`: a late channel is closed at once and the
    // call fails (ChannelFailed) with "The SSH server did not open the forwarding channel in time."
    static QCoro::Task<SshResult<std::shared_ptr<SSHByteStream>>> open(std::shared_ptr<SshClient> client,
                                                                      QByteArray targetHost, quint16 targetPort,
                                                                   QByteArray originHost, int originPort,
                                                                   std::chrono::milliseconds timeLimit);
    // Wraps a channel that is already open.
    static std::shared_ptr<SSHByteStream> overChannel(std::shared_ptr<SshChannel> channel);

};

} // namespace kestrow::ssh
