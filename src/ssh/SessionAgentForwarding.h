#pragma once

#include "connections/SSHConnectionInfo.h"
#include "keys/AgentSignRequest.h"
#include "ssh/SessionPublisher.h"
#include "ssh/client/SshClient.h"

#include <QHash>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class AgentKeySource;
class AgentSignCoordinator;
struct SessionTaskRun;

// A session's share of agent forwarding: the approval coordinator and key
// source of each connection, the stable agent socket path on the host for
// quorl's panes, and the server's answers to forwarding requests. Publishes
// `agentSignPrompt`. Main thread only; the forwarded agent's own channels
// are served on the SSH client's thread and log through the main thread.
class SessionAgentForwarding : public SessionPublisher {
    Q_OBJECT
public:
    // Where a forwarded agent's keys come from; each none: the application's own.
    struct Sources {
        std::function<std::shared_ptr<AgentKeySource>()> appKeySource;
        std::function<QString()> agentSocketSetting;
        std::function<QHash<QString, QString>()> environment;
    };

    SessionAgentForwarding(Sources sources, std::function<void(const QString &)> log, QObject *parent = nullptr);
    ~SessionAgentForwarding() override;

    const std::optional<AgentSignRequest> &signPrompt() const { return m_signPrompt; }
    AgentSignCoordinator *signing() const { return m_signing; }
    bool warnedRefused() const { return m_warnedRefused; }
    bool linkRunning() const { return m_linkRun != nullptr; }
    void setIsOnScreen(std::function<bool()> f) { m_isOnScreen = std::move(f); }
    void setOnAlwaysAllow(std::function<void(QUuid)> f) { m_onAlwaysAllow = std::move(f); }

    // Serves the agent on the client's forwarded channels, when the record asks for it.
    void setUp(std::shared_ptr<ssh::SshClient> client, const SSHConnectionInfo &info);
    // The coordinator of this session's signature requests, made on first
    // use; its waiting request is published as `agentSignPrompt`.
    AgentSignCoordinator *signingFor(bool askBeforeSigning, std::chrono::milliseconds promptTimeout);
    // Links the forwarded socket where quorl's panes find it, for as long as
    // the link's channel stays open.
    void linkSocketForQuorl(std::shared_ptr<ssh::SshClient> client);
    // Learns the answer to the plain shell's forwarding request (which wants
    // no reply) from the host, and notes it while `current` holds.
    void checkShellForwarding(std::shared_ptr<ssh::SshClient> client, std::function<bool()> current);
    void noteReply(bool accepted);
    // The connection ends: the waiting signature is refused, the link stops.
    void disconnected();
    // Ends the socket link's task at once (the session goes).
    void stop();

Q_SIGNALS:
    // A short notice about agent forwarding, for the tab's toast.
    void toast(const QString &message);

private:
    void logLine(const QString &line) const { m_log(line); }

    Sources m_sources;
    std::function<void(const QString &)> m_log;
    std::shared_ptr<SessionTaskRun> m_linkRun;
    AgentSignCoordinator *m_signing = nullptr; // a child of this part
    std::optional<AgentSignRequest> m_signPrompt;
    bool m_warnedRefused = false;
    std::function<bool()> m_isOnScreen = [] { return true; };
    std::function<void(QUuid)> m_onAlwaysAllow = [](QUuid) {};
};

} // namespace kestrow
