#include "terminal/ComposerIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kestrow {

QIcon composerIcon(ComposerIcon kind, const QColor &color, int side)
{
    const qreal dpr = 2.0;
    QPixmap pixmap(QSize(side, side) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    const qreal w = std::max<qreal>(1.5, s / 10.0);
    QPen pen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case ComposerIcon::textBubble: {
        QRectF r(s * 0.1, s * 0.15, s * 0.8, s * 0.55);
        QPainterPath path;
        path.addRoundedRect(r, s * 0.15, s * 0.15);
        QPainterPath tail;
        tail.moveTo(s * 0.3, r.bottom() - w);
        tail.lineTo(s * 0.25, s * 0.88);
        tail.lineTo(s * 0.5, r.bottom() - w);
        p.drawPath(path.united(tail));
        for (int i = 0; i < 2; ++i) {
            const qreal y = r.top() + r.height() * (0.38 + 0.28 * i);
            p.drawLine(QPointF(s * 0.28, y), QPointF(s * (i ? 0.56 : 0.72), y));
        }
        break;
    }
    case ComposerIcon::xmark:
        p.drawLine(QPointF(s * 0.28, s * 0.28), QPointF(s * 0.72, s * 0.72));
        p.drawLine(QPointF(s * 0.72, s * 0.28), QPointF(s * 0.28, s * 0.72));
        break;
    case ComposerIcon::plus:
        p.drawLine(QPointF(s * 0.5, s * 0.2), QPointF(s * 0.5, s * 0.8));
        p.drawLine(QPointF(s * 0.2, s * 0.5), QPointF(s * 0.8, s * 0.5));
        break;
    case ComposerIcon::paste:
        p.drawRoundedRect(QRectF(s * 0.22, s * 0.18, s * 0.56, s * 0.68), s * 0.08, s * 0.08);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(s * 0.36, s * 0.1, s * 0.28, s * 0.14), s * 0.04, s * 0.04);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(s * 0.34, s * 0.46), QPointF(s * 0.66, s * 0.46));
        p.drawLine(QPointF(s * 0.34, s * 0.62), QPointF(s * 0.58, s * 0.62));
        break;
    case ComposerIcon::arrowUp:
        p.drawLine(QPointF(s * 0.5, s * 0.8), QPointF(s * 0.5, s * 0.2));
        p.drawLine(QPointF(s * 0.25, s * 0.45), QPointF(s * 0.5, s * 0.2));
        p.drawLine(QPointF(s * 0.75, s * 0.45), QPointF(s * 0.5, s * 0.2));
        break;
    case ComposerIcon::document: {
        QPainterPath path;
        path.moveTo(s * 0.22, s * 0.1);
        path.lineTo(s * 0.58, s * 0.1);
        path.lineTo(s * 0.78, s * 0.3);
        path.lineTo(s * 0.78, s * 0.9);
        path.lineTo(s * 0.22, s * 0.9);
        path.closeSubpath();
        p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case ComposerIcon::photo: {
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.2, s * 0.8, s * 0.6), s * 0.08, s * 0.08);
        QPainterPath hill;
        hill.moveTo(s * 0.16, s * 0.74);
        hill.lineTo(s * 0.42, s * 0.46);
        hill.lineTo(s * 0.6, s * 0.64);
        hill.lineTo(s * 0.7, s * 0.54);
        hill.lineTo(s * 0.84, s * 0.74);
        p.drawPath(hill);
        p.drawEllipse(QPointF(s * 0.68, s * 0.36), s * 0.06, s * 0.06);
        break;
    }
    case ComposerIcon::questionCircle: {
        p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
        QFont f;
        f.setPixelSize(int(s * 0.6));
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRectF(0, 0, s, s), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    }
    p.end();
    return QIcon(pixmap);
}

} // namespace kestrow
