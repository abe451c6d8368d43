#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::workspace {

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

} // namespace kestrow::workspace
