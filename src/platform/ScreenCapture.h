#pragma once

#include "platform/ScreenDisplay.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kestrow {

// One captured picture, BGRA (B, G, R, X in memory) with `stride` bytes a
// row. The pixels stay valid as long as the picture is held.
struct ScreenPicture {
    int width = 0, height = 0, stride = 0;
    const uint8_t *pixels = nullptr;
    std::shared_ptr<void> owner;
};

enum class ScreenFrameStatus { complete, started, idle, blank, suspended };

struct ScreenFrame {
    ScreenFrameStatus status = ScreenFrameStatus::idle;
    std::shared_ptr<const ScreenPicture> picture; // complete and started only
};

struct ScreenCaptureStop {
    enum class Kind { failed, permissionDenied } kind = Kind::failed;
    int code = 0;
    bool operator==(const ScreenCaptureStop &) const = default;
};

// Runs a task on the owner's serial queue.
using ScreenPost = std::function<void(std::function<void()>)>;

// Captures one display; made anew for every capture run, started at most once.
class ScreenFrameSource {
public:
    virtual ~ScreenFrameSource() = default;
    // Frames and the one stop report are delivered through `post`.
    virtual void start(const ScreenDisplay &display, ScreenPixelSize size, bool showsCursor, ScreenPost post,
                       std::function<void(ScreenFrame)> onFrame, std::function<void(ScreenCaptureStop)> onStop) = 0;
    virtual void setShowsCursor(bool shows) = 0;
    // After it returns nothing more is delivered.
    virtual void stop() = 0;
};

// X11 capture: XShm images of the display's rectangle of the root window,
// taken only when XDamage reports a change (every tick without it), at most
// `fps` a second. The first picture has the status `started`.
std::unique_ptr<ScreenFrameSource> makeX11ScreenCapture(double fps = 60);

// Whether this session lets us read other clients' pixels: false on a
// Wayland session, where X11 only reaches XWayland's own windows.
bool x11ScreenRecordingAllowed();

} // namespace kestrow
