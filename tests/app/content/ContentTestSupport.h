#pragma once

#include "keys/AgentSignCoordinator.h"
#include "ssh/SSHSession.h"
#include "ssh/SessionAgentForwarding.h"

#include <chrono>

namespace kestrow::test {

// An SSH session whose published state a test sets directly, with a
// coordinator that asks before each signature, as a forwarding session has.
class StateSession : public SSHSession {
public:
    using SSHSession::SSHSession;

    void setConnecting(bool v) { publish(Field::isConnecting, m_isConnecting, v); }
    void setConnected(bool v) { publish(Field::isConnected, m_isConnected, v); }
    void setStatus(std::optional<QString> v) { publish(Field::statusMessage, m_statusMessage, std::move(v)); }
    void setEntry(std::optional<QuorlEntryState> v) { publish(Field::quorlEntry, m_quorlEntry, std::move(v)); }
    void setQuorl(QuorlSession *q) { publish(Field::quorl, m_quorl, QPointer<QuorlSession>(q)); }
    void setHint(std::optional<SSHErrorMessages::LocalhostHint> v) { publish(Field::localhostHint, m_localhostHint, v); }
    void setChangedHostKey(std::optional<ChangedHostKey> v) { publish(Field::changedHostKey, m_changedHostKey, std::move(v)); }
    void setBinDir(std::optional<QString> dir) { m_quorlBinDir = std::move(dir); }
    void setLastInfo(SSHConnectionInfo info) { m_lastInfo = std::move(info); }

    AgentSignCoordinator *askBeforeSigning() { return agentForwarding().signingFor(true, std::chrono::minutes(5)); }
};

} // namespace kestrow::test
