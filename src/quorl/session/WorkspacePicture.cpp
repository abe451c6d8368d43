#include "quorl/session/WorkspacePicture.h"

namespace kestrow {

QList<WorkspacePicture::Frame> WorkspacePicture::paneFrames(const QuorlLayout &layout, QSizeF size, double inset)
{
    const QuorlRect a = layout.area;
    if (a.width <= 0 || a.height <= 0)
        return {};
    auto shrink = [inset](QRectF r) { return r.adjusted(inset, inset, -inset, -inset); };
    if (layout.zoomed.value_or(false) && layout.focusedPaneId) {
        for (const QuorlLayoutPane &p : layout.panes)
            if (p.paneId == *layout.focusedPaneId)
                return {Frame{p.paneId, p.rect, shrink(QRectF(0, 0, size.width(), size.height()))}};
    }
    QList<Frame> out;
    const double w = size.width(), h = size.height();
    for (const QuorlLayoutPane &p : layout.panes) {
        const QuorlRect r = p.rect;
        const QRectF f(double(r.x - a.x) / double(a.width) * w, double(r.y - a.y) / double(a.height) * h,
                       double(r.width) / double(a.width) * w, double(r.height) / double(a.height) * h);
        out.append(Frame{p.paneId, r, shrink(f)});
    }
    return out;
}

} // namespace kestrow
