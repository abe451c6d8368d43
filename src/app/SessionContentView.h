#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QStackedWidget;
class QTabBar;

namespace kestrow {

class SessionManager;
class SessionTab;

// Stands where the terminal container will: a tab strip of the window's
// session tabs, the active tab's link state, and its plain shell or quorl state.
class SessionContentView : public QWidget {
    Q_OBJECT
public:
    explicit SessionContentView(SessionManager *manager, QWidget *parent = nullptr);

private:
    void rebuildTabs();
    void showActive();
    void updateLinkText();

    SessionManager *m_manager;
    QTabBar *m_tabs;
    QLabel *m_link;
    QStackedWidget *m_body;
    QPointer<SessionTab> m_shown;
    QMetaObject::Connection m_linkWatch;
    bool m_rebuilding = false;
};

// The link state of a tab as one line of text.
QString linkText(const SessionTab &tab);

} // namespace kestrow
