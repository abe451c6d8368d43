#include "connections/AgentForwardingConfig.h"

namespace kestrow {

QString agentSourceRawValue(AgentSource source)
{
    switch (source) {
    case AgentSource::App:
        return QStringLiteral("app");
    case AgentSource::System:
        return QStringLiteral("system");
    }
    return QStringLiteral("app");
}

std::optional<AgentSource> agentSourceFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("app"))
        return AgentSource::App;
    if (raw == QLatin1String("system"))
        return AgentSource::System;
    return std::nullopt;
}

QList<AgentSource> allAgentSources()
{
    return {AgentSource::App, AgentSource::System};
}

} // namespace kestrow
