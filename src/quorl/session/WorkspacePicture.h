#pragma once

#include "quorl/QuorlRecords.h"

#include <QImage>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

namespace kestrow {

// A workspace's thumbnail for the overview: one rendered image per pane,
// placed by its frame as a fraction of the picture.
struct WorkspacePicture {
    struct Pane {
        QRectF unitFrame;
        QImage image;
        bool operator==(const Pane &o) const { return unitFrame == o.unitFrame && image == o.image; }
    };

    double aspect = 1;
    QList<Pane> panes;
    bool operator==(const WorkspacePicture &) const = default;

    struct Frame {
        QString paneId;
        QuorlRect rect;
        QRectF frame;
        bool operator==(const Frame &) const = default;
    };
    // The panes of a layout placed into a picture of `size` points, each
    // shrunk by `inset`; a zoomed layout shows its focused pane alone.
    static QList<Frame> paneFrames(const QuorlLayout &layout, QSizeF size, double inset);
};

} // namespace kestrow
