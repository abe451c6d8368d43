#include "app/SessionManager.h"

#include "app/SessionTab.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QTimer>

namespace kestrow {

SessionManager::SessionManager(SavedConnectionsManager *savedConnections, std::shared_ptr<UserDefaults> defaults,
                               QObject *parent)
    : QObject(parent)
    , m_savedConnections(savedConnections)
    , m_defaults(std::move(defaults))
{
    // Restore once, after the saved connections have loaded; a store that has
    // loaded already triggers on the next turn of the event loop.
    QPointer<SessionManager> self(this);
    auto trigger = [self] {
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->restoreSessions();
        });
    };
    if (m_savedConnections->isLoaded()) {
        trigger();
    } else {
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = connect(m_savedConnections, &SavedConnectionsManager::isLoadedChanged, this, [this, conn, trigger] {
            if (!m_savedConnections->isLoaded())
                return;
            disconnect(*conn);
            trigger();
        });
    }
}

SessionManager::~SessionManager()
{
    qDeleteAll(m_sessions);
}

void SessionManager::setActiveSessionId(std::optional<QUuid> id)
{
    if (id == m_activeSessionId)
        return;
    m_activeSessionId = id;
    emit activeSessionIdChanged();
    persist();
}

SessionTab *SessionManager::activeSession() const
{
    return m_activeSessionId ? tab(*m_activeSessionId) : nullptr;
}

SessionTab *SessionManager::tab(const QUuid &id) const
{
    for (SessionTab *t : m_sessions) {
        if (t->id() == id)
            return t;
    }
    return nullptr;
}

void SessionManager::setSessionScreenVisible(bool visible)
{
    if (visible == m_isSessionScreenVisible)
        return;
    m_isSessionScreenVisible = visible;
    emit sessionScreenVisibleChanged();
}

namespace {

// Disconnects a closed tab's session, then lets the tab go.
QCoro::Task<void> disconnectThenRelease(SessionTab *tab)
{
    co_await tab->sshSession()->disconnect();
    tab->deleteLater();
}

} // namespace

void SessionManager::startConnect(SessionTab *tab, const SSHConnectionInfo &info)
{
    // The session reports the outcome through its published state.
    (void)tab->sshSession()->connect(info);
}

void SessionManager::startProbe(SessionTab *)
{
    // The liveness probe comes with the SSH session's heartbeat.
}

void SessionManager::observe(SessionTab *tab)
{
    // Each change of a tab's record leads to a write of all records; with
    // persistence off there is nothing to write.
    connect(tab, &SessionTab::recordDidChange, this, &SessionManager::persist);
}

SessionTab *SessionManager::open(const SSHConnectionInfo &info, const std::optional<SavedConnection> &savedConnection,
                                 SSHSession::Mode mode)
{
    auto *tab = new SessionTab(info, savedConnection ? std::optional(savedConnection->id) : std::nullopt,
                               makeSSHSession());
    tab->sshSession()->setMode(mode);
    observe(tab);
    m_sessions.append(tab);
    emit sessionsChanged();
    setActiveSessionId(tab->id());
    persist();
    startConnect(tab, info);
    return tab;
}

void SessionManager::close(const QUuid &id)
{
    SessionTab *t = tab(id);
    if (!t)
        return;
    t->disconnect(this);
    m_sessions.removeOne(t);
    (void)disconnectThenRelease(t);
    emit sessionsChanged();
    if (m_activeSessionId == id)
        setActiveSessionId(m_sessions.isEmpty() ? std::nullopt : std::optional(m_sessions.last()->id()));
    persist();
}

void SessionManager::activate(const QUuid &id)
{
    if (!tab(id))
        return;
    setActiveSessionId(id);
    reconnect(id);
}

void SessionManager::reconnect(const QUuid &id)
{
    SessionTab *t = tab(id);
    if (!t || t->link().kind != SessionLinkState::Kind::Disconnected)
        return;
    if (const auto savedId = t->savedConnectionId()) {
        auto resolved = m_savedConnections->resolveById(*savedId);
        if (!resolved) {
            t->setResolveFailure(resolved.error().message());
            t->refreshLink();
            return;
        }
        t->setConnectionInfo(*resolved);
        t->setResolveFailure(std::nullopt);
        t->refreshLink();
    }
    if (!t->connectionInfo())
        return;
    startConnect(t, *t->connectionInfo());
}

void SessionManager::resumeSessions()
{
    for (SessionTab *t : m_sessions) {
        if (t->link().kind == SessionLinkState::Kind::Connected)
            startProbe(t);
    }
    if (SessionTab *active = activeSession(); active && active->link().kind == SessionLinkState::Kind::Disconnected)
        reconnect(active->id());
}

void SessionManager::persist()
{
    // Persistence is off: nothing is written.
}

void SessionManager::restoreSessions()
{
    if (m_restored)
        return;
    m_restored = true;
    // With persistence off, no tab survives a restart and stored records are dropped.
    m_defaults->remove(sessionRecordsKey);
    m_defaults->remove(lastActiveSessionIdKey);
}

void SessionManager::handleNotificationRoute(const AgentNotificationPayload &payload)
{
    using NotificationRouting::Route;
    QList<NotificationRouting::SavedInfo> saved;
    for (const SavedConnection &c : m_savedConnections->connections())
        saved.append({c.id, c.notifyHostId});
    QList<NotificationRouting::SessionInfo> infos;
    for (SessionTab *t : m_sessions)
        // A quorl session that is ready comes with the workspace session.
        infos.append({t->id(), t->savedConnectionId(), t->link().kind == SessionLinkState::Kind::Connected, false});
    const Route route = NotificationRouting::routeNotification(payload.hostId, saved, infos);
    switch (route.kind) {
    case Route::Kind::Focus:
        setActiveSessionId(route.id);
        setSessionScreenVisible(true);
        break;
    case Route::Kind::Reconnect:
        if (!tab(route.id))
            return;
        tab(route.id)->sshSession()->setMode(SSHSession::Mode::quorl());
        activate(route.id);
        setSessionScreenVisible(true);
        break;
    case Route::Kind::Create: {
        const auto connection = m_savedConnections->connection(route.id);
        auto resolved = m_savedConnections->resolveById(route.id);
        if (!connection || !resolved) {
            setActiveSessionId(std::nullopt);
            return;
        }
        open(*resolved, connection, SSHSession::Mode::quorl());
        setSessionScreenVisible(true);
        break;
    }
    case Route::Kind::None:
        setActiveSessionId(std::nullopt);
        break;
    }
}

} // namespace kestrow
