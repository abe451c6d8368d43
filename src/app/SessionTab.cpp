#include "app/SessionTab.h"

namespace kestrow {

SessionTab::SessionTab(SSHConnectionInfo info, std::optional<QUuid> savedConnectionId, QObject *parent)
    : QObject(parent)
    , m_id(QUuid::createUuid())
    , m_savedConnectionId(savedConnectionId)
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_title(titleFor(info))
    , m_connectionInfo(std::move(info))
{
}

SessionTab::~SessionTab() = default;

QString SessionTab::titleFor(const SSHConnectionInfo &info)
{
    if (info.displayName)
        return *info.displayName;
    return info.username + QLatin1Char('@') + info.host;
}

void SessionTab::setConnectionInfo(std::optional<SSHConnectionInfo> info)
{
    m_connectionInfo = std::move(info);
    emit connectionInfoChanged();
}

SessionLinkState::Facts SessionTab::facts() const
{
    SessionLinkState::Facts f;
    f.resolveFailure = m_resolveFailure;
    return f;
}

void SessionTab::refreshLink()
{
    SessionLinkState next = SessionLinkState::from(facts());
    if (next == m_link)
        return;
    m_link = std::move(next);
    emit linkChanged();
}

} // namespace kestrow
