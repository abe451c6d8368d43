#include "quorl/session/ShortcutRules.h"

namespace kestrow::ShortcutRules {

QSet<Action> allowedActions(const ShortcutContext &c)
{
    switch (c.mode) {
    case ShortcutContext::Mode::none:
        return {};
    case ShortcutContext::Mode::plainSession:
        return {Action::disconnect, Action::toggleDesktop};
    case ShortcutContext::Mode::quorlReady:
        break;
    }
    if (c.promptOpen)
        return {};
    QSet<Action> out{Action::toggleFiles, Action::toggleWeb, Action::toggleDesktop, Action::toggleSidebar,
                     Action::disconnect};
    if (c.screen == WorkspaceScreen::desktop)
        return out;
    out << Action::selectSpace << Action::selectTab << Action::newTab << Action::newSpace;
    if (c.tabCount >= 2)
        out << Action::adjacentTab;
    if (c.screen != WorkspaceScreen::terminal)
        return out;
    if (c.hasFocusedPane) {
        out << Action::split;
        if (c.paneCount >= 2) {
            out << Action::closePane;
            if (c.hasLayout)
                out << Action::movePane;
        }
    }
    if (c.paneCount >= 2)
        out << Action::zoom;
    return out;
}

std::optional<int> index(int digit, int count)
{
    if (count <= 0 || digit < 1 || digit > 9)
        return std::nullopt;
    if (digit == 9)
        return count - 1;
    if (digit <= count)
        return digit - 1;
    return std::nullopt;
}

std::optional<int> wrappedIndex(std::optional<int> current, int count, bool forward)
{
    if (count < 2)
        return std::nullopt;
    if (!current || *current < 0 || *current >= count)
        return forward ? 0 : count - 1;
    return forward ? (*current + 1) % count : (*current + count - 1) % count;
}

} // namespace kestrow::ShortcutRules
