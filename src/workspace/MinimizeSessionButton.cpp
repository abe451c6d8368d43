#include "workspace/MinimizeSessionButton.h"

#include "platform/PaletteRule.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace kestrow::workspace {

namespace {

QIcon chevronDown(const QColor &ink)
{
    QIcon icon;
    for (const int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, side / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(side * 0.22, side * 0.36), QPointF(side * 0.5, side * 0.64),
                                 QPointF(side * 0.78, side * 0.36)});
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

MinimizeSessionButton::MinimizeSessionButton(QWidget *parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("session.minimize"));
    setProperty("symbol", QStringLiteral("chevron.down"));
    setToolTip(tr("Minimize"));
    setAccessibleName(tr("Minimize"));
    setAutoRaise(true);
    setFixedSize(28, 28);
    setFocusPolicy(Qt::TabFocus);
    drawChevron();
    connect(this, &QToolButton::clicked, this, [this] {
        if (QWidget *w = window())
            w->showMinimized();
    });
}

void MinimizeSessionButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        drawChevron();
}

void MinimizeSessionButton::drawChevron()
{
    setIcon(chevronDown(fadedInk(QPalette::ButtonText, 0.6)(palette())));
}

} // namespace kestrow::workspace
