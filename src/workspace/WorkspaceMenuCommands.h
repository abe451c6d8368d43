#pragma once

#include "quorl/session/ShortcutRules.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <functional>
#include <optional>

class QAction;
class QMenu;
class QMenuBar;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

// What a workspace screen offers the window's menus besides its session.
struct QuorlViewState {
    std::function<void()> toggleSidebar;
    // The screen's overview toggle while it offers one ("Show All
    // Workspaces"), asked afresh each time; empty while it offers none.
    std::function<std::function<void()>()> showAllWorkspaces;
};

// A plain terminal session's remote desktop: shown or not, and the switch.
struct PlainRemoteDesktop {
    bool isShown = false;
    std::function<void()> toggle;
};

// What the window in front publishes for its menus; each part is absent
// when nothing on display offers it.
struct FocusedScene {
    QPointer<QuorlSession> session;
    std::optional<QuorlViewState> view;
    std::function<void()> disconnect;
    std::optional<PlainRemoteDesktop> plainDesktop;
};

// The workspace commands of one window's menu bar: new tab and space, close
// pane, disconnect (File); sidebar, files, web preview, remote desktop and
// zoom (View); splitting and pane focus (Pane); previous and next tab and
// the digit rows for spaces and tabs (Go). They act on what the window
// publishes (`setFocused`); `ShortcutRules` decides which are enabled, from
// scratch on every change of the focused values or of the focused session.
//
// Keys follow the Linux convention: Ctrl+Shift for the command letters,
// Alt with a digit for spaces, Ctrl+Alt with a digit for tabs, Alt with an
// arrow for pane focus, Ctrl+PageUp/PageDown for the previous and next tab.
class WorkspaceMenuCommands : public QObject {
    Q_OBJECT
public:
    explicit WorkspaceMenuCommands(QObject *parent = nullptr);
    ~WorkspaceMenuCommands() override;

    // Adds the commands to a window's menus: the first group into `file`
    // after `afterNew`, the second at the top of `view`, and the menus "Pane"
    // and "Go" to `bar` before `beforeMenu` (appended when none). The
    // window's own "Close Window" shares Ctrl+Shift+W with "Close Pane": it
    // keeps the key only while "Close Pane" is off, as the platform's close
    // does behind a window's own ⌘W.
    void install(QMenu *file, QAction *afterNew, QMenu *view, QMenuBar *bar, QAction *beforeMenu,
                 QAction *closeWindow = nullptr);

    void setFocused(FocusedScene scene);
    const FocusedScene &focused() const { return m_focused; }

    ShortcutContext shortcutContext() const;
    QSet<ShortcutRules::Action> allowed() const { return ShortcutRules::allowedActions(shortcutContext()); }
    bool desktopShown() const;
    bool desktopToggleAvailable() const;

    // Recomputes titles and enabled states.
    void refresh();

    // An item by its object name ("menu.file.newTab", "menu.go.space.3"…).
    QAction *action(const QString &objectName) const { return m_actions.value(objectName); }

Q_SIGNALS:
    void refreshed();

private:
    QuorlSession *readySession() const;
    std::function<void()> withSession(std::function<void(QuorlSession *)> f);
    void installFileActions(QMenu *file, QAction *afterNew);
    void installViewActions(QMenu *view);
    void buildPaneMenu();
    void buildGoMenu();
    QAction *make(const QString &id, const QString &title, const QKeySequence &keys, std::function<void()> run);

    FocusedScene m_focused;
    QMetaObject::Connection m_sessionWatch;
    QHash<QString, QAction *> m_actions;
    QPointer<QAction> m_closeWindow;
    QPointer<QMenu> m_paneMenu;
    QPointer<QMenu> m_goMenu;
};

// A menu title for text from a host: '&' shown as itself, never a mnemonic,
// and control characters (a tab would start the shortcut column) as spaces.
QString menuText(const QString &text);

} // namespace kestrow::workspace
