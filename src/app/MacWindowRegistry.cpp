#include "app/MacWindowRegistry.h"

#include <QApplication>
#include <QTimer>

#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QWidget>

namespace kestrow {

MacWindowRegistry &MacWindowRegistry::shared()
{
    static MacWindowRegistry *instance = new MacWindowRegistry(UserDefaults::standard());
    return *instance;
}

MacWindowRegistry::MacWindowRegistry(std::shared_ptr<UserDefaults> defaults, QObject *parent)
    : QObject(parent)
    , m_savedConnections(std::make_unique<SavedConnectionsManager>(std::move(defaults)))
{
}

MacWindowRegistry::~MacWindowRegistry()
{
    for (const auto &e : m_entries)
        disconnect(e->sessionsWatch);
}

MacWindowRegistry::Entry *MacWindowRegistry::entry(const QUuid &id)
{
    for (const auto &e : m_entries) {
        if (e->id == id)
            return e.get();
    }
    return nullptr;
}

const MacWindowRegistry::Entry *MacWindowRegistry::entry(const QUuid &id) const
{
    return const_cast<MacWindowRegistry *>(this)->entry(id);
}

void MacWindowRegistry::registerWindow(const QUuid &id, SessionManager *manager)
{
    if (entry(id))
        return;
    auto e = std::make_shared<Entry>();
    e->id = id;
    e->manager = manager;
    e->lastKeyAt = now();
    e->sessionsWatch = connect(manager, &SessionManager::sessionsChanged, this, &MacWindowRegistry::willChange,
                               Qt::QueuedConnection);
    m_entries.append(e);
    emit willChange();
    deliverPending();
}

void MacWindowRegistry::unregisterWindow(const QUuid &id)
{
    for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
        if (m_entries[i]->id == id) {
            disconnect(m_entries[i]->sessionsWatch);
            m_entries.removeAt(i);
        }
    }
    emit willChange();
}

void MacWindowRegistry::configureWindow(QWidget *window, const QUuid &id)
{
    // Linux window managers offer no automatic window tabbing to turn off.
    if (Entry *e = entry(id))
        e->window = window;
}

void MacWindowRegistry::noteKey(const QUuid &id)
{
    if (Entry *e = entry(id))
        e->lastKeyAt = now();
}

void MacWindowRegistry::focus(const QUuid &id)
{
    Entry *e = entry(id);
    if (!e || !e->window)
        return;
    QWidget *w = e->window;
    if (w->isMinimized())
        w->setWindowState((w->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    w->show();
    w->raise();
    w->activateWindow();
    // A window manager that refuses to hand over the focus still lets the
    // window ask for attention.
    QTimer::singleShot(250, w, [w] {
        if (!w->isActiveWindow())
            QApplication::alert(w);
    });
}

QWidget *MacWindowRegistry::window(const QUuid &id) const
{
    const Entry *e = entry(id);
    return e ? e->window.data() : nullptr;
}

SessionManager *MacWindowRegistry::keyWindowManager() const
{
    for (const auto &e : m_entries) {
        if (e->window && e->window->isActiveWindow())
            return e->manager;
    }
    return nullptr;
}

QList<SessionManager *> MacWindowRegistry::managers() const
{
    QList<SessionManager *> out;
    for (const auto &e : m_entries) {
        if (e->manager)
            out.append(e->manager);
    }
    return out;
}

QList<MacWindowRouting::Window> MacWindowRegistry::windowSnapshots() const
{
    QList<MacWindowRouting::Window> out;
    for (const auto &e : m_entries) {
        if (!e->manager)
            continue;
        const auto &sessions = e->manager->sessions();
        MacWindowRouting::Window w;
        w.id = e->id;
        w.savedConnectionId = sessions.isEmpty() ? std::nullopt : sessions.first()->savedConnectionId();
        w.isList = sessions.isEmpty();
        w.lastKeyAt = e->lastKeyAt;
        out.append(w);
    }
    return out;
}

SessionTab *MacWindowRegistry::sessionShowing(const QUuid &savedConnectionId) const
{
    const auto target = MacWindowRouting::routeWindow(savedConnectionId, windowSnapshots(), false);
    if (target.kind != MacWindowRouting::Target::Kind::Existing)
        return nullptr;
    const Entry *e = entry(target.windowId);
    if (!e || !e->manager || e->manager->sessions().isEmpty())
        return nullptr;
    return e->manager->sessions().first();
}

void MacWindowRegistry::hand(const QUuid &windowId, const AgentNotificationPayload &payload)
{
    focus(windowId);
    if (Entry *e = entry(windowId); e && e->manager)
        e->manager->handleNotificationRoute(payload);
}

void MacWindowRegistry::route(const AgentNotificationPayload &payload)
{
    if (!m_savedConnections->isLoaded() || m_entries.isEmpty()) {
        m_pendingPayload = payload;
        return;
    }
    QList<NotificationRouting::SavedInfo> saved;
    for (const SavedConnection &c : m_savedConnections->connections())
        saved.append({c.id, c.notifyHostId});
    const auto savedId = NotificationRouting::savedConnectionIdForHost(payload.hostId, saved);
    if (!savedId)
        return;
    const auto target = MacWindowRouting::routeWindow(*savedId, windowSnapshots(), true);
    if (target.kind == MacWindowRouting::Target::Kind::NewWindow) {
        m_pendingPayload = payload;
        if (openWindow)
            openWindow(QStringLiteral("main"));
        return;
    }
    hand(target.windowId, payload);
}

void MacWindowRegistry::deliverPending()
{
    if (!m_pendingPayload || !m_savedConnections->isLoaded())
        return;
    const auto pick = MacWindowRouting::latestListWindow(windowSnapshots());
    if (!pick)
        return;
    const AgentNotificationPayload payload = *m_pendingPayload;
    m_pendingPayload.reset();
    hand(*pick, payload);
}

} // namespace kestrow
