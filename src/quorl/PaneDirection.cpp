#include "quorl/PaneDirection.h"

#include <QStringList>
#include <tuple>

namespace kestrow::PaneDirections {

namespace {
constexpr PaneDirection kAll[] = {PaneDirection::left, PaneDirection::right, PaneDirection::up, PaneDirection::down};
bool horizontalCross(PaneDirection d) { return d == PaneDirection::up || d == PaneDirection::down; }
bool overlaps(qint64 aStart, qint64 aEnd, qint64 bStart, qint64 bEnd) { return aStart < bEnd && bStart < aEnd; }
} // namespace

QString rawText(PaneDirection d)
{
    switch (d) {
    case PaneDirection::left: return QStringLiteral("left");
    case PaneDirection::right: return QStringLiteral("right");
    case PaneDirection::up: return QStringLiteral("up");
    case PaneDirection::down: return QStringLiteral("down");
    }
    return {};
}

std::optional<PaneDirection> fromRaw(const QString &text)
{
    for (PaneDirection d : kAll)
        if (rawText(d) == text)
            return d;
    return std::nullopt;
}

std::optional<QString> neighbor(const QString &paneId, PaneDirection direction, const Rects &rects)
{
    const auto it = rects.constFind(paneId);
    if (it == rects.constEnd())
        return std::nullopt;
    const QuorlRect s = *it;
    const bool hCross = horizontalCross(direction);
    const qint64 centre2 = hCross ? 2 * s.x + s.width : 2 * s.y + s.height;
    const qint64 sStart = hCross ? s.x : s.y, sEnd = hCross ? s.x + s.width : s.y + s.height;

    std::optional<std::tuple<qint64, int, qint64, QString>> best; // gap, !covers, start, id
    for (auto r = rects.constBegin(); r != rects.constEnd(); ++r) {
        if (r.key() == paneId)
            continue;
        const QuorlRect o = r.value();
        qint64 gap = 0;
        switch (direction) {
        case PaneDirection::left: gap = s.x - (o.x + o.width); break;
        case PaneDirection::right: gap = o.x - (s.x + s.width); break;
        case PaneDirection::up: gap = s.y - (o.y + o.height); break;
        case PaneDirection::down: gap = o.y - (s.y + s.height); break;
        }
        if (gap < 0)
            continue;
        const qint64 start = hCross ? o.x : o.y, end = hCross ? o.x + o.width : o.y + o.height;
        if (start >= sEnd || sStart >= end)
            continue;
        const bool covers = 2 * start <= centre2 && centre2 < 2 * end;
        auto key = std::make_tuple(gap, covers ? 0 : 1, start, r.key());
        if (!best || key < *best)
            best = key;
    }
    if (!best)
        return std::nullopt;
    return std::get<3>(*best);
}

QList<std::pair<QString, PaneDirection>> edgeNeighbors(const QString &target, const Rects &rects)
{
    const auto it = rects.constFind(target);
    if (rects.isEmpty() || it == rects.constEnd())
        return {};
    const QuorlRect t = *it;
    QStringList others = rects.keys(); // QMap keys are in ascending order
    others.removeAll(target);
    QList<std::pair<QString, PaneDirection>> first, second;
    for (PaneDirection d : kAll) {
        for (const QString &id : others) {
            const QuorlRect o = rects.value(id);
            if (neighbor(id, d, rects) == target) {
                first.append({id, d});
                continue;
            }
            bool touches = false;
            switch (d) {
            case PaneDirection::left:
                touches = o.x == t.x + t.width && overlaps(o.y, o.y + o.height, t.y, t.y + t.height);
                break;
            case PaneDirection::right:
                touches = t.x == o.x + o.width && overlaps(o.y, o.y + o.height, t.y, t.y + t.height);
                break;
            case PaneDirection::up:
                touches = o.y == t.y + t.height && overlaps(o.x, o.x + o.width, t.x, t.x + t.width);
                break;
            case PaneDirection::down:
                touches = t.y == o.y + o.height && overlaps(o.x, o.x + o.width, t.x, t.x + t.width);
                break;
            }
            if (touches)
                second.append({id, d});
        }
    }
    return first + second;
}

} // namespace kestrow::PaneDirections
