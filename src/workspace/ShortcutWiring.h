#pragma once

#include "workspace/WorkspaceMenuCommands.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;

namespace kestrow {
class CommandHintMonitor;
class NamePromptView;
class QuorlSession;
}

namespace kestrow::workspace {

class CommandHints;

// Tells windows that what a wiring publishes changed.
class ShortcutWiringNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void published();
};

// Connects one workspace screen to its window's menus, its "New Space"
// prompt and the shortcut hints:
// - while the screen is on display it publishes its session and sidebar
//   toggle to its window (`focusedIn`), which the menu commands act on;
// - when the menus ask for a new space it opens the "New Space" prompt;
// - it carries the hint monitor's `visible` down the screen's tree
//   (`CommandHints`, read by `ShortcutBadge`), starts the monitor while the
//   screen exists, tells it its window, and turns it on only while the
//   screen is on display, the session ready, no prompt open and the space
//   not showing a remote desktop.
// Owned by the screen. Main thread only.
class ShortcutWiring : public QObject {
    Q_OBJECT
public:
    ShortcutWiring(QWidget *screen, QuorlSession *session, CommandHintMonitor *hints,
                   std::function<void()> toggleSidebar);
    ~ShortcutWiring() override;

    void setVisible(bool visible);
    bool visible() const { return m_visible; }

    // Ready, on display, no prompt open, no remote desktop in front.
    bool hintCondition() const;
    CommandHintMonitor *monitor() const;
    CommandHints *commandHints() const { return m_hints; }
    NamePromptView *spacePrompt() const { return m_spacePrompt; }
    QuorlSession *session() const;
    QuorlViewState viewState() const { return {m_toggleSidebar, m_showAllWorkspaces}; }
    void setShowAllWorkspaces(std::function<std::function<void()>()> provider)
    {
        m_showAllWorkspaces = std::move(provider);
    }

    // The wiring that publishes into `window` now (its screen on display
    // there and shown), if any; `notifier()` tells every window to look again.
    static ShortcutWiring *focusedIn(const QWidget *window);
    static ShortcutWiringNotifier *notifier();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void sessionChanged(int field);
    void openSpacePrompt();
    void updateHints();
    void updateWindow();
    void announce();

    QPointer<QWidget> m_screen;
    QPointer<QuorlSession> m_session;
    QPointer<CommandHintMonitor> m_monitor;
    std::function<void()> m_toggleSidebar;
    std::function<std::function<void()>()> m_showAllWorkspaces;
    CommandHints *m_hints = nullptr;
    NamePromptView *m_spacePrompt = nullptr;
    QPointer<QWidget> m_window;
    bool m_visible = false;
    bool m_lastCondition = false;
};

} // namespace kestrow::workspace
