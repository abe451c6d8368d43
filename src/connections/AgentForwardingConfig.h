#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// Whose keys a forwarded agent offers.
enum class AgentSource {
    App,    // the SSH keys stored in this application
    System, // the keys of this machine's own ssh-agent
};

// The stored text of a source ("app", "system").
QString agentSourceRawValue(AgentSource source);
// The source with that exact text; any other text gives none.
std::optional<AgentSource> agentSourceFromRawValue(const QString &raw);
// Every source, in the order app, system.
QList<AgentSource> allAgentSources();

// What a connection record asks of agent forwarding. A record without one
// forwards no agent.
struct AgentForwardingConfig {
    AgentSource source = AgentSource::App;
    bool askBeforeSigning = true;
    // The saved connection the session came from; none for an unsaved one.
    std::optional<QUuid> savedConnectionId;

    bool operator==(const AgentForwardingConfig &) const = default;
};

} // namespace kestrow
