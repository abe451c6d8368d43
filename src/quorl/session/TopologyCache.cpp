#include "quorl/session/TopologyCache.h"

namespace kestrow {

std::optional<TopologyCache::Tab> TopologyCache::tab(const QString &workspaceId, const QString &tabId) const
{
    const auto ws = workspaces.constFind(workspaceId);
    if (ws == workspaces.constEnd())
        return std::nullopt;
    const auto t = ws->tabsById.constFind(tabId);
    if (t == ws->tabsById.constEnd())
        return std::nullopt;
    return *t;
}

void TopologyCache::removeTab(const QString &workspaceId, const QString &tabId)
{
    const auto ws = workspaces.find(workspaceId);
    if (ws == workspaces.end())
        return;
    ws->tabs.removeIf([&](const QuorlTab &t) { return t.tabId == tabId; });
    ws->tabsById.remove(tabId);
    if (ws->selectedTabId == tabId)
        ws->selectedTabId.reset();
}

} // namespace kestrow
