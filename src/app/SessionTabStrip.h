#pragma once

#include <QTabBar>

namespace kestrow {

class SessionManager;

// Stands where the sidebar and tab bar will: one tab per session tab of the
// window, in order, the active one current; a click activates a tab.
class SessionTabStrip : public QTabBar {
    Q_OBJECT
public:
    explicit SessionTabStrip(SessionManager *manager, QWidget *parent = nullptr);

private:
    void rebuild();
    void showActive();

    SessionManager *m_manager;
    bool m_rebuilding = false;
};

} // namespace kestrow
