#pragma once

#include "terminal/Prompts.h"
#include "workspace/TabChip.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>

class QHBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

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
