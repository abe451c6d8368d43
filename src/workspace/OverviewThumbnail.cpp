#include "workspace/OverviewThumbnail.h"

#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace kestrow::workspace {

namespace {

QColor rgbColour(RGB c)
{
    return QColor(c.r, c.g, c.b);
}

} // namespace

OverviewThumbnail::OverviewThumbnail(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OverviewThumbnail::setPicture(std::optional<WorkspacePicture> picture)
{
    m_picture = std::move(picture);
    update();
}

void OverviewThumbnail::draw(QPainter &p, QRectF target, const std::optional<WorkspacePicture> &picture)
{
    const QColor surface = surfaceColor(0).resolve();
    if (!picture) {
        p.fillRect(target, surface);
        return;
    }
    const QColor paletteColour = rgbColour(TerminalAppearance::shared().palette().background);
    const double w0 = target.width(), h0 = target.height();
    const double a = picture->aspect;
    double w = w0, h = h0;
    if (a > 0 && std::isfinite(a)) {
        if (h0 < w0 / a) {
            w = a * h0;
            h = h0;
        } else {
            w = w0;
            h = w0 / a;
        }
    }
    p.fillRect(target, paletteColour);
    p.fillRect(QRectF(target.topLeft(), QSizeF(w, h)), surface);
    for (const WorkspacePicture::Pane &pane : picture->panes) {
        const QRectF r(target.left() + pane.unitFrame.x() * w, target.top() + pane.unitFrame.y() * h,
                       pane.unitFrame.width() * w, pane.unitFrame.height() * h);
        if (r.width() <= 0 || r.height() <= 0)
            continue;
        p.save();
        QPainterPath clip;
        clip.addRoundedRect(r, 2, 2);
        p.setClipPath(clip, Qt::IntersectClip);
        p.fillRect(r, paletteColour);
        if (!pane.image.isNull()) {
            const QSizeF fitted = QSizeF(pane.image.size()).scaled(r.size(), Qt::KeepAspectRatio);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRectF(r.topLeft(), fitted), pane.image);
        }
        p.restore();
    }
}

void OverviewThumbnail::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    draw(p, QRectF(rect()), m_picture);
}

} // namespace kestrow::workspace
