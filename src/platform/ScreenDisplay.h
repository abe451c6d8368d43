#pragma once

#include <QRectF>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrow {

struct ScreenPixelSize {
    int width = 0, height = 0;
    bool operator==(const ScreenPixelSize &) const = default;
    QString text() const; // "1920×1080"
};

// One display a viewer can watch: on X11 a RandR output with its CRTC, in
// root-window pixels (scale 1).
struct ScreenDisplay {
    uint32_t id = 0;
    QRectF bounds;
    double scale = 1.0;
    QString name;
    bool operator==(const ScreenDisplay &) const = default;
    // The picture size for capture and encoder: the longer side at most
    // 2560, each side even.
    ScreenPixelSize encodingSize() const;
};

// Holds a display watch; stop() ends it (also on destruction).
class ScreenDisplayWatch {
public:
    virtual ~ScreenDisplayWatch() = default;
    virtual void stop() = 0;
};

// The displays of the X server named by $DISPLAY: active CRTCs in RandR
// order with the primary output first, then by x, y and id. Empty when the
// server cannot be reached.
std::vector<ScreenDisplay> x11Displays();

// Calls onChange on a thread of its own after RandR changes, once per burst
// within `coalescing` seconds. A server that cannot be reached gives a
// watch that never calls.
std::unique_ptr<ScreenDisplayWatch> watchX11Displays(std::function<void()> onChange, double coalescing = 0.25);

// Sorts displays: the primary first, then by x, y and id.
void sortDisplays(std::vector<ScreenDisplay> &displays, uint32_t primary);

} // namespace kestrow
