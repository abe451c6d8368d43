#pragma once

#include "remotedesktop/Messages.h"
#include "remotedesktop/PeerPlatform.h"

#include <QString>
#include <QStringList>
#include <Qt>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace kestrow {

// The key table: one row per physical key with its code on each platform
// (-1: none). `hid` is the USB usage ID and names the key in map mode; `mac`
// is the macOS virtual key code, `win` the set-1 scan code (E0nn when
// extended), `linux` the X11 key code (what Qt reports as the native scan
// code on X11 and under XWayland).
namespace RemoteKeyCodes {
struct Key {
    int hid, mac, win, linux_;
    bool operator==(const Key &) const = default;
};
const std::vector<Key> &table();
const Key *byHID(int usage);
const Key *byMac(int keyCode);
const Key *byLinux(int x11KeyCode);
} // namespace RemoteKeyCodes

// Modifiers held, as a bit set: shift 1, control 2, option 4, command 8.
struct RemoteModifiers {
    uint8_t rawValue = 0;
    static constexpr uint8_t shift = 1, control = 2, option = 4, command = 8;
    bool has(uint8_t bit) const { return rawValue & bit; }
    bool operator==(const RemoteModifiers &) const = default;
    // Shift, Control, Alt and Meta (the Super/Windows key on X11) of a Qt event.
    static RemoteModifiers fromQt(Qt::KeyboardModifiers m);
    // The members as control keys, always in the order alt, shift, control, meta.
    std::vector<RustDesk::ControlKey> controlKeys() const;
};

// Map mode: every physical key travels as the peer's code for the same key.
class RemoteMapKeyboard {
public:
    explicit RemoteMapKeyboard(RemotePeerPlatform peer) : m_peer(peer) {}
    RemotePeerPlatform peer() const { return m_peer; }

    std::vector<RustDesk::KeyEvent> keyDown(const RemoteKeyCodes::Key &row, RemoteModifiers modifiers, bool capsLock,
                                            bool isRepeat);
    std::vector<RustDesk::KeyEvent> keyUp(const RemoteKeyCodes::Key &row, bool capsLock);
    std::vector<RustDesk::KeyEvent> releaseAll();

    static std::vector<RustDesk::ControlKey> lockModifiers(int usage, bool capsLock);
    static RemoteModifiers modifiersDown(const std::map<int, int> &down);

private:
    int codeOf(const RemoteKeyCodes::Key &row) const;
    std::vector<RustDesk::KeyEvent> release(int usage, bool capsLock);

    RemotePeerPlatform m_peer;
    std::map<int, int> m_down;                  // usage -> code sent
    std::map<int, std::vector<int>> m_phantoms; // usage -> modifier codes pressed for it
};

// Legacy mode: control keys, characters and texts, with the held modifiers
// in each event. Keys are named by their native (X11) key code; the tables
// are those of the macOS codes of the same physical keys.
std::optional<RustDesk::ControlKey> legacyControlKey(int macKeyCode);
std::optional<RustDesk::ControlKey> legacyModifierControlKey(int macKeyCode);
// A character code, a text, or nothing.
using LegacyCharacter = std::variant<std::monostate, uint32_t, QString>;
LegacyCharacter legacyKeyCharacter(const QString &typed, const QString &ignoringModifiers, RemoteModifiers m,
                                   RemotePeerPlatform peer);

class RemoteKeyboardState {
public:
    std::optional<RustDesk::KeyEvent> keyDown(int nativeKeyCode, RemoteModifiers e, const QString &typed,
                                              const QString &ignoringModifiers, RemotePeerPlatform peer);
    std::optional<RustDesk::KeyEvent> keyUp(int nativeKeyCode, RemoteModifiers e);
    std::optional<RustDesk::KeyEvent> modifierDown(RustDesk::ControlKey key);
    std::optional<RustDesk::KeyEvent> modifierUp(RustDesk::ControlKey key);
    std::vector<RustDesk::KeyEvent> releaseAll();

    RemoteModifiers held() const { return m_held; }

private:
    RemoteModifiers m_held;
    std::vector<RustDesk::ControlKey> m_heldModifierKeys;
    std::map<int, RustDesk::Key> m_pressed;
};

// Text typed into the peer as a run of `seq` key events: pieces of at most
// 512 user-perceived characters and at most 4,096 UTF-16 units, cut only
// between characters (a single character longer than the unit limit is cut
// between code points).
QStringList typedTextPieces(const QString &text);
std::vector<RustDesk::KeyEvent> typedTextEvents(const QString &text);

} // namespace kestrow
