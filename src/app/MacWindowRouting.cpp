#include "app/MacWindowRouting.h"

namespace kestrow::MacWindowRouting {

std::optional<QUuid> latestListWindow(const QList<Window> &windows)
{
    const Window *pick = nullptr;
    for (const Window &w : windows) {
        if (!w.isList)
            continue;
        if (!pick || w.lastKeyAt > pick->lastKeyAt)
            pick = &w;
    }
    if (!pick)
        return std::nullopt;
    return pick->id;
}

Target routeWindow(const QUuid &savedConnectionId, const QList<Window> &windows, bool allowListWindow)
{
    for (const Window &w : windows) {
        if (!w.isList && w.savedConnectionId && *w.savedConnectionId == savedConnectionId)
            return Target::existing(w.id);
    }
    if (allowListWindow) {
        if (auto id = latestListWindow(windows))
            return Target::listWindow(*id);
    }
    return Target::newWindow();
}

} // namespace kestrow::MacWindowRouting
