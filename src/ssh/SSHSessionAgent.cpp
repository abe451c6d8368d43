// The session's face of agent forwarding; SessionAgentForwarding does the work.
#include "ssh/SSHSession.h"

#include "ssh/SessionAgentForwarding.h"

namespace kestrow {

AgentSignCoordinator *SSHSession::agentSigning() const
{
    return m_agentForwarding->signing();
}

const std::optional<AgentSignRequest> &SSHSession::agentSignPrompt() const
{
    return m_agentForwarding->signPrompt();
}

void SSHSession::setIsOnScreen(std::function<bool()> f)
{
    m_agentForwarding->setIsOnScreen(std::move(f));
}

void SSHSession::setOnAgentAlwaysAllow(std::function<void(QUuid)> f)
{
    m_agentForwarding->setOnAlwaysAllow(std::move(f));
}

bool SSHSession::warnedAgentRefused() const
{
    return m_agentForwarding->warnedRefused();
}

bool SSHSession::agentLinkRunning() const
{
    return m_agentForwarding->linkRunning();
}

void SSHSession::setUpAgentForwarding(std::shared_ptr<ssh::SshClient> client, const SSHConnectionInfo &info)
{
    m_agentForwarding->setUp(std::move(client), info);
}

void SSHSession::linkAgentSocketForQuorl()
{
    if (!m_lastInfo || !m_lastInfo->agentForwarding || !m_sshClient)
        return;
    m_agentForwarding->linkSocketForQuorl(m_sshClient);
}

void SSHSession::checkShellAgentForwarding(std::shared_ptr<ssh::SshClient> client)
{
    QPointer<SSHSession> self(this);
    m_agentForwarding->checkShellForwarding(std::move(client), [self, generation = m_connectGeneration] {
        return self && self->isCurrent(generation);
    });
}

void SSHSession::noteAgentForwardingReply(bool accepted)
{
    m_agentForwarding->noteReply(accepted);
}

} // namespace kestrow
