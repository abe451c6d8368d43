#pragma once

#include "quorl/QuorlRecords.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>
#include <utility>

namespace kestrow {

// A focus move on quorl's pane rectangles (cells; x right, y down).
enum class PaneDirection { left, right, up, down };

namespace PaneDirections {
QString rawText(PaneDirection d);
std::optional<PaneDirection> fromRaw(const QString &text);

using Rects = QMap<QString, QuorlRect>;

// The pane next to `paneId` in a direction: nearest gap, then the one that
// covers the centre, then the smaller start, then the smaller id.
std::optional<QString> neighbor(const QString &paneId, PaneDirection direction, const Rects &rects);

// Moves (from pane, direction) that land, or may land, on `target`.
QList<std::pair<QString, PaneDirection>> edgeNeighbors(const QString &target, const Rects &rects);
} // namespace PaneDirections

} // namespace kestrow
