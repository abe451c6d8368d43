#include "app/SessionContentView.h"

#include "app/AgentSignPrompt.h"
#include "app/PlainShellPage.h"
#include "app/QuorlStateView.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "terminal/Toast.h"

#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>

namespace kestrow {

QString linkText(const SessionTab &tab)
{
    const SessionLinkState &s = tab.link();
    switch (s.kind) {
    case SessionLinkState::Kind::Connecting:
        return s.text ? *s.text : QObject::tr("Connecting…");
    case SessionLinkState::Kind::Reconnecting:
        return QObject::tr("Reconnecting (attempt %1 of %2)…").arg(QString::number(s.attempt), QString::number(s.of));
    case SessionLinkState::Kind::Connected:
        return QObject::tr("Connected");
    case SessionLinkState::Kind::Disconnected:
        return s.text ? QObject::tr("Disconnected: %1").arg(*s.text) : QObject::tr("Disconnected");
    }
    return {};
}

SessionContentView::SessionContentView(SessionManager *manager, QWidget *parent)
    : QWidget(parent)
    , m_manager(manager)
{
    setObjectName(QStringLiteral("session.container"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_tabs = new QTabBar(this);
    m_tabs->setObjectName(QStringLiteral("session.tabs"));
    m_tabs->setExpanding(false);
    m_tabs->setDocumentMode(true);
    layout->addWidget(m_tabs);
    m_link = new QLabel(this);
    m_link->setObjectName(QStringLiteral("session.link"));
    m_link->setTextFormat(Qt::PlainText);
    m_link->setWordWrap(true);
    m_link->setContentsMargins(8, 4, 8, 4);
    layout->addWidget(m_link);
    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("session.body"));
    m_empty = new QWidget(m_body);
    m_body->addWidget(m_empty);
    layout->addWidget(m_body, 1);

    // Agent notices float over the content and go away on their own.
    m_toastState = new ToastState(this);
    m_toast = new ToastView(this);
    m_toast->setState(m_toastState);
    m_signPrompt = new AgentSignPrompt(this);

    connect(m_tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (m_rebuilding || index < 0 || index >= m_manager->sessions().size())
            return;
        m_manager->activate(m_manager->sessions().at(index)->id());
    });
    connect(m_manager, &SessionManager::sessionsChanged, this, &SessionContentView::rebuildTabs);
    connect(m_manager, &SessionManager::activeSessionIdChanged, this, &SessionContentView::showActive);
    rebuildTabs();
}

void SessionContentView::rebuildTabs()
{
    // Pages of closed tabs go with them.
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if (!m_manager->sessions().contains(it.key())) {
            delete it.value();
            it = m_pages.erase(it);
        } else {
            ++it;
        }
    }
    m_rebuilding = true;
    while (m_tabs->count() > 0)
        m_tabs->removeTab(0);
    for (SessionTab *t : m_manager->sessions())
        // A host's text, not a label of ours: an ampersand is shown, never a mnemonic.
        m_tabs->addTab(QString(t->title()).replace(QLatin1Char('&'), QStringLiteral("&&")));
    m_rebuilding = false;
    // A tab bar that was empty while hidden keeps a zero height until told.
    m_tabs->updateGeometry();
    showActive();
}

void SessionContentView::showActive()
{
    SessionTab *active = m_manager->activeSession();
    const int index = active ? int(m_manager->sessions().indexOf(active)) : -1;
    m_rebuilding = true;
    m_tabs->setCurrentIndex(index);
    m_rebuilding = false;
    if (active != m_shown) {
        disconnect(m_linkWatch);
        disconnect(m_toastWatch);
        disconnect(m_promptWatch);
        m_shown = active;
        if (active) {
            m_linkWatch = connect(active, &SessionTab::linkChanged, this, &SessionContentView::updateActive);
            SSHSession *session = active->sshSession();
            m_toastWatch = connect(session, &SSHSession::agentToast, m_toastState, &ToastState::show);
            m_promptWatch = connect(session, &SSHSession::changed, this, &SessionContentView::updateSignPrompt);
        }
    }
    updateActive();
    updateSignPrompt();
}

void SessionContentView::updateSignPrompt()
{
    // Only the shown tab's request is on screen; another tab's waits for its
    // tab to come back (or for its own timeout).
    SSHSession *session = m_shown ? m_shown->sshSession() : nullptr;
    if (session && session->agentSignPrompt())
        m_signPrompt->present(session, m_shown->connectionInfo(), *session->agentSignPrompt());
    else
        m_signPrompt->withdraw();
}

void SessionContentView::updateActive()
{
    m_link->setText(m_shown ? linkText(*m_shown) : QString());
    if (m_shown && m_shown->link().kind == SessionLinkState::Kind::Connected)
        ensurePage(m_shown);
    QWidget *page = m_shown ? m_pages.value(m_shown).data() : nullptr;
    m_body->setCurrentWidget(page ? page : m_empty);
    if (auto *shell = qobject_cast<PlainShellPage *>(page))
        shell->terminal()->setWantsKeyboard(true);
}

void SessionContentView::ensurePage(SessionTab *tab)
{
    if (QWidget *page = m_pages.value(tab)) {
        // A shell that ended with the last connection gives way to a new one.
        auto *shell = qobject_cast<PlainShellPage *>(page);
        if (!shell || !shell->hasEnded())
            return;
        delete page;
        m_pages.remove(tab);
    }
    SSHSession *session = tab->sshSession();
    const auto &detection = session->quorlDetection();
    QWidget *page;
    const auto &entry = session->quorlEntry();
    const bool quorlMissing = entry && entry->kind == SSHSession::QuorlEntryState::Kind::missing;
    if (detection && detection->installed && session->mode().kind != SSHSession::Mode::Kind::plainTerminal)
        page = new QuorlStateView(session, m_body);
    else
        page = new PlainShellPage(session, m_body,
                                  quorlMissing ? PlainShellPage::Start::bySession : PlainShellPage::Start::byPage);
    m_body->addWidget(page);
    m_pages.insert(tab, page);
    // There is no quorl-missing screen here: a host without quorl gets the
    // plain terminal that screen offers, chosen as the user would choose it,
    // once the page's terminal is there to take the shell's size and output.
    if (quorlMissing)
        session->useShellInstead();
}

} // namespace kestrow
