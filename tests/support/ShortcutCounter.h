#pragma once

#include <QEvent>
#include <QObject>

namespace kestrow::test {

// Counts the shortcut events that reach an object and keeps them from it, so
// that walking the menus' keys opens, quits and closes nothing.
struct ShortcutCounter : QObject {
    int count = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() != QEvent::Shortcut)
            return false;
        ++count;
        return true;
    }
};

} // namespace kestrow::test
