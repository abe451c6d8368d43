#pragma once

#include "core/Result.h"
#include "ssh/client/ByteStream.h"
#include "ssh/client/SshError.h"
#include "ssh/client/SshTypes.h"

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
// buffer (done once handed to the connection), ends our sending side and
// closes both directions. Whoever opened the stream closes it; closing twice
// is harmless.
//
// Reads are eager by default. A stream opened with `Reads::onRequest` takes
// one piece off the channel per `requestRead()`, so a slow consumer leaves
// the data in the channel, whose window then holds the sender back.
class SSHByteStream {
public:
    class Channel {
    public:
        virtual ~Channel() = default;
        virtual QCoro::Task<Result<>> writeAndFlush(QByteArray bytes) = 0;
        // Sends end-of-file; the other direction stays open for reading.
        virtual void closeOutput() {}
        virtual void close() = 0;
        // Lets one more piece through to `inbound` (on-request streams).
        virtual void requestRead() {}
    };

    enum class Reads { eager, onRequest };

    SSHByteStream(std::shared_ptr<Channel> channel, std::shared_ptr<ByteStream> inbound)
        : channel(std::move(channel)), inbound(std::move(inbound))
    {
    }

    const std::shared_ptr<Channel> channel;
    const std::shared_ptr<ByteStream> inbound;

    void requestRead() { channel->requestRead(); }
    void closeOutput() { channel->closeOutput(); }
    void close() { channel->close(); }

    // Opens a direct-tcpip channel to host:port as seen from the SSH server,
    // racing it against `timeLimit`: a late channel is closed at once and the
    // call fails (ChannelFailed) with "The SSH server did not open the forwarding channel in time."
    static QCoro::Task<SshResult<std::shared_ptr<SSHByteStream>>> open(std::shared_ptr<SshClient> client,
                                                                      QByteArray targetHost, quint16 targetPort,
                                                                   QByteArray originHost, int originPort,
                                                                   std::chrono::milliseconds timeLimit,
                                                                   Reads reads = Reads::eager);
    // A direct-tcpip channel opened as `open` does, relayed to and from
    // `localFd` (a connected socket, owned from here on) by the connection's
    // own thread: its bytes never wait for the main thread. Await the
    // channel's relayEnded().
    static QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openRelay(std::shared_ptr<SshClient> client,
                                                                         QByteArray targetHost, quint16 targetPort,
                                                                         QByteArray originHost, int originPort,
                                                                         std::chrono::milliseconds timeLimit,
                                                                         int localFd);
    // Wraps a channel that is already open.
    static std::shared_ptr<SSHByteStream> overChannel(std::shared_ptr<SshChannel> channel,
                                                      Reads reads = Reads::eager);

private:
    // Opens a channel, racing it against `timeLimit`: a late channel is closed.
    static QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openWithin(std::shared_ptr<SshClient> client,
                                                                          ChannelSpec spec,
                                                                          std::chrono::milliseconds timeLimit);
};

} // namespace kestrow::ssh
