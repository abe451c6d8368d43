// A session's share of agent forwarding: the approval coordinator and key
// source of each connection, the stable agent socket path on the host for
// quorl's panes, and the server's answers to forwarding requests.
#include "ssh/SessionAgentForwarding.h"

#include "connections/AppSettings.h"
#include "keys/AgentForwardingService.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"
#include "keys/SshAgentChannelStream.h"
#include "keys/SystemAgentSource.h"
#include "ssh/SessionTaskRun.h"
#include "ssh/client/MainThread.h"

#include <QPointer>
#include <QProcessEnvironment>

namespace kestrow {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kSignPromptTimeout = 60s;

// Points ~/.ssh/agent-sock at this connection's forwarded socket (renamed into
// place, so the link changes atomically), then keeps the channel (and so the
// socket) open until it closes. Every expansion is quoted: the socket path
// may hold spaces.
const QByteArray kLinkScript = QByteArrayLiteral(
    "sock=\"$SSH_AUTH_SOCK\"; [ -S \"$sock\" ] || { echo \"kestrow-agent: no socket\"; exit 3; }\n"
    "link=\"$HOME/.ssh/agent-sock\"; dir=$(dirname \"$link\"); mkdir -p -m 700 \"$dir\" || exit 4\n"
    "tmp=\"$dir/.agent-sock.$$\"; ln -sfn \"$sock\" \"$tmp\" && mv -f \"$tmp\" \"$link\" || exit 5\n"
    "echo \"kestrow-agent: linked $sock\"\n"
    "exec cat >/dev/null");

// Whether this connection's agent forwarding took effect: a forwarded socket
// exists on the host only when the server accepted a request. The check asks
// for forwarding too, as a server may forward per channel.
const QByteArray kForwardingCheck = QByteArrayLiteral(
    "if [ -S \"$SSH_AUTH_SOCK\" ]; then echo \"kestrow-agent: forwarded\"; "
    "else echo \"kestrow-agent: not forwarded\"; fi");

QCoro::Task<bool> confirmWith(QPointer<AgentSignCoordinator> coordinator, AgentSignRequest request)
{
    if (!coordinator)
        co_return false;
    // Named before co_await: GCC 12 destroys temporaries of the expression twice.
    QCoro::Task<bool> asked = coordinator->request(std::move(request));
    const bool granted = co_await asked;
    co_return granted;
}

QCoro::Task<QList<AgentKeyMaterial>> noKeys()
{
    co_return QList<AgentKeyMaterial>{};
}

QHash<QString, QString> processEnvironment()
{
    QHash<QString, QString> env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        env.insert(key, system.value(key));
    return env;
}

} // namespace

SessionAgentForwarding::SessionAgentForwarding(Sources sources, std::function<void(const QString &)> log,
                                               QObject *parent)
    : SessionPublisher(parent), m_sources(std::move(sources)), m_log(std::move(log))
{
}

SessionAgentForwarding::~SessionAgentForwarding()
{
    stop();
}

void SessionAgentForwarding::stop()
{
    if (m_linkRun)
        m_linkRun->cancel();
}

void SessionAgentForwarding::disconnected()
{
    if (m_signing)
        m_signing->resolve(AgentSignAnswer::Disconnected);
    if (auto run = std::exchange(m_linkRun, nullptr))
        run->cancel();
}

AgentSignCoordinator *SessionAgentForwarding::signingFor(bool askBeforeSigning, std::chrono::milliseconds promptTimeout)
{
    if (m_signing)
        return m_signing;
    m_signing = new AgentSignCoordinator(askBeforeSigning, promptTimeout, this);
    QPointer<SessionAgentForwarding> self(this);
    m_signing->setOnPromptChange([self](const std::optional<AgentSignRequest> &request) {
        if (self)
            self->publish(SSHSessionField::agentSignPrompt, self->m_signPrompt, request);
    });
    return m_signing;
}

void SessionAgentForwarding::setUp(std::shared_ptr<ssh::SshClient> client, const SSHConnectionInfo &info)
{
    if (!info.agentForwarding || !client)
        return;
    const AgentForwardingConfig config = *info.agentForwarding;
    signingFor(config.askBeforeSigning, kSignPromptTimeout);

    QPointer<SessionAgentForwarding> self(this);
    m_signing->setCanPrompt([self] { return self && self->m_isOnScreen(); });
    m_signing->setOnAlwaysAllow([self, id = config.savedConnectionId] {
        if (self && id)
            self->m_onAlwaysAllow(*id);
    });
    m_signing->setLog([self](const QString &line) {
        if (self)
            self->logLine(line);
    });

    std::shared_ptr<AgentKeySource> source;
    if (config.source == AgentSource::App) {
        source = m_sources.appKeySource ? m_sources.appKeySource() : AppKeySource::forStoredKeys();
    } else {
        const QString setting = m_sources.agentSocketSetting ? m_sources.agentSocketSetting()
                                                             : AppSettings::shared().agentSocketPath();
        const QHash<QString, QString> env = m_sources.environment ? m_sources.environment() : processEnvironment();
        if (std::optional<QString> path = resolveSocketPath(setting, env)) {
            source = std::make_shared<SystemAgentSource>(*path);
        } else {
            logLine(QStringLiteral("agent: system ssh-agent unavailable (no SSH_AUTH_SOCK)"));
            // Our own keys don't stand in for the missing system agent.
            source = std::make_shared<AppKeySource>(&noKeys);
        }
    }

    QPointer<AgentSignCoordinator> coordinator(m_signing);
    auto service = std::make_shared<AgentForwardingService>(
        std::move(source), [coordinator](AgentSignRequest request) { return confirmWith(coordinator, std::move(request)); },
        [self](const QString &line) {
            ssh::postToMain([self, line] {
                if (self)
                    self->logLine(line);
            });
        });
    client->setAgentChannelHandler(
        [service](std::shared_ptr<ssh::SshChannel> channel) { installAgentChannelHandler(std::move(channel), service); });
}

