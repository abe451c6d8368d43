#pragma once

#include "app/SessionLinkState.h"
#include "connections/SSHConnectionInfo.h"
#include "ssh/SSHSession.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// One tab of a main window: owns the tab's SSH session for its whole life and
// sums it up as a link state. Main thread only.
class SessionTab : public QObject {
    Q_OBJECT
public:
    // A new tab for the connection; it takes the (new, disconnected) session.
    SessionTab(SSHConnectionInfo info, std::optional<QUuid> savedConnectionId, SSHSession *session,
               QObject *parent = nullptr);
    ~SessionTab() override;

    QUuid id() const { return m_id; }
    const std::optional<QUuid> &savedConnectionId() const { return m_savedConnectionId; }
    SSHSession *sshSession() const { return m_sshSession; }
    QDateTime createdAt() const { return m_createdAt; }
    QString title() const { return m_title; }

    const std::optional<SSHConnectionInfo> &connectionInfo() const { return m_connectionInfo; }
    void setConnectionInfo(std::optional<SSHConnectionInfo> info);

    const SessionLinkState &link() const { return m_link; }

    const std::optional<QString> &resolveFailure() const { return m_resolveFailure; }
    void setResolveFailure(std::optional<QString> reason) { m_resolveFailure = std::move(reason); }

    // Reads the session's flags and assigns `link` when the summary changed.
    void refreshLink();

    // The title of a tab for this connection record.
    static QString titleFor(const SSHConnectionInfo &info);

signals:
    void linkChanged();
    void connectionInfoChanged();
    // The tab's stored record would change.
    void recordDidChange();

private:
    void bind();

    QUuid m_id;
    std::optional<QUuid> m_savedConnectionId;
    SSHSession *m_sshSession;
    QDateTime m_createdAt;
    QString m_title;
    std::optional<SSHConnectionInfo> m_connectionInfo;
    SessionLinkState m_link;
    std::optional<QString> m_resolveFailure;
    SSHSession::Mode m_lastMode;
};

} // namespace kestrow
