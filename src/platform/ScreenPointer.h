#pragma once

#include <QByteArray>
#include <QPointF>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The system cursor as the X server draws it: premultiplied RGBA rows, no padding.
struct ScreenCursorRaster {
    int width = 0, height = 0;
    QPointF hotSpot;
    QByteArray premultiplied;
    uint64_t serial = 0; // changes whenever the server's cursor changes
    bool operator==(const ScreenCursorRaster &) const = default;
};

// One reading of the pointer: where it is (root coordinates) and its shape.
struct ScreenPointerSample {
    std::optional<QPointF> position;
    std::shared_ptr<const ScreenCursorRaster> raster;
};

// Samples the pointer while someone wants readings, on a thread of its own.
class ScreenPointerSampler {
public:
    virtual ~ScreenPointerSampler() = default;
    // Starts or stops sampling every `interval` seconds; `onSample` runs on the sampler's thread.
    virtual void setActive(bool active) = 0;
};

// XFixes: the cursor image and the pointer position in one request.
std::unique_ptr<ScreenPointerSampler> makeX11PointerSampler(double interval,
                                                            std::function<void(const ScreenPointerSample &)> onSample);

} // namespace kestrow
