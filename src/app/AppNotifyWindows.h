#pragma once

#include "notify/AgentNotifyCoordinator.h"

namespace kestrow {

class MacWindowRegistry;
class SessionTab;

// A tab as the notification coordinator sees it.
NotifyTab notifyTabOf(const SessionTab &tab);

// The windows of a registry, for the notification coordinator: the key
// window's active tab, every tab, and a click's route to a window.
class AppNotifyWindows final : public AgentNotifyWindows {
public:
    explicit AppNotifyWindows(MacWindowRegistry &registry) : m_registry(registry) {}

    std::optional<Front> keyWindow() const override;
    QList<NotifyTab> allTabs() const override;
    QList<NotifyTab> latestWindowTabs() const override;
    void route(const AgentNotificationPayload &payload) override;

private:
    MacWindowRegistry &m_registry;
};

// Makes the shared coordinator reach the windows of the shared registry, and
// every session manager report to it.
void connectAgentNotifyCoordinator();

} // namespace kestrow
