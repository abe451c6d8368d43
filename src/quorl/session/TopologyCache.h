#pragma once

#include "quorl/QuorlRecords.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

namespace kestrow {

// What a session remembers of each workspace's tabs and each tab's panes,
// layout and focus, so that going back shows the last arrangement at once.
struct TopologyCache {
    struct Tab {
        QList<QuorlPane> panes;
        std::optional<QuorlLayout> layout;
        std::optional<QString> focusedPaneId;
        bool operator==(const Tab &) const = default;
    };
    struct Workspace {
        QList<QuorlTab> tabs;
        std::optional<QString> selectedTabId;
        QHash<QString, Tab> tabsById;
        bool operator==(const Workspace &) const = default;
    };

    QHash<QString, Workspace> workspaces;

    bool operator==(const TopologyCache &) const = default;

    std::optional<Tab> tab(const QString &workspaceId, const QString &tabId) const;
    void removeTab(const QString &workspaceId, const QString &tabId);
};

} // namespace kestrow
