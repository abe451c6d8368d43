#include "settings/AppIcon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace kestrow {

QIcon appIcon()
{
    static const QIcon icon = [] {
        QIcon made;
        QSvgRenderer renderer(QStringLiteral(":/icons/kestrow.svg"));
        if (!renderer.isValid())
            return made;
        // Drawn at each common size rather than scaled from one picture, so
        // small ones keep sharp edges.
        for (int side : {16, 22, 24, 32, 48, 64, 96, 128, 256, 512}) {
            QPixmap pixmap(side, side);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
            painter.end();
            made.addPixmap(pixmap);
        }
        return made;
    }();
    return icon;
}

} // namespace kestrow
