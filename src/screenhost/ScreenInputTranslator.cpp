#include "screenhost/ScreenInputTranslator.h"

#include "remotedesktop/Keyboard.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

namespace kestrow {

using namespace RustDesk;
namespace F = ScreenInputFlags;

namespace {

// Control keys by their macOS virtual key code; the key table gives the X11 code.
int macCode(ControlKey k)
{
    switch (k) {
    case ControlKey::alt: return 58; case ControlKey::backspace: return 51; case ControlKey::control: return 59;
    case ControlKey::del: return 117; case ControlKey::downArrow: return 125; case ControlKey::end: return 119;
    case ControlKey::escape: return 53; case ControlKey::f1: return 122; case ControlKey::f10: return 109;
    case ControlKey::f11: return 103; case ControlKey::f12: return 111; case ControlKey::f2: return 120;
    case ControlKey::f3: return 99; case ControlKey::f4: return 118; case ControlKey::f5: return 96;
    case ControlKey::f6: return 97; case ControlKey::f7: return 98; case ControlKey::f8: return 100;
    case ControlKey::f9: return 101; case ControlKey::home: return 115; case ControlKey::leftArrow: return 123;
    case ControlKey::meta: return 55; case ControlKey::option: return 58; case ControlKey::pageDown: return 121;
    case ControlKey::pageUp: return 116; case ControlKey::returnKey: return 36; case ControlKey::rightArrow: return 124;
    case ControlKey::shift: return 56; case ControlKey::space: return 49; case ControlKey::tab: return 48;
    case ControlKey::upArrow: return 126; case ControlKey::numpad0: return 82; case ControlKey::numpad1: return 83;
    case ControlKey::numpad2: return 84; case ControlKey::numpad3: return 85; case ControlKey::numpad4: return 86;
    case ControlKey::numpad5: return 87; case ControlKey::numpad6: return 88; case ControlKey::numpad7: return 89;
    case ControlKey::numpad8: return 91; case ControlKey::numpad9: return 92; case ControlKey::clear: return 71;
    case ControlKey::hangul: return 104; case ControlKey::hanja: return 102; case ControlKey::snapshot: return 105;
    case ControlKey::insert: return 114; case ControlKey::help: return 114; case ControlKey::scroll: return 107;
    case ControlKey::rWin: return 54; case ControlKey::apps: return 110; case ControlKey::multiply: return 67;
    case ControlKey::add: return 69; case ControlKey::subtract: return 78; case ControlKey::decimal: return 65;
    case ControlKey::divide: return 75; case ControlKey::equals: return 81; case ControlKey::numpadEnter: return 76;
    case ControlKey::rShift: return 60; case ControlKey::rControl: return 62; case ControlKey::rAlt: return 61;
    default: return -1;
    }
}

bool validScalar(uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

uint64_t mouseFlags(const std::vector<ControlKey> &mods)
{
    uint64_t f = 0;
    for (ControlKey k : mods) {
        if (k == ControlKey::numLock)
            continue;
        f |= ScreenInputTranslator::keyEventFlags({k});
    }
    return f;
}

constexpr uint16_t kCapsLock = 66;
constexpr uint16_t kReturn = 36, kTab = 23;

} // namespace

std::optional<uint16_t> ScreenInputTranslator::linuxKeyCode(ControlKey key)
{
    const int mac = macCode(key);
    if (mac < 0)
        return std::nullopt;
    const auto *row = RemoteKeyCodes::byMac(mac);
    if (!row || row->linux_ <= 0)
        return std::nullopt;
    return uint16_t(row->linux_);
}

uint64_t ScreenInputTranslator::keyEventFlags(const std::vector<ControlKey> &modifiers)
{
    uint64_t f = 0;
    for (ControlKey k : modifiers) {
        switch (k) {
        case ControlKey::alt: case ControlKey::option: case ControlKey::rAlt: f |= F::alt; break;
        case ControlKey::capsLock: f |= F::lock; break;
        case ControlKey::control: case ControlKey::rControl: f |= F::control; break;
        case ControlKey::meta: case ControlKey::rWin: f |= F::super; break;
        case ControlKey::shift: case ControlKey::rShift: f |= F::shift; break;
        case ControlKey::numLock: f |= F::numLock; break;
        default: break;
        }
    }
    return f;
}

QPointF ScreenInputTranslator::place(int32_t x, int32_t y) const
{
    double px = x, py = y;
    if (m_display.width() >= 1 && m_display.height() >= 1) {
        px = std::min(std::max(px, m_display.left()), m_display.left() + m_display.width() - 1);
        py = std::min(std::max(py, m_display.top()), m_display.top() + m_display.height() - 1);
    }
    return {px, py};
}

std::vector<ScreenInputAction> ScreenInputTranslator::mouse(const MouseEvent &event, double now)
{
    const int type = event.mask & 7;
    const int bits = event.mask >> 3;
    const uint64_t flags = F::ofKeys(m_modifierKeys) | mouseFlags(event.modifiers);
    static constexpr ScreenMouseButton order[] = {ScreenMouseButton::left, ScreenMouseButton::right, ScreenMouseButton::middle,
                                                  ScreenMouseButton::back, ScreenMouseButton::forward};
    auto bitOf = [](ScreenMouseButton b) {
        switch (b) {
        case ScreenMouseButton::left: return 1;
        case ScreenMouseButton::right: return 2;
        case ScreenMouseButton::middle: return 4;
        case ScreenMouseButton::back: return 8;
        case ScreenMouseButton::forward: return 16;
        }
        return 0;
    };
    std::vector<ScreenInputAction> out;
    switch (type) {
    case 0: {
        const QPointF p = place(event.x, event.y);
        if (!m_buttons.empty()) {
            const auto &[b, n] = *m_buttons.begin();
            out.push_back(ScreenInputAction::drag(b, p, n, flags));
        } else {
            out.push_back(ScreenInputAction::move(p, flags));
        }
        break;
    }
    case 1: {
        const QPointF p = place(event.x, event.y);
        for (ScreenMouseButton b : order) {
            if (!(bits & bitOf(b)) || m_buttons.contains(b))
                continue;
            int64_t clicks = 1;
            if (m_lastPress && m_lastPress->button == b && now - m_lastPress->time <= m_doubleClickInterval
                && std::hypot(p.x() - m_lastPress->point.x(), p.y() - m_lastPress->point.y()) <= kDoubleClickDistance)
                clicks = m_lastPress->clicks + 1;
            m_buttons[b] = clicks;
            m_lastPress = Press{b, now, p, clicks};
            out.push_back(ScreenInputAction::buttonOf(b, true, p, clicks, flags));
        }
        break;
    }
    case 2: {
        const QPointF p = place(event.x, event.y);
        for (ScreenMouseButton b : order) {
            auto it = m_buttons.find(b);
            if (!(bits & bitOf(b)) || it == m_buttons.end())
                continue;
            const int64_t clicks = it->second;
            m_buttons.erase(it);
            out.push_back(ScreenInputAction::buttonOf(b, false, p, clicks, flags));
        }
        break;
    }
    case 3:
    case 4:
        if (event.x != 0 || event.y != 0)
            out.push_back(ScreenInputAction::scroll(event.x, event.y, type == 3 ? ScreenScrollUnit::line : ScreenScrollUnit::pixel, flags));
        break;
    default:
        break;
    }
    return out;
}

std::vector<ScreenInputAction> ScreenInputTranslator::key(const KeyEvent &event, const ScreenKeyLayout &layout)
{
    if (!event.key)
        return {};
    const uint64_t all = keyEventFlags(event.modifiers);
    if (event.mode == 1) {
        if (const auto *chr = std::get_if<Chr>(&*event.key)) {
            // Map mode: the viewer sends this computer's own key code.
            if (chr->value < 8 || chr->value > 255 || chr->value == kCapsLock)
                return {};
            return keyActions(uint16_t(chr->value), event.down, event.press, all & (F::lock | F::numLock));
        }
    }
    const bool downish = event.down || event.press;
    if (const auto *ck = std::get_if<ControlKey>(&*event.key)) {
        if (*ck == ControlKey::lockScreen)
            return downish ? std::vector<ScreenInputAction>{ScreenInputAction::lock()} : std::vector<ScreenInputAction>{};
        if (auto code = linuxKeyCode(*ck))
            return keyActions(*code, event.down, event.press, all);
        return {};
    }
    if (const auto *chr = std::get_if<Chr>(&*event.key)) {
        uint64_t held = 0;
        for (uint16_t c : m_modifierKeys)
            if (F::ofModifierKey(c) & (F::control | F::super))
                held |= F::ofModifierKey(c);
        const uint64_t s = all | held;
        if (!(s & (F::control | F::super))) {
            if (!downish || !validScalar(chr->value))
                return {};
            const char32_t c = chr->value;
            return typeText(QString::fromUcs4(&c, 1), all);
        }
        auto e = layout.find(char32_t(chr->value));
        if (!e)
            return {};
        return keyActions(e->code, event.down, event.press, all | (e->shift ? F::shift : 0));
    }
    if (const auto *u = std::get_if<Unicode>(&*event.key)) {
        if (!downish || !validScalar(u->value))
            return {};
        const char32_t c = u->value;
        return typeText(QString::fromUcs4(&c, 1), all);
    }
    if (const auto *seq = std::get_if<Seq>(&*event.key))
        return typeText(seq->text, all);
    return {};
}

std::vector<ScreenInputAction> ScreenInputTranslator::keyActions(uint16_t code, bool down, bool press, uint64_t flags)
{
    const uint64_t own = F::ofModifierKey(code);
    if (press) {
        const uint64_t h = F::ofKeys(m_modifierKeys);
        return {ScreenInputAction::key(code, true, false, flags | h | own), ScreenInputAction::key(code, false, false, flags | h)};
    }
    if (own) {
        auto it = std::find(m_modifierKeys.begin(), m_modifierKeys.end(), code);
        if (down) {
            if (it != m_modifierKeys.end())
                return {};
            m_modifierKeys.push_back(code);
        } else {
            if (it == m_modifierKeys.end())
                return {};
            m_modifierKeys.erase(it);
        }
        return {ScreenInputAction::key(code, down, false, flags | F::ofKeys(m_modifierKeys))};
    }
    const uint64_t h = F::ofKeys(m_modifierKeys);
    if (down) {
        const bool repeat = !m_keys.insert(code).second;
        return {ScreenInputAction::key(code, true, repeat, flags | h)};
    }
    if (!m_keys.erase(code))
        return {};
    return {ScreenInputAction::key(code, false, false, flags | h)};
}

std::vector<ScreenInputAction> ScreenInputTranslator::typeText(const QString &text, uint64_t flags)
{
    std::vector<ScreenInputAction> out;
    const uint64_t h = F::ofKeys(m_modifierKeys);
    QString chunk;
    auto flush = [&] {
        if (!chunk.isEmpty())
            out.push_back(ScreenInputAction::textOf(std::exchange(chunk, QString())));
    };
    auto tap = [&](uint16_t code) {
        flush();
        out.push_back(ScreenInputAction::key(code, true, false, flags | h));
        out.push_back(ScreenInputAction::key(code, false, false, flags | h));
    };
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        if (end < 0 || end <= start)
            end = text.size();
        const QString g = text.mid(start, end - start);
        start = end;
        if (g == QLatin1String("\r\n") || g == QLatin1String("\r") || g == QLatin1String("\n")) {
            tap(kReturn);
            continue;
        }
        if (g == QLatin1String("\t")) {
            tap(kTab);
            continue;
        }
        const auto scalars = g.toUcs4();
        const bool visible = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) { return QChar::category(c) != QChar::Other_Control; });
        if (!visible)
            continue;
        if (chunk.size() + g.size() > 16)
            flush();
        chunk += g;
    }
    flush();
    return out;
}

} // namespace kestrow
