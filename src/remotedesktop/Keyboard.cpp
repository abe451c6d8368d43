#include "remotedesktop/Keyboard.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <unordered_map>

namespace kestrow {

using RustDesk::ControlKey;
using RustDesk::KeyEvent;

namespace RemoteKeyCodes {

const std::vector<Key> &table()
{
    static const std::vector<Key> rows = {
        {0x04, 0, 0x1E, 38}, // A
        {0x05, 11, 0x30, 56}, // B
        {0x06, 8, 0x2E, 54}, // C
        {0x07, 2, 0x20, 40}, // D
        {0x08, 14, 0x12, 26}, // E
        {0x09, 3, 0x21, 41}, // F
        {0x0A, 5, 0x22, 42}, // G
        {0x0B, 4, 0x23, 43}, // H
        {0x0C, 34, 0x17, 31}, // I
        {0x0D, 38, 0x24, 44}, // J
        {0x0E, 40, 0x25, 45}, // K
        {0x0F, 37, 0x26, 46}, // L
        {0x10, 46, 0x32, 58}, // M
        {0x11, 45, 0x31, 57}, // N
        {0x12, 31, 0x18, 32}, // O
        {0x13, 35, 0x19, 33}, // P
        {0x14, 12, 0x10, 24}, // Q
        {0x15, 15, 0x13, 27}, // R
        {0x16, 1, 0x1F, 39}, // S
        {0x17, 17, 0x14, 28}, // T
        {0x18, 32, 0x16, 30}, // U
        {0x19, 9, 0x2F, 55}, // V
        {0x1A, 13, 0x11, 25}, // W
        {0x1B, 7, 0x2D, 53}, // X
        {0x1C, 16, 0x15, 29}, // Y
        {0x1D, 6, 0x2C, 52}, // Z
        {0x1E, 18, 0x02, 10}, // 1
        {0x1F, 19, 0x03, 11}, // 2
        {0x20, 20, 0x04, 12}, // 3
        {0x21, 21, 0x05, 13}, // 4
        {0x22, 23, 0x06, 14}, // 5
        {0x23, 22, 0x07, 15}, // 6
        {0x24, 26, 0x08, 16}, // 7
        {0x25, 28, 0x09, 17}, // 8
        {0x26, 25, 0x0A, 18}, // 9
        {0x27, 29, 0x0B, 19}, // 0
        {0x28, 36, 0x1C, 36}, // Return
        {0x29, 53, 0x01, 9}, // Escape
        {0x2A, 51, 0x0E, 22}, // Backspace
        {0x2B, 48, 0x0F, 23}, // Tab
        {0x2C, 49, 0x39, 65}, // Space
        {0x2D, 27, 0x0C, 20}, // - (minus)
        {0x2E, 24, 0x0D, 21}, // = (equals)
        {0x2F, 33, 0x1A, 34}, // [
        {0x30, 30, 0x1B, 35}, // ]
        {0x31, 42, 0x2B, 51}, // \ (backslash)
        {0x33, 41, 0x27, 47}, // ; (semicolon)
        {0x34, 39, 0x28, 48}, // ' (quote)
        {0x35, 50, 0x29, 49}, // Grave accent
        {0x36, 43, 0x33, 59}, // , (comma)
        {0x37, 47, 0x34, 60}, // . (period)
        {0x38, 44, 0x35, 61}, // / (slash)
        {0x64, 10, 0x56, 94}, // non-US backslash
        {0x3A, 122, 0x3B, 67}, // F1
        {0x3B, 120, 0x3C, 68}, // F2
        {0x3C, 99, 0x3D, 69}, // F3
        {0x3D, 118, 0x3E, 70}, // F4
        {0x3E, 96, 0x3F, 71}, // F5
        {0x3F, 97, 0x40, 72}, // F6
        {0x40, 98, 0x41, 73}, // F7
        {0x41, 100, 0x42, 74}, // F8
        {0x42, 101, 0x43, 75}, // F9
        {0x43, 109, 0x44, 76}, // F10
        {0x44, 103, 0x57, 95}, // F11
        {0x45, 111, 0x58, 96}, // F12
        {0x46, 105, 0xE037, 107}, // Print Screen
        {0x47, 107, 0x46, 78}, // Scroll Lock
        {0x49, 114, 0xE052, 118}, // Insert
        {0x4A, 115, 0xE047, 110}, // Home
        {0x4B, 116, 0xE049, 112}, // Page Up
        {0x4C, 117, 0xE053, 119}, // Delete (forward)
        {0x4D, 119, 0xE04F, 115}, // End
        {0x4E, 121, 0xE051, 117}, // Page Down
        {0x4F, 124, 0xE04D, 114}, // Right Arrow
        {0x50, 123, 0xE04B, 113}, // Left Arrow
        {0x51, 125, 0xE050, 116}, // Down Arrow
        {0x52, 126, 0xE048, 111}, // Up Arrow
        {0x53, 71, 0x45, 77}, // Num Lock / Clear
        {0x54, 75, 0xE035, 106}, // Keypad /
        {0x55, 67, 0x37, 63}, // Keypad *
        {0x56, 78, 0x4A, 82}, // Keypad -
        {0x57, 69, 0x4E, 86}, // Keypad +
        {0x58, 76, 0xE01C, 104}, // Keypad Enter
        {0x59, 83, 0x4F, 87}, // Keypad 1
        {0x5A, 84, 0x50, 88}, // Keypad 2
        {0x5B, 85, 0x51, 89}, // Keypad 3
        {0x5C, 86, 0x4B, 83}, // Keypad 4
        {0x5D, 87, 0x4C, 84}, // Keypad 5
        {0x5E, 88, 0x4D, 85}, // Keypad 6
        {0x5F, 89, 0x47, 79}, // Keypad 7
        {0x60, 91, 0x48, 80}, // Keypad 8
        {0x61, 92, 0x49, 81}, // Keypad 9
        {0x62, 82, 0x52, 90}, // Keypad 0
        {0x63, 65, 0x53, 91}, // Keypad .
        {0x67, 81, 0x59, 125}, // Keypad =
        {0x65, 110, 0xE05D, 135}, // Application (menu)
        {0x90, 104, -1, 130}, // Lang 1 (Hangul)
        {0x91, 102, -1, 131}, // Lang 2 (Hanja)
        {0xE0, 59, 0x1D, 37}, // Left Control
        {0xE1, 56, 0x2A, 50}, // Left Shift
        {0xE2, 58, 0x38, 64}, // Left Alt (Option)
        {0xE3, 55, 0xE05B, 133}, // Left GUI (Command)
        {0xE4, 62, 0xE01D, 105}, // Right Control
        {0xE5, 60, 0x36, 62}, // Right Shift
        {0xE6, 61, 0xE038, 108}, // Right Alt (Option)
        {0xE7, 54, 0xE05C, 134}, // Right GUI (Command)
    };
    return rows;
}

namespace {
struct Lookups {
    std::unordered_map<int, const Key *> hid, mac, linux_;
    Lookups()
    {
        for (const Key &k : table()) {
            hid.emplace(k.hid, &k);
            if (k.mac >= 0)
                mac.emplace(k.mac, &k);
            if (k.linux_ >= 0)
                linux_.emplace(k.linux_, &k);
        }
    }
};
const Lookups &lookups()
{
    static const Lookups l; // built once, safely against concurrent first use
    return l;
}
const Key *find(const std::unordered_map<int, const Key *> &m, int code)
{
    auto it = m.find(code);
    return it == m.end() ? nullptr : it->second;
}
} // namespace

const Key *byHID(int usage) { return find(lookups().hid, usage); }
const Key *byMac(int keyCode) { return find(lookups().mac, keyCode); }
const Key *byLinux(int x11KeyCode) { return find(lookups().linux_, x11KeyCode); }

} // namespace RemoteKeyCodes

// ------------------------------------------------------------ modifiers

RemoteModifiers RemoteModifiers::fromQt(Qt::KeyboardModifiers m)
{
    RemoteModifiers r;
    if (m & Qt::ShiftModifier)
        r.rawValue |= shift;
    if (m & Qt::ControlModifier)
        r.rawValue |= control;
    if (m & Qt::AltModifier)
        r.rawValue |= option;
    if (m & Qt::MetaModifier)
        r.rawValue |= command;
    return r;
}

std::vector<ControlKey> RemoteModifiers::controlKeys() const
{
    std::vector<ControlKey> keys;
    if (has(option))
        keys.push_back(ControlKey::alt);
    if (has(shift))
        keys.push_back(ControlKey::shift);
    if (has(control))
        keys.push_back(ControlKey::control);
    if (has(command))
        keys.push_back(ControlKey::meta);
    return keys;
}

namespace {

// The modifier group of a map-mode usage (E0-E7), or 0.
uint8_t usageGroup(int usage)
{
    switch (usage) {
    case 0xE0: case 0xE4: return RemoteModifiers::control;
    case 0xE1: case 0xE5: return RemoteModifiers::shift;
    case 0xE2: case 0xE6: return RemoteModifiers::option;
    case 0xE3: case 0xE7: return RemoteModifiers::command;
    }
    return 0;
}
bool isModifierUsage(int usage) { return usage >= 0xE0 && usage <= 0xE7; }

KeyEvent event(bool down, RustDesk::Key key, std::vector<ControlKey> modifiers, int32_t mode)
{
    return KeyEvent{down, false, std::move(key), std::move(modifiers), mode};
}

// The modifier group of a legacy control key, or 0.
uint8_t keyGroup(ControlKey k)
{
    switch (k) {
    case ControlKey::alt: case ControlKey::option: case ControlKey::rAlt: return RemoteModifiers::option;
    case ControlKey::control: case ControlKey::rControl: return RemoteModifiers::control;
    case ControlKey::meta: case ControlKey::rWin: return RemoteModifiers::command;
    case ControlKey::shift: case ControlKey::rShift: return RemoteModifiers::shift;
    default: return 0;
    }
}

int macCodeOf(int nativeKeyCode)
{
    const auto *row = RemoteKeyCodes::byLinux(nativeKeyCode);
    return row ? row->mac : -1;
}

} // namespace

// ------------------------------------------------------------ map mode

std::vector<ControlKey> RemoteMapKeyboard::lockModifiers(int u, bool capsLock)
{
    if (u >= 0x04 && u <= 0x1D && capsLock)
        return {ControlKey::capsLock};
    if ((u >= 0x54 && u <= 0x63) || u == 0x67)
        return {ControlKey::numLock};
    return {};
}

RemoteModifiers RemoteMapKeyboard::modifiersDown(const std::map<int, int> &down)
{
    RemoteModifiers m;
    for (const auto &[usage, code] : down)
        m.rawValue |= usageGroup(usage);
    return m;
}

int RemoteMapKeyboard::codeOf(const RemoteKeyCodes::Key &row) const
{
    switch (m_peer) {
    case RemotePeerPlatform::mac: return row.mac;
    case RemotePeerPlatform::windows: return row.win;
    case RemotePeerPlatform::linux_: return row.linux_;
    case RemotePeerPlatform::other: return -1;
    }
    return -1;
}

std::vector<KeyEvent> RemoteMapKeyboard::keyDown(const RemoteKeyCodes::Key &row, RemoteModifiers m, bool capsLock,
                                                  bool isRepeat)
{
    const int code = codeOf(row);
    if (code < 0)
        return {};
    const int u = row.hid;
    if (m_down.contains(u)) {
        if (isRepeat)
            return {event(true, RustDesk::Chr{uint32_t(code)}, lockModifiers(u, capsLock), 1)};
        return {};
    }
    std::vector<KeyEvent> events;
    if (!isModifierUsage(u)) {
        const RemoteModifiers d = modifiersDown(m_down);
        std::vector<int> phantoms;
        const std::pair<uint8_t, int> order[] = {{RemoteModifiers::control, 0xE0},
                                                 {RemoteModifiers::option, 0xE2},
                                                 {RemoteModifiers::shift, 0xE1},
                                                 {RemoteModifiers::command, 0xE3}};
        for (auto [bit, usage] : order) {
            if (!m.has(bit) || d.has(bit))
                continue;
            const auto *phantomRow = RemoteKeyCodes::byHID(usage);
            int pc = phantomRow ? codeOf(*phantomRow) : -1;
            if (pc < 0)
                continue;
            phantoms.push_back(pc);
            events.push_back(event(true, RustDesk::Chr{uint32_t(pc)}, {}, 1));
        }
        if (!phantoms.empty())
            m_phantoms[u] = std::move(phantoms);
    }
    m_down[u] = code;
    events.push_back(event(true, RustDesk::Chr{uint32_t(code)}, lockModifiers(u, capsLock), 1));
    return events;
}

std::vector<KeyEvent> RemoteMapKeyboard::release(int u, bool capsLock)
{
    auto it = m_down.find(u);
    if (it == m_down.end())
        return {};
    std::vector<KeyEvent> events;
    events.push_back(event(false, RustDesk::Chr{uint32_t(it->second)}, lockModifiers(u, capsLock), 1));
    m_down.erase(it);
    if (auto p = m_phantoms.find(u); p != m_phantoms.end()) {
        for (auto c = p->second.rbegin(); c != p->second.rend(); ++c)
            events.push_back(event(false, RustDesk::Chr{uint32_t(*c)}, {}, 1));
        m_phantoms.erase(p);
    }
    return events;
}

std::vector<KeyEvent> RemoteMapKeyboard::keyUp(const RemoteKeyCodes::Key &row, bool capsLock)
{
    if (m_peer == RemotePeerPlatform::other)
        return {};
    return release(row.hid, capsLock);
}

std::vector<KeyEvent> RemoteMapKeyboard::releaseAll()
{
    std::vector<int> usages;
    for (const auto &[u, code] : m_down)
        usages.push_back(u);
    std::stable_sort(usages.begin(), usages.end(), [](int a, int b) {
        return std::pair(isModifierUsage(a), a) < std::pair(isModifierUsage(b), b);
    });
    std::vector<KeyEvent> events;
    for (int u : usages) {
        auto e = release(u, false);
        events.insert(events.end(), e.begin(), e.end());
    }
    m_phantoms.clear();
    return events;
}

// ------------------------------------------------------------ legacy mode

std::optional<ControlKey> legacyControlKey(int k)
{
    switch (k) {
    case 36: return ControlKey::returnKey;
    case 48: return ControlKey::tab;
    case 49: return ControlKey::space;
    case 51: return ControlKey::backspace;
    case 53: return ControlKey::escape;
    case 65: return ControlKey::decimal;
    case 67: return ControlKey::multiply;
    case 69: return ControlKey::add;
    case 71: return ControlKey::clear;
    case 75: return ControlKey::divide;
    case 76: return ControlKey::numpadEnter;
    case 78: return ControlKey::subtract;
    case 81: return ControlKey::equals;
    case 82: return ControlKey::numpad0;
    case 91: return ControlKey::numpad8;
    case 92: return ControlKey::numpad9;
    case 96: return ControlKey::f5;
    case 97: return ControlKey::f6;
    case 98: return ControlKey::f7;
    case 99: return ControlKey::f3;
    case 100: return ControlKey::f8;
    case 101: return ControlKey::f9;
    case 103: return ControlKey::f11;
    case 109: return ControlKey::f10;
    case 111: return ControlKey::f12;
    case 114: return ControlKey::insert; // the Help key
    case 115: return ControlKey::home;
    case 116: return ControlKey::pageUp;
    case 117: return ControlKey::del;
    case 118: return ControlKey::f4;
    case 119: return ControlKey::end;
    case 120: return ControlKey::f2;
    case 121: return ControlKey::pageDown;
    case 122: return ControlKey::f1;
    case 123: return ControlKey::leftArrow;
    case 124: return ControlKey::rightArrow;
    case 125: return ControlKey::downArrow;
    case 126: return ControlKey::upArrow;
    }
    if (k >= 83 && k <= 89)
        return ControlKey(int32_t(ControlKey::numpad1) + (k - 83));
    return std::nullopt;
}

std::optional<ControlKey> legacyModifierControlKey(int k)
{
    switch (k) {
    case 54: return ControlKey::rWin;
    case 55: return ControlKey::meta;
    case 56: return ControlKey::shift;
    case 58: return ControlKey::alt;
    case 59: return ControlKey::control;
    case 60: return ControlKey::rShift;
    case 61: return ControlKey::rAlt;
    case 62: return ControlKey::rControl;
    }
    return std::nullopt;
}

namespace {
bool printable(char32_t c) { return c >= 0x20 && c != 0x7F; }
} // namespace

LegacyCharacter legacyKeyCharacter(const QString &t, const QString &i, RemoteModifiers m, RemotePeerPlatform p)
{
    if (m.has(RemoteModifiers::control) || m.has(RemoteModifiers::command)
        || (m.has(RemoteModifiers::option) && p != RemotePeerPlatform::mac)) {
        const auto scalars = i.toUcs4();
        if (scalars.size() != 1 || !printable(scalars[0]))
            return std::monostate{};
        char32_t v = scalars[0];
        if (v < 0x80) {
            const auto lower = QString::fromUcs4(&v, 1).toLower().toUcs4();
            return uint32_t(lower.isEmpty() ? v : lower[0]);
        }
        return uint32_t(v);
    }
    const auto scalars = t.toUcs4();
    if (std::none_of(scalars.begin(), scalars.end(), [](char32_t c) { return printable(c); }))
        return std::monostate{};
    if (scalars.size() == 1 && scalars[0] < 0x80)
        return uint32_t(scalars[0]);
    return t;
}

std::optional<KeyEvent> RemoteKeyboardState::keyDown(int k, RemoteModifiers e, const QString &t, const QString &i,
                                                    RemotePeerPlatform p)
{
    RemoteModifiers M{uint8_t(e.rawValue | m_held.rawValue)};
    if (auto K = legacyControlKey(macCodeOf(k))) {
        m_pressed[k] = *K;
        return event(true, *K, M.controlKeys(), 0);
    }
    auto c = legacyKeyCharacter(t, i, M, p);
    if (auto v = std::get_if<uint32_t>(&c)) {
        m_pressed[k] = RustDesk::Chr{*v};
        return event(true, RustDesk::Chr{*v}, M.controlKeys(), 0);
    }
    if (auto s = std::get_if<QString>(&c))
        return event(false, RustDesk::Seq{*s}, M.controlKeys(), 0);
    return std::nullopt;
}

std::optional<KeyEvent> RemoteKeyboardState::keyUp(int k, RemoteModifiers e)
{
    auto it = m_pressed.find(k);
    if (it == m_pressed.end())
        return std::nullopt;
    RustDesk::Key key = it->second;
    m_pressed.erase(it);
    return event(false, key, RemoteModifiers{uint8_t(e.rawValue | m_held.rawValue)}.controlKeys(), 0);
}

std::optional<KeyEvent> RemoteKeyboardState::modifierDown(ControlKey K)
{
    const uint8_t group = keyGroup(K);
    if (!group || std::find(m_heldModifierKeys.begin(), m_heldModifierKeys.end(), K) != m_heldModifierKeys.end())
        return std::nullopt;
    auto modifiers = RemoteModifiers{uint8_t(m_held.rawValue & ~group)}.controlKeys();
    m_heldModifierKeys.push_back(K);
    m_held.rawValue |= group;
    return event(true, K, std::move(modifiers), 0);
}

std::optional<KeyEvent> RemoteKeyboardState::modifierUp(ControlKey K)
{
    const uint8_t group = keyGroup(K);
    auto it = std::find(m_heldModifierKeys.begin(), m_heldModifierKeys.end(), K);
    if (!group || it == m_heldModifierKeys.end())
        return std::nullopt;
    m_heldModifierKeys.erase(it);
    if (std::none_of(m_heldModifierKeys.begin(), m_heldModifierKeys.end(),
                     [&](ControlKey other) { return keyGroup(other) == group; }))
        m_held.rawValue &= ~group;
    return event(false, K, RemoteModifiers{uint8_t(m_held.rawValue & ~group)}.controlKeys(), 0);
}

std::vector<KeyEvent> RemoteKeyboardState::releaseAll()
{
    std::vector<KeyEvent> events;
    for (const auto &[k, key] : m_pressed)
        events.push_back(event(false, key, m_held.controlKeys(), 0));
    m_pressed.clear();
    const auto held = m_heldModifierKeys;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        if (auto e = modifierUp(*it))
            events.push_back(*e);
    return events;
}

// ------------------------------------------------------------ typed text

QStringList typedTextPieces(const QString &text)
{
    constexpr int kMaxCharacters = 512;
    constexpr qsizetype kMaxUnits = 4096;
    QStringList pieces;
    if (text.isEmpty())
        return pieces;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pieceStart = 0;
    int characters = 0;
    qsizetype clusterStart = 0;
    for (qsizetype b = finder.toNextBoundary(); b != -1; b = finder.toNextBoundary()) {
        const qsizetype clusterEnd = b;
        if (clusterEnd - pieceStart > kMaxUnits || characters == kMaxCharacters) {
            if (clusterStart > pieceStart)
                pieces << text.mid(pieceStart, clusterStart - pieceStart);
            pieceStart = clusterStart;
            characters = 0;
            // One character longer than a whole piece: cut it between code points.
            while (clusterEnd - pieceStart > kMaxUnits) {
                qsizetype cut = pieceStart + kMaxUnits;
                if (text[cut - 1].isHighSurrogate())
                    --cut;
                pieces << text.mid(pieceStart, cut - pieceStart);
                pieceStart = cut;
            }
        }
        ++characters;
        clusterStart = clusterEnd;
    }
    if (pieceStart < text.size())
        pieces << text.mid(pieceStart);
    return pieces;
}

std::vector<KeyEvent> typedTextEvents(const QString &text)
{
    std::vector<KeyEvent> events;
    for (const QString &piece : typedTextPieces(text))
        events.push_back(KeyEvent{false, false, RustDesk::Key(RustDesk::Seq{piece}), {}, 0});
    return events;
}

} // namespace kestrow
