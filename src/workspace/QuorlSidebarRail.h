#pragma once

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

// The collapsed sidebar, 76 wide: one icon tile per space (selects it; its
// status dot; "⌘" digit badges while the hints show) and, after a line, one
// per running agent (reveals its pane). Identifier "quorl.sidebar.rail";
// space tiles "quorl.workspace.<id>". Rebuilt from the session.
class QuorlSidebarRail : public QWidget {
    Q_OBJECT
public:
    static constexpr int railWidth = 76;

    explicit QuorlSidebarRail(QuorlSession *session, QWidget *parent = nullptr);
    void setHintsVisible(bool visible);

private:
    void rebuild();
    QPointer<QuorlSession> m_session;
    QVBoxLayout *m_tiles = nullptr;
    bool m_hintsVisible = false;
};

} // namespace kestrow::workspace
