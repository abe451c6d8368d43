#pragma once

#include <QPoint>
#include <QRect>

class QScreen;

namespace kestrow {

// Makes the places and sizes that assistive technology reads over AT-SPI
// (a screen reader, a magnifier, a test driver clicking what it found) the
// screen's own pixels. Qt's bridge reports its device-independent pixels, so
// under a scale factor (QT_SCALE_FACTOR=2, or a desktop's 2× setting) every
// extent was half what is on screen and a click at a reported place hit the
// wrong control. The bridge's replies that carry a place or a size are
// answered here in screen pixels, and the places the reader asks about are
// turned into the window's own before the bridge looks them up; everything
// else goes to the bridge as it came.
class AccessibleScreenPixels {
public:
    // Wraps the bridge once it is up (now or when a reader turns it on).
    static void install();
    // Whether the bridge's replies go through here now.
    static bool inPlace();

    // A place or rectangle in the application's pixels as the screen counts
    // it, and back.
    static QPoint toScreenPixels(QPoint logical, const QScreen *screen);
    static QRect toScreenPixels(const QRect &logical, const QScreen *screen);
    static QPoint fromScreenPixels(QPoint device);
};

} // namespace kestrow
