#include "workspace/PaneLayout.h"

#include <algorithm>
#include <cmath>

namespace kestrow {

namespace {

// A rectangle shrunk by `gap` on every side; a side that would turn negative
// ends at zero so no widget ever gets a negative size.
QRectF inset(const QRectF &r, qreal gap)
{
    const qreal w = std::max<qreal>(0, r.width() - 2 * gap);
    const qreal h = std::max<qreal>(0, r.height() - 2 * gap);
    return QRectF(r.x() + gap, r.y() + gap, w, h);
}

bool finite(const QRectF &r)
{
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

// The entry's rectangle scaled into the size, or none when the area or the
// entry cannot be used. Arithmetic is in long double so that quorl's 64-bit
// integers can neither overflow nor divide by zero.
std::optional<QRectF> scaled(const QuorlLayout &layout, const QString &paneId, QSizeF size)
{
    using LD = long double;
    const QuorlRect &a = layout.area;
    if (a.width <= 0 || a.height <= 0)
        return std::nullopt;
    const auto entry = std::find_if(layout.panes.begin(), layout.panes.end(),
                                    [&](const QuorlLayoutPane &p) { return p.paneId == paneId; });
    if (entry == layout.panes.end())
        return std::nullopt;
    const QuorlRect &r = entry->rect;
    const LD ax = a.x, ay = a.y, aw = a.width, ah = a.height;
    const LD rx = r.x, ry = r.y, rw = r.width, rh = r.height;
    if (rw <= 0 || rh <= 0 || rx < ax || ry < ay || rx + rw > ax + aw || ry + rh > ay + ah)
        return std::nullopt;
    const QRectF out(double((rx - ax) / aw * LD(size.width())), double((ry - ay) / ah * LD(size.height())),
                     double(rw / aw * LD(size.width())), double(rh / ah * LD(size.height())));
    if (!finite(out))
        return std::nullopt;
    return out;
}

QSizeF usable(QSizeF size)
{
    const auto side = [](qreal v) { return std::isfinite(v) && v > 0 ? v : 0; };
    return QSizeF(side(size.width()), side(size.height()));
}

qreal usableGap(qreal gap)
{
    return std::isfinite(gap) && gap > 0 ? gap : 0;
}

} // namespace

QString PanePager::previousPaneId() const
{
    if (count <= 0 || orderedPaneIds.size() != count)
        return {};
    return orderedPaneIds.at((index + count - 1) % count);
}

QString PanePager::nextPaneId() const
{
    if (count <= 0 || orderedPaneIds.size() != count)
        return {};
    return orderedPaneIds.at((index + 1) % count);
}

QRectF paneLayoutRect(const PaneLayoutInput &input, const QString &paneId)
{
    const QSizeF size = usable(input.size);
    const qreal gap = usableGap(input.gap);
    if (input.layout) {
        if (const auto r = scaled(*input.layout, paneId, size))
            return inset(*r, gap);
    }
    const qsizetype n = std::max<qsizetype>(input.paneIds.size(), 1);
    const qsizetype i = std::max<qsizetype>(input.paneIds.indexOf(paneId), 0);
    const qreal h = size.height() / qreal(n);
    return inset(QRectF(0, qreal(i) * h, size.width(), h), gap);
}

std::optional<QString> singleModePaneId(const PaneLayoutInput &input)
{
    if (input.focusedPaneId)
        return input.focusedPaneId;
    if (!input.orderedPaneIds.isEmpty())
        return input.orderedPaneIds.first();
    return std::nullopt;
}

PaneAreaPlan planPaneArea(const PaneLayoutInput &input)
{
    PaneAreaPlan plan;
    const QSizeF size = usable(input.size);
    const qreal gap = usableGap(input.gap);
    const qreal pagerHeight = std::isfinite(input.pagerHeight) && input.pagerHeight > 0 ? input.pagerHeight : 0;
    const std::optional<QString> shown = input.zoomed ? singleModePaneId(input) : std::nullopt;
    if (input.zoomed && input.orderedPaneIds.size() > 1) {
        PanePager pager;
        pager.orderedPaneIds = input.orderedPaneIds;
        pager.count = int(input.orderedPaneIds.size());
        pager.index = shown ? std::max<int>(int(input.orderedPaneIds.indexOf(*shown)), 0) : 0;
        pager.shownPaneId = shown.value_or(QString());
        plan.pager = pager;
    }
    const qreal top = plan.pager ? pagerHeight + gap : 0;
    for (const QString &id : input.paneIds) {
        if (input.zoomed && shown && id == *shown) {
            const QRectF full(0, top, size.width(), std::max<qreal>(0, size.height() - top));
            plan.cells.push_back({id, inset(full, gap), true});
        } else {
            plan.cells.push_back({id, paneLayoutRect(input, id), !input.zoomed});
        }
    }
    return plan;
}

} // namespace kestrow