void SessionAgentForwarding::linkSocketForQuorl(std::shared_ptr<ssh::SshClient> client)
{
    if (auto previous = std::exchange(m_linkRun, nullptr))
        previous->cancel();
    auto run = std::make_shared<SessionTaskRun>();
    m_linkRun = run;
    [](QPointer<SessionAgentForwarding> self, std::shared_ptr<SessionTaskRun> run,
       std::shared_ptr<ssh::SshClient> client) -> QCoro::Task<void> {
        QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshChannel>>> opening = client->openExec(kLinkScript, true);
        ssh::SshResult<std::shared_ptr<ssh::SshChannel>> opened = co_await opening;
        if (run->cancelled || !self) {
            if (opened)
                (*opened)->close();
            co_return;
        }
        if (!opened) {
            self->logLine(QStringLiteral("agent: quorl socket channel failed: ") + opened.error().description());
            co_return;
        }
        const std::shared_ptr<ssh::SshChannel> channel = *opened;
        std::weak_ptr<ssh::SshChannel> weakChannel = channel;
        run->onCancel = [weakChannel] {
            if (auto c = weakChannel.lock())
                c->close();
        };
        for (;;) {
            ssh::SshResult<std::optional<ssh::ChannelChunk>> chunk = co_await channel->read();
            if (run->cancelled || !self)
                co_return;
            if (!chunk) {
                self->logLine(QStringLiteral("agent: quorl socket channel failed: ") + chunk.error().description());
                co_return;
            }
            if (!*chunk)
                break;
            if ((*chunk)->isStderr)
                continue;
            const QString text = QString::fromUtf8((*chunk)->data);
            // libssh asks for forwarding without wanting a reply, so the
            // script's first line is the server's answer: a socket exists
            // only when the server accepted.
            if (std::optional<QString> path = linkedAgentSocketPath(text)) {
                self->logLine(QStringLiteral("agent: quorl panes use ~/.ssh/agent-sock → ") + *path);
                self->noteReply(true);
            } else if (text.contains(QLatin1String("kestrow-agent: no socket"))) {
                self->noteReply(false);
            }
        }
        self->logLine(QStringLiteral("agent: quorl socket channel ended"));
    }(QPointer<SessionAgentForwarding>(this), run, std::move(client));
}

void SessionAgentForwarding::checkShellForwarding(std::shared_ptr<ssh::SshClient> client, std::function<bool()> current)
{
    // libssh sends the shell's forwarding request without wanting a reply and
    // has no call that wants one, so the answer is read on the host instead.
    [](QPointer<SessionAgentForwarding> self, std::shared_ptr<ssh::SshClient> client,
       std::function<bool()> current) -> QCoro::Task<void> {
        QCoro::Task<ssh::SshResult<std::shared_ptr<ssh::SshChannel>>> opening =
            client->openExec(kForwardingCheck, true);
        ssh::SshResult<std::shared_ptr<ssh::SshChannel>> opened = co_await opening;
        if (!self || !current()) {
            if (opened)
                (*opened)->close();
            co_return;
        }
        if (!opened) {
            self->logLine(QStringLiteral("agent: forwarding check failed: ") + opened.error().description());
            co_return;
        }
        const std::shared_ptr<ssh::SshChannel> channel = *opened;
        QByteArray out;
        for (;;) {
            ssh::SshResult<std::optional<ssh::ChannelChunk>> chunk = co_await channel->read();
            if (!self || !current())
                co_return;
            if (!chunk) {
                self->logLine(QStringLiteral("agent: forwarding check failed: ") + chunk.error().description());
                co_return;
            }
            if (!*chunk)
                break;
            // The answer is one short line; a chatty login script adds nothing we need.
            if (!(*chunk)->isStderr && out.size() < 4096)
                out += (*chunk)->data;
        }
        channel->close();
        if (out.contains("kestrow-agent: not forwarded"))
            self->noteReply(false);
        else if (out.contains("kestrow-agent: forwarded"))
            self->noteReply(true);
    }(QPointer<SessionAgentForwarding>(this), std::move(client), std::move(current));
}

void SessionAgentForwarding::noteReply(bool accepted)
{
    logLine(QStringLiteral("agent forwarding requested: ")
            + (accepted ? QStringLiteral("accepted") : QStringLiteral("refused by server")));
    if (accepted || m_warnedRefused)
        return;
    m_warnedRefused = true;
    Q_EMIT toast(QStringLiteral("The server refused agent forwarding (AllowAgentForwarding no?)."));
}

} // namespace kestrow
