#include "platform/IconPicture.h"

#include <QWidget>

#include <cmath>

namespace kestrow {

QPixmap iconPicture(const QIcon &icon, int side, const QWidget *shownIn)
{
    const qreal dpr = shownIn ? shownIn->devicePixelRatioF() : 1.0;
    const int wanted = int(std::ceil(side * dpr));
    QSize source(wanted, wanted);
    QSize largest;
    bool covered = false;
    for (const QSize &size : icon.availableSizes()) {
        if (size.width() >= wanted && (!covered || size.width() < source.width())) {
            source = size;
            covered = true;
        }
        if (size.width() > largest.width())
            largest = size;
    }
    if (!covered && largest.isValid())
        source = largest;
    QPixmap picture = icon.pixmap(source, 1.0);
    if (picture.isNull())
        return picture;
    if (picture.width() != wanted)
        picture = picture.scaled(wanted, wanted, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    picture.setDevicePixelRatio(dpr);
    return picture;
}

} // namespace kestrow
