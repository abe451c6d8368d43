#pragma once

#include "terminal/Prompts.h"
#include "workspace/SpacePrompts.h"
#include "quorl/QuorlRecords.h"

#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace kestrow {
class QuorlSession;
class UserDefaults;
}

namespace kestrow::workspace {

class ShortcutBadge;
class PromptPresenceModifier;
class WorktreePicker;

// One space of the spaces list: icon, name, counts and status dot; with a
// branch, the two-line form. A click selects the space; the context menu
// offers rename, worktrees and close. Identifier "quorl.workspace.<id>".
class WorkspaceRow : public QWidget {
    Q_OBJECT
public:
    WorkspaceRow(const QuorlWorkspace &workspace, int depth, std::optional<QString> branch, bool selected,
                 QWidget *parent = nullptr);
    const QuorlWorkspace &workspace() const { return m_workspace; }
    bool isSelected() const { return m_selected; }
    // The command digit of the row (its accessibility hint) and whether the
    // badge shows it.
    void setHint(std::optional<int> digit, bool shown);

Q_SIGNALS:
    void clicked();
    void menuRequested(const QPoint &globalPos);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    // Reached with Tab; Space or Return selects, the menu key opens the menu.
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QuorlWorkspace m_workspace;
    bool m_selected;
    ShortcutBadge *m_badge = nullptr;
};

// The agents pane: the header "Agents", one cell per running agent (a click
// reveals its pane), or "No agents running". Identifier "quorl.agents".
class AgentList : public QWidget {
    Q_OBJECT
public:
    explicit AgentList(QuorlSession *session, QWidget *parent = nullptr);

private:
    void rebuild();
    QPointer<QuorlSession> m_session;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_empty = nullptr;
    QVBoxLayout *m_cells = nullptr;
};

// The left column of the workspace screen: the spaces grouped by worktree
// over a draggable divider, the agents below. Hosts the prompts its rows'
// context menus build and the worktree picker. Rows are rebuilt from the
// session on its change signals.
class QuorlSidebar : public QWidget {
    Q_OBJECT
public:
    static const QString workspacesHeightKey; // "quorlSidebarWorkspacesHeight"

    QuorlSidebar(QuorlSession *session, std::shared_ptr<UserDefaults> defaults, QWidget *parent = nullptr);
    ~QuorlSidebar() override;

    // The command-key hints are shown: rows with a digit show their badge.
    void setHintsVisible(bool visible);
    // Whether the desktop asks for less motion (the list then jumps to the
    // selection instead of easing there); the desktop's preference unless set.
    void setReduceMotion(std::function<bool()> reduceMotion);
    QScrollArea *list() const { return m_list; }

    // What the rows and the context menu hand up.
    void showPrompt(NamePrompt prompt);
    void showConfirm(ConfirmPrompt prompt);
    void openWorktreePicker(const QuorlWorkspace &primary);

    WorkspaceRow *row(const QString &workspaceId) const;
    QList<WorkspaceRow *> rows() const;
    double spacesHeight() const;
    NamePromptView *namePrompts() const { return m_prompts->names(); }
    ConfirmPromptView *confirmPrompts() const { return m_prompts->confirms(); }
    WorktreePicker *worktreePicker() const { return m_prompts->picker(); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();
    void placePanes();
    void scrollToSelected();
    double storedHeight() const;

    QPointer<QuorlSession> m_session;
    std::shared_ptr<UserDefaults> m_defaults;
    bool m_hintsVisible = false;
    std::optional<double> m_draggedHeight;
    std::optional<double> m_dragStartHeight;
    double m_dragOriginY = 0;

    QWidget *m_spacesPane = nullptr;
    QScrollArea *m_list = nullptr;
    QPointer<QPropertyAnimation> m_scrolling;
    std::function<bool()> m_reduceMotion;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_divider = nullptr;
    AgentList *m_agents = nullptr;
    QStringList m_shownIds;
    std::unique_ptr<SpacePromptViews> m_prompts;
};

} // namespace kestrow::workspace
