#pragma once

#include "quorl/session/WorkspaceScreen.h"

#include <QSet>
#include <optional>

namespace kestrow {

// The facts the workspace menus decide on; only `quorlReady` carries values.
struct ShortcutContext {
    enum class Mode { none, plainSession, quorlReady };

    Mode mode = Mode::none;
    WorkspaceScreen screen = WorkspaceScreen::terminal;
    int tabCount = 0;
    int paneCount = 0;
    bool compact = false;
    bool hasFocusedPane = false;
    bool hasLayout = false;
    bool promptOpen = false;

    bool operator==(const ShortcutContext &) const = default;
};

// Which workspace commands are available, and the positions the digit and
// previous/next shortcuts select. Pure functions.
namespace ShortcutRules {

enum class Action {
    selectSpace, selectTab, adjacentTab, movePane, split, closePane, zoom, newTab, newSpace,
    toggleFiles, toggleWeb, toggleDesktop, toggleSidebar, disconnect,
};

QSet<Action> allowedActions(const ShortcutContext &context);

// Digits 1 to 8 pick that position when it exists; 9 picks the last.
std::optional<int> index(int digit, int count);

// The next or previous position, wrapping; from no (or a stale) position the
// first going forward and the last going backward; none with fewer than two.
std::optional<int> wrappedIndex(std::optional<int> current, int count, bool forward);

} // namespace ShortcutRules
} // namespace kestrow
