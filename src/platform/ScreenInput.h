#pragma once

#include "platform/ScreenKeyLayout.h"

#include <QPointF>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrow {

enum class ScreenMouseButton { left = 0, right, middle, back, forward };
enum class ScreenScrollUnit { line, pixel };

// Modifier bits of an input action, in the X11 core modifier layout.
namespace ScreenInputFlags {
inline constexpr uint64_t shift = 0x1, lock = 0x2, control = 0x4, alt = 0x8, numLock = 0x10, super = 0x40;
// The flags a held modifier key (X11 key code) contributes, 0 for other keys.
uint64_t ofModifierKey(uint16_t code);
inline bool isModifierKey(uint16_t code) { return ofModifierKey(code) != 0; }
// Held-modifier flags of a list of key codes.
uint64_t ofKeys(const std::vector<uint16_t> &codes);
} // namespace ScreenInputFlags

// One thing to do to this computer's input, as the translator decides it.
struct ScreenInputAction {
    enum class Kind { move, drag, button, scroll, key, text, lockScreen };
    Kind kind = Kind::move;
    QPointF point;                                   // move, drag, button
    ScreenMouseButton button = ScreenMouseButton::left; // drag, button
    int64_t clicks = 0;                              // drag, button
    bool down = false;                               // button, key
    int32_t dx = 0, dy = 0;                          // scroll
    ScreenScrollUnit unit = ScreenScrollUnit::line;  // scroll
    uint16_t code = 0;                               // key (X11 key code)
    bool repeat = false;                             // key
    QString text;                                    // text
    uint64_t flags = 0;
    bool operator==(const ScreenInputAction &) const = default;

    static ScreenInputAction move(QPointF p, uint64_t f) { ScreenInputAction a; a.kind = Kind::move; a.point = p; a.flags = f; return a; }
    static ScreenInputAction drag(ScreenMouseButton b, QPointF p, int64_t n, uint64_t f) { ScreenInputAction a; a.kind = Kind::drag; a.button = b; a.point = p; a.clicks = n; a.flags = f; return a; }
    static ScreenInputAction buttonOf(ScreenMouseButton b, bool down, QPointF p, int64_t n, uint64_t f) { ScreenInputAction a; a.kind = Kind::button; a.button = b; a.down = down; a.point = p; a.clicks = n; a.flags = f; return a; }
    static ScreenInputAction scroll(int32_t dx, int32_t dy, ScreenScrollUnit u, uint64_t f) { ScreenInputAction a; a.kind = Kind::scroll; a.dx = dx; a.dy = dy; a.unit = u; a.flags = f; return a; }
    static ScreenInputAction key(uint16_t code, bool down, bool repeat, uint64_t f) { ScreenInputAction a; a.kind = Kind::key; a.code = code; a.down = down; a.repeat = repeat; a.flags = f; return a; }
    static ScreenInputAction textOf(QString t) { ScreenInputAction a; a.kind = Kind::text; a.text = std::move(t); return a; }
    static ScreenInputAction lock() { ScreenInputAction a; a.kind = Kind::lockScreen; return a; }
};

// One viewer's share of the input queue: counts what waits, pauses reading
// from a viewer that floods, and is cancelled when the viewer goes.
class ScreenInputTicket {
public:
    static constexpr int kPauseAbove = 1000, kResumeAt = 250;
    // False (nothing admitted) once cancelled.
    bool admit(int count);
    // True when reading must pause; `resume` then runs once the backlog drains.
    bool pauseIfBacklogged(std::function<void()> resume);
    // Called by the sink after each posted action.
    void finished(int count);
    // Final; runs a waiting resume callback.
    void cancel();
    bool cancelled() const;
    int queued() const;

private:
    mutable std::mutex m_lock;
    bool m_cancelled = false;
    int m_queued = 0;
    std::function<void()> m_onDrained;
};

// Posts input for every viewer of a host, in one order, on a queue of its own.
class ScreenInputSink {
public:
    virtual ~ScreenInputSink() = default;
    // Posts the admitted actions in order; stops early if the ticket is cancelled.
    virtual void deliver(std::vector<ScreenInputAction> actions, std::shared_ptr<ScreenInputTicket> ticket) = 0;
    // Releases every key and button the viewers hold down, waiting at most `limit` seconds.
    virtual bool releaseHeld(std::shared_ptr<ScreenInputTicket> ticket, double limit) = 0;
};

// What the sink has put down and must lift again.
struct ScreenHeldInput {
    std::set<uint16_t> keys;
    std::vector<uint16_t> modifiers; // newest last
    std::map<ScreenMouseButton, int64_t> buttons;
    std::optional<QPointF> point;
    void record(const ScreenInputAction &a);
    std::vector<ScreenInputAction> releaseAll();
};

// XTest on the X server of $DISPLAY. Text with no key in the layout is typed
// through spare key codes mapped for the moment and restored once input goes
// quiet. Locking the screen asks the session's screen saver, never injects keys.
std::shared_ptr<ScreenInputSink> makeXTestInputSink(std::shared_ptr<ScreenKeyLayoutSource> layouts,
                                                    std::function<void()> lockScreen);

// Asks the desktop to lock: org.freedesktop.ScreenSaver.Lock on the session bus,
// else `loginctl lock-session`.
void lockDesktopSession();

} // namespace kestrow
