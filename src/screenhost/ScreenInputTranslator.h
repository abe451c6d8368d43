#pragma once

#include "platform/ScreenInput.h"
#include "platform/ScreenKeyLayout.h"
#include "remotedesktop/Messages.h"

#include <QPointF>
#include <QRectF>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kestrow {

// Turns a viewer's RustDesk mouse and key events into input actions for this
// computer. Key codes are X11's (the Linux column of the key table): the host
// announces itself as Linux, so a viewer in map mode sends X11 codes.
class ScreenInputTranslator {
public:
    ScreenInputTranslator(double doubleClickInterval, QRectF display)
        : m_doubleClickInterval(doubleClickInterval), m_display(display)
    {
    }

    std::vector<ScreenInputAction> mouse(const RustDesk::MouseEvent &event, double now);
    std::vector<ScreenInputAction> key(const RustDesk::KeyEvent &event, const ScreenKeyLayout &layout);
    std::vector<ScreenInputAction> keyActions(uint16_t code, bool down, bool press, uint64_t flags);
    std::vector<ScreenInputAction> typeText(const QString &text, uint64_t flags);
    // A viewer point on this computer's screen, kept inside the display.
    QPointF place(int32_t x, int32_t y) const;
    // The X11 key code of a control key, none for keys without one.
    static std::optional<uint16_t> linuxKeyCode(RustDesk::ControlKey key);
    static uint64_t keyEventFlags(const std::vector<RustDesk::ControlKey> &modifiers);

    void setDisplay(QRectF display) { m_display = display; }
    QRectF display() const { return m_display; }
    const std::set<uint16_t> &keys() const { return m_keys; }
    const std::vector<uint16_t> &modifierKeys() const { return m_modifierKeys; }

    static constexpr double kDoubleClickDistance = 5.0;

private:
    struct Press {
        ScreenMouseButton button;
        double time;
        QPointF point;
        int64_t clicks;
    };
    double m_doubleClickInterval;
    QRectF m_display;
    std::map<ScreenMouseButton, int64_t> m_buttons;
    std::optional<Press> m_lastPress;
    std::set<uint16_t> m_keys;
    std::vector<uint16_t> m_modifierKeys;
};

} // namespace kestrow
