#include "vt/TerminalKeyMap.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <QKeyEvent>

namespace kestrow {

namespace {

std::optional<TerminalKey> specialKey(int key)
{
    switch (key) {
    case Qt::Key_Return: return TerminalKey::Enter;
    case Qt::Key_Enter: return TerminalKey::KeypadEnter;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return TerminalKey::Tab;
    case Qt::Key_Backspace: return TerminalKey::Backspace;
    case Qt::Key_Escape: return TerminalKey::Escape;
    case Qt::Key_Up: return TerminalKey::Up;
    case Qt::Key_Down: return TerminalKey::Down;
    case Qt::Key_Left: return TerminalKey::Left;
    case Qt::Key_Right: return TerminalKey::Right;
    case Qt::Key_Insert: return TerminalKey::Insert;
    case Qt::Key_Delete: return TerminalKey::Delete;
    case Qt::Key_Home: return TerminalKey::Home;
    case Qt::Key_End: return TerminalKey::End;
    case Qt::Key_PageUp: return TerminalKey::PageUp;
    case Qt::Key_PageDown: return TerminalKey::PageDown;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return TerminalKey(int(TerminalKey::F1) + (key - Qt::Key_F1));
    return std::nullopt;
}

} // namespace

std::optional<TerminalKeyPress> terminalKeyPress(const QKeyEvent &event)
{
    TerminalKeyPress press;
    const auto mods = event.modifiers();
    if (mods & Qt::ShiftModifier)
        press.modifiers |= ShiftModifier;
    if (mods & Qt::AltModifier)
        press.modifiers |= AltModifier;
    if (mods & Qt::ControlModifier)
        press.modifiers |= ControlModifier;
    const int key = event.key();
    if (key == Qt::Key_Backtab)
        press.modifiers |= ShiftModifier;

    if (auto special = specialKey(key)) {
        press.key = special;
        return press;
    }
    // With Ctrl the key code tells the character: the text of the event is
    // the control character already, or empty, depending on the platform.
    if (press.modifiers & ControlModifier) {
        if (key >= Qt::Key_A && key <= Qt::Key_Z) {
            press.character = char32_t('a' + (key - Qt::Key_A));
            return press;
        }
        if (key == Qt::Key_Space || key == Qt::Key_At || (key >= Qt::Key_BracketLeft && key <= Qt::Key_Underscore)
            || key == Qt::Key_Question) {
            press.character = char32_t(key);
            return press;
        }
    }
    const QString text = event.text();
    if (text.isEmpty())
        return std::nullopt;
    const auto ucs4 = text.toUcs4();
    if (ucs4.size() != 1 || ucs4[0] < 0x20 || ucs4[0] == 0x7f) {
        // Several characters (a dead key, a composed sequence) go as text.
        if (ucs4.isEmpty() || ucs4[0] < 0x20 || ucs4[0] == 0x7f)
            return std::nullopt;
        press.character = 0;
        return press;
    }
    press.character = char32_t(ucs4[0]);
    return press;
}

bool terminalOwnsKey(int key, Qt::KeyboardModifiers modifiers)
{
    const auto mods = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (mods & Qt::MetaModifier)
        return false;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool alt = mods & Qt::AltModifier;
    if (ctrl && shift)
        return !alt && (key == Qt::Key_C || key == Qt::Key_V);
    const bool digit = key >= Qt::Key_0 && key <= Qt::Key_9 && !(modifiers & Qt::KeypadModifier);
    if (digit && (mods == Qt::AltModifier || mods == (Qt::ControlModifier | Qt::AltModifier)))
        return false;
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    if (arrow && mods == Qt::AltModifier)
        return false;
    if ((key == Qt::Key_PageUp || key == Qt::Key_PageDown) && mods == Qt::ControlModifier)
        return false;
    return true;
}

namespace {

bool menuHasShortcut(const QMenu *menu, const QKeySequence &keys)
{
    for (const QAction *a : menu->actions()) {
        if (!a->isVisible() || !a->isEnabled())
            continue;
        if (a->menu()) {
            if (menuHasShortcut(a->menu(), keys))
                return true;
        } else if (a->shortcuts().contains(keys)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool menuBarTakesKey(const QWidget *window, int key, Qt::KeyboardModifiers modifiers)
{
    if (!window || key == 0 || key == Qt::Key_unknown)
        return false;
    const auto mods = modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const QKeySequence keys(QKeyCombination(mods, Qt::Key(key)));
    for (const QMenuBar *bar : window->findChildren<QMenuBar *>()) {
        // A bar the desktop shows in its global menu is a hidden widget here,
        // and its items' keys work all the same.
        if (bar->window() != window || (bar->isHidden() && !bar->isNativeMenuBar()))
            continue;
        if (key == Qt::Key_F10 && mods == Qt::NoModifier)
            return true;
        for (const QAction *a : bar->actions()) {
            if (!a->isVisible() || !a->isEnabled())
                continue;
            if (mods == Qt::AltModifier && QKeySequence::mnemonic(a->text()) == keys)
                return true;
            if (a->menu() && menuHasShortcut(a->menu(), keys))
                return true;
        }
    }
    return false;
}

} // namespace kestrow
