#pragma once

#include "app/NotificationRouting.h"
#include "connections/SSHConnectionInfo.h"
#include "connections/SavedConnection.h"
#include "ssh/SSHSession.h"

#include <QList>
#include <QObject>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

class SavedConnectionsManager;
class SessionTab;
class UserDefaults;

// The session tabs of one main window: which exist, which one the window
// shows, and opening, closing, reconnecting and probing them. Main thread only.
//
// Session records are not kept yet: the window runs its manager with
// persistence off, so the restore step only removes stored records.
class SessionManager : public QObject {
    Q_OBJECT
public:
    static inline const QString sessionRecordsKey = QStringLiteral("sessionRecords");
    static inline const QString lastActiveSessionIdKey = QStringLiteral("lastActiveSessionId");

    SessionManager(SavedConnectionsManager *savedConnections, std::shared_ptr<UserDefaults> defaults,
                   QObject *parent = nullptr);
    ~SessionManager() override;

    const QList<SessionTab *> &sessions() const { return m_sessions; }
    const std::optional<QUuid> &activeSessionId() const { return m_activeSessionId; }
    // Persists after a change to another value.
    void setActiveSessionId(std::optional<QUuid> id);
    SessionTab *activeSession() const;
    SessionTab *tab(const QUuid &id) const;

    bool isSessionScreenVisible() const { return m_isSessionScreenVisible; }
    SavedConnectionsManager *savedConnections() const { return m_savedConnections; }
    bool restored() const { return m_restored; }

    // Makes the SSH session of each new tab; replaceable (tests pin host keys
    // in a folder of their own).
    std::function<SSHSession *()> makeSSHSession = [] { return new SSHSession; };

    // Adds a tab for the connection, makes it active and starts connecting it.
    SessionTab *open(const SSHConnectionInfo &info, const std::optional<SavedConnection> &savedConnection,
                     SSHSession::Mode mode = SSHSession::Mode::undecided());
    void close(const QUuid &id);
    void activate(const QUuid &id);
    // Resolves the tab's saved connection again, then connects a disconnected tab.
    void reconnect(const QUuid &id);
    // The window became active: probe connected tabs, reconnect the active one.
    void resumeSessions();
    void persist();
    void restoreSessions();
    void handleNotificationRoute(const AgentNotificationPayload &payload);

signals:
    void sessionsChanged();
    void activeSessionIdChanged();
    void sessionScreenVisibleChanged();

protected:
private:
    void observe(SessionTab *tab);
    void startConnect(SessionTab *tab, const SSHConnectionInfo &info);
    void startProbe(SessionTab *tab);
    void setSessionScreenVisible(bool visible);

    SavedConnectionsManager *m_savedConnections;
    std::shared_ptr<UserDefaults> m_defaults;
    QList<SessionTab *> m_sessions;
    std::optional<QUuid> m_activeSessionId;
    bool m_isSessionScreenVisible = true;
    bool m_restored = false;
};

} // namespace kestrow
