#pragma once

#include "quorl/QuorlRecords.h"
#include "terminal/Prompts.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

class ShortcutBadge;

// The row that switches the selected space between its terminals, files,
// web preview and the host's screen; the active screen's button returns to
// the terminal. Rebuilt from the session.
class WorkspaceScreenButtons : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceScreenButtons(QuorlSession *session, QWidget *parent = nullptr);

private:
    void rebuild();
    QPointer<QuorlSession> m_session;
    QHBoxLayout *m_row = nullptr;
};

// The session chrome's "Minimize" button ("session.minimize"): a chevron
// pointing down that minimizes the window the session is shown in.
class MinimizeSessionButton : public QToolButton {
    Q_OBJECT
public:
    explicit MinimizeSessionButton(QWidget *parent = nullptr);

protected:
    // The chevron is drawn again in the ink of a new palette (dark or light).
    void changeEvent(QEvent *event) override;

private:
    void drawChevron();
};

// One tab of the tab bar: status dot, name, pane count and, on the selected
// tab of several, the close mark. Identifier "quorl.tab.<id>".
class TabChip : public QWidget {
    Q_OBJECT
public:
    // The hint badge floats over `badgeLayer` (the bar).
    TabChip(const QuorlTab &tab, bool selected, bool closable, QWidget *badgeLayer, QWidget *parent);
    const QuorlTab &tab() const { return m_tab; }
    bool isSelected() const { return m_selected; }
    void setHint(std::optional<int> digit, bool shown);
    QToolButton *closeMark() const { return m_close; }
    ShortcutBadge *hintBadge() const { return m_badge; }

Q_SIGNALS:
    void clicked();
    void closeClicked();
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
    QuorlTab m_tab;
    bool m_selected;
    QToolButton *m_close = nullptr;
    ShortcutBadge *m_badge = nullptr;
};

// The strip above the pane area: the selected space's tabs and "+", the
// split and zoom buttons, and the screen buttons. Identifier "quorl.tabbar".
class QuorlTabBar : public QWidget {
    Q_OBJECT
public:
    QuorlTabBar(QuorlSession *session, bool isCompact = false, QWidget *parent = nullptr);

    // The shortcut hints are shown: tabs with a digit show "Ctrl+Alt+N" badges.
    void setHintsVisible(bool visible);
    void showNewTabPrompt();

    QList<TabChip *> chips() const;
    TabChip *chip(const QString &tabId) const;
    NamePromptView *namePrompts() const { return m_names; }
    QToolButton *zoomToggle() const { return m_zoom; }

private:
    void rebuildTabs();
    void updateZoom();
    QPointer<QuorlSession> m_session;
    bool m_hintsVisible = false;
    QHBoxLayout *m_tabs = nullptr;
    QToolButton *m_zoom = nullptr;
    NamePromptView *m_names = nullptr;
};

} // namespace kestrow::workspace
