#pragma once

#include "ssh/client/SshChannel.h"
#include "ssh/client/SshError.h"
#include "ssh/client/SshTypes.h"
#include "ssh/client/TcpConnect.h"

#include <QCoroTask>
#include <functional>
#include <limits>
#include <memory>

namespace kestrow::ssh {

class SshWorker;
class SftpClient;

// One logged-in SSH connection. A worker thread owns the libssh session and
// every channel on it; these calls come from the main thread and never block
// it. Any number of channels may run at once. Closing the connection (or
// dropping the last reference) ends every channel and wakes every waiter with
// an error.
class SshClient : public std::enable_shared_from_this<SshClient> {
public:
    // TCP connect, handshake, host-key check and authentication, all within
    // `options.timeout`. `resolver` stands in for the system's name lookup.
    static QCoro::Task<SshResult<std::shared_ptr<SshClient>>> connect(SshConnectOptions options,
                                                                       Resolver resolver = {});
    ~SshClient();

    static constexpr qint64 kNoLimit = std::numeric_limits<qint64>::max();

    // Runs one command on its own exec channel and collects its output; more
    // than `maxStdout` bytes of standard output fail with TooLarge (standard
    // error is not counted). A non-zero exit is not an error here.
    QCoro::Task<SshResult<ExecOutput>> execCollect(QByteArray command, qint64 maxStdout = kNoLimit);

    QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openChannel(ChannelSpec spec);
    QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openExec(QByteArray command, bool agentForwarding = false);
    QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openShell(PtyRequest pty, bool agentForwarding = false);
    QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> openDirectTcpip(QByteArray host, int port,
                                                                        QByteArray originHost = "127.0.0.1",
                                                                        int originPort = 0);
    QCoro::Task<SshResult<std::shared_ptr<SftpClient>>> openSftp();

    // Receives each agent channel the server opens (after an agent-forwarding
    // request), on the main thread. Without a handler such channels are refused.
    void setAgentChannelHandler(std::function<void(std::shared_ptr<SshChannel>)> handler);

    void close();
    bool isConnected() const;

    struct Private;
    explicit SshClient(std::shared_ptr<SshWorker> worker);

private:
    std::shared_ptr<SshWorker> m_worker;
};

} // namespace kestrow::ssh
