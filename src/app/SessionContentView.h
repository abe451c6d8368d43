#pragma once

#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>

class QLabel;
class QStackedWidget;
class QTabBar;

namespace kestrow {

class AgentSignPrompt;
class SessionManager;
class SessionTab;
class ToastState;
class ToastView;

// Stands where the terminal container will: a tab strip of the window's
// session tabs, the active tab's link state, and its plain shell or quorl
// state once it is connected.
class SessionContentView : public QWidget {
    Q_OBJECT
public:
    explicit SessionContentView(SessionManager *manager, QWidget *parent = nullptr);

    // The content shown for a tab, once it has connected; none before.
    QWidget *page(SessionTab *tab) const { return m_pages.value(tab); }

private:
    void rebuildTabs();
    void showActive();
    void updateActive();
    void ensurePage(SessionTab *tab);
    void updateSignPrompt();

private:

    SessionManager *m_manager;
    QTabBar *m_tabs;
    QLabel *m_link;
    QStackedWidget *m_body;
    QWidget *m_empty;
    QHash<SessionTab *, QPointer<QWidget>> m_pages;
    QPointer<SessionTab> m_shown;
    QMetaObject::Connection m_linkWatch;
    QMetaObject::Connection m_toastWatch;
    QMetaObject::Connection m_promptWatch;
    ToastState *m_toastState;
    ToastView *m_toast;
    AgentSignPrompt *m_signPrompt;
    bool m_rebuilding = false;
};

// The link state of a tab as one line of text.
QString linkText(const SessionTab &tab);

} // namespace kestrow
