#include "app/AppNotifyWindows.h"

#include "app/MacWindowRegistry.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"

namespace kestrow {

NotifyTab notifyTabOf(const SessionTab &tab)
{
    NotifyTab t;
    t.id = tab.id();
    t.savedConnectionId = tab.savedConnectionId();
    t.quorl = tab.sshSession() ? tab.sshSession()->quorl() : nullptr;
    t.connected = tab.link() == SessionLinkState::connected();
    const SessionRecord::Mode mode = tab.mode();
    t.modeIsQuorl = mode.kind == SessionRecord::Mode::Kind::quorl;
    t.modeSessionName = mode.session;
    return t;
}

std::optional<AgentNotifyWindows::Front> AppNotifyWindows::keyWindow() const
{
    SessionManager *manager = m_registry.keyWindowManager();
    if (!manager)
        return std::nullopt;
    Front front;
    front.sessionScreenVisible = manager->isSessionScreenVisible();
    if (SessionTab *active = manager->activeSession())
        front.activeTab = notifyTabOf(*active);
    return front;
}

QList<NotifyTab> AppNotifyWindows::allTabs() const
{
    QList<NotifyTab> out;
    for (SessionManager *manager : m_registry.managers()) {
        for (SessionTab *tab : manager->sessions())
            out.append(notifyTabOf(*tab));
    }
    return out;
}

QList<NotifyTab> AppNotifyWindows::latestWindowTabs() const
{
    const QList<SessionManager *> managers = m_registry.managers();
    QList<NotifyTab> out;
    if (managers.isEmpty())
        return out;
    for (SessionTab *tab : managers.last()->sessions())
        out.append(notifyTabOf(*tab));
    return out;
}

void AppNotifyWindows::route(const AgentNotificationPayload &payload) { m_registry.route(payload); }

void connectAgentNotifyCoordinator()
{
    AgentNotifyCoordinator &coordinator = AgentNotifyCoordinator::shared();
    static AppNotifyWindows windows(MacWindowRegistry::shared());
    coordinator.setWindows(&windows);
    SessionManager::setNotifyCoordinator(&coordinator);
}

} // namespace kestrow
