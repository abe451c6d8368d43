#include "app/SessionTab.h"

namespace kestrow {

SessionTab::SessionTab(SSHConnectionInfo info, std::optional<QUuid> savedConnectionId, SSHSession *session,
                       QObject *parent)
    : QObject(parent)
    , m_id(QUuid::createUuid())
    , m_savedConnectionId(savedConnectionId)
    , m_sshSession(session)
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_title(titleFor(info))
    , m_connectionInfo(std::move(info))
    , m_lastMode(session->mode())
{
    m_sshSession->setParent(this);
    bind();
}

SessionTab::~SessionTab() = default;

QString SessionTab::titleFor(const SSHConnectionInfo &info)
{
    if (info.displayName)
        return *info.displayName;
    return info.username + QLatin1Char('@') + info.host;
}

void SessionTab::bind()
{
    // The summary is read one turn later, once the session's change has settled.
    connect(m_sshSession, &SSHSession::changed, this, &SessionTab::refreshLink, Qt::QueuedConnection);
    // A new mode changes the stored record; it is seen as it is assigned.
    connect(m_sshSession, &SSHSession::changed, this, [this] {
        const SSHSession::Mode mode = m_sshSession->mode();
        if (mode == m_lastMode)
            return;
        m_lastMode = mode;
        emit recordDidChange();
    });
}

void SessionTab::setConnectionInfo(std::optional<SSHConnectionInfo> info)
{
    m_connectionInfo = std::move(info);
    emit connectionInfoChanged();
}

void SessionTab::refreshLink()
{
    SessionLinkState::Facts f;
    f.isReconnecting = m_sshSession->isReconnecting();
    f.isConnecting = m_sshSession->isConnecting();
    f.isConnected = m_sshSession->isConnected();
    f.reconnectAttempt = m_sshSession->reconnectAttempt();
    f.error = m_sshSession->error();
    f.statusMessage = m_sshSession->statusMessage();
    f.resolveFailure = m_resolveFailure;
    SessionLinkState next = SessionLinkState::from(f);
    if (next == m_link)
        return;
    m_link = std::move(next);
    emit linkChanged();
}

} // namespace kestrow
