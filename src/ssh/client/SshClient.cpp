#include "ssh/client/SshClient.h"

#include "ssh/client/SftpClient.h"
#include "ssh/client/SshWorker.h"

namespace kestrow::ssh {

SshClient::SshClient(std::shared_ptr<SshWorker> worker) : m_worker(std::move(worker)) {}

SshClient::~SshClient()
{
    close();
}

QCoro::Task<SshResult<std::shared_ptr<SshClient>>> SshClient::connect(SshConnectOptions options, Resolver resolver)
{
    Pending<SshResult<void>> connected;
    auto worker = SshWorker::start(std::move(options), std::move(resolver), connected);
    auto client = std::make_shared<SshClient>(worker);
    auto outcome = co_await connected;
    if (!outcome)
        co_return std::unexpected(outcome.error());
    co_return client;
}

QCoro::Task<SshResult<ExecOutput>> SshClient::execCollect(QByteArray command, qint64 maxStdout)
{
    Pending<SshResult<ExecOutput>> reply;
    m_worker->post({[command, maxStdout, reply](SshWorker &w) { w.execCollect(command, maxStdout, reply); },
                    [reply](const SshError &e) { reply.post(std::unexpected(e)); }});
    co_return co_await reply;
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SshClient::openChannel(ChannelSpec spec)
{
    auto state = std::make_shared<detail::ChannelState>();
    state->id = m_worker->nextChannelId();
    state->worker = m_worker;
    state->relayFd = std::exchange(spec.relayFd, -1);
    if (spec.terminal) {
        state->highWater = detail::kTerminalHighWater;
        state->lowWater = detail::kTerminalLowWater;
        state->terminal = true;
    }
    Pending<SshResult<void>> opened;
    m_worker->post({[spec, state, opened](SshWorker &w) { w.openChannel(spec, state, opened); },
                    [opened](const SshError &e) { opened.post(std::unexpected(e)); }});
    auto channel = std::make_shared<SshChannel>(state);
    auto outcome = co_await opened;
    if (!outcome)
        co_return std::unexpected(outcome.error());
    co_return channel;
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SshClient::openExec(QByteArray command, bool agentForwarding)
{
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::Exec;
    spec.command = std::move(command);
    spec.agentForwarding = agentForwarding;
    co_return co_await openChannel(std::move(spec));
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SshClient::openShell(PtyRequest pty, bool agentForwarding)
{
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::Shell;
    spec.pty = std::move(pty);
    spec.terminal = true;
    spec.agentForwarding = agentForwarding;
    co_return co_await openChannel(std::move(spec));
}

QCoro::Task<SshResult<std::shared_ptr<SshChannel>>> SshClient::openDirectTcpip(QByteArray host, int port,
                                                                              QByteArray originHost, int originPort)
{
    co_return co_await openChannel(ChannelSpec::directTcpip(std::move(host), port, std::move(originHost), originPort));
}

QCoro::Task<SshResult<std::shared_ptr<SftpClient>>> SshClient::openSftp()
{
    ChannelSpec spec;
    spec.kind = ChannelSpec::Kind::Subsystem;
    spec.command = "sftp";
    auto channel = co_await openChannel(std::move(spec));
    if (!channel)
        co_return std::unexpected(channel.error());
    co_return co_await SftpClient::start(std::move(*channel));
}

void SshClient::setAgentChannelHandler(std::function<void(std::shared_ptr<SshChannel>)> handler)
{
    m_worker->setAgentHandler(std::move(handler));
}

void SshClient::close()
{
    m_worker->requestStop();
}

bool SshClient::isConnected() const
{
    return m_worker->isRunning();
}

} // namespace kestrow::ssh
