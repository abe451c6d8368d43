#pragma once

#include "quorl/QuorlRecords.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kestrow {

// Where each pane of a tab goes in the pane area, from quorl's layout in
// character cells mapped proportionally onto the area's size in points (never
// through font metrics). Pure functions, so the geometry is tested apart from
// any widget.
struct PaneLayoutInput {
    std::optional<QuorlLayout> layout;  // the current tab's layout, when known
    QStringList paneIds;                // the tab's panes in quorl's order
    QStringList orderedPaneIds;         // the same panes in layout order
    std::optional<QString> focusedPaneId;
    bool zoomed = false;
    QSizeF size;                        // the pane area, in points
    qreal gap = 3;                      // inset of every pane rectangle on each side
    qreal pagerHeight = 34;
};

struct PaneCell {
    QString paneId;
    QRectF rect;
    bool visible = true;  // a hidden cell stays placed, at opacity 0, without input
    bool operator==(const PaneCell &) const = default;
};

struct PanePager {
    int count = 0;      // ordered panes
    int index = 0;      // the shown pane among them (0 when not found)
    QString shownPaneId;
    // Wrap around in both directions.
    QString previousPaneId() const;
    QString nextPaneId() const;
    QStringList orderedPaneIds;
    bool operator==(const PanePager &) const = default;
};

struct PaneAreaPlan {
    std::vector<PaneCell> cells;        // one per pane of `paneIds`, in that order
    std::optional<PanePager> pager;     // shown while zoomed over more than one ordered pane
};

// The pane's layout rectangle, inset by `gap`: scaled from the layout when the
// area is usable and the pane has a usable entry inside it, else one of equal
// rows. Hostile input (empty or negative areas, rectangles outside the area,
// numbers too large to scale) falls back to equal rows; the result is always
// finite with no negative size.
QRectF paneLayoutRect(const PaneLayoutInput &input, const QString &paneId);

// Every cell of the pane area, and the pager of single mode.
PaneAreaPlan planPaneArea(const PaneLayoutInput &input);

// The pane shown in single mode: the focused one, else the first in layout order.
std::optional<QString> singleModePaneId(const PaneLayoutInput &input);

} // namespace kestrow
