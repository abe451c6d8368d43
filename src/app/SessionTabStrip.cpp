#include "app/SessionTabStrip.h"

#include "app/SessionManager.h"
#include "app/SessionTab.h"

namespace kestrow {

SessionTabStrip::SessionTabStrip(SessionManager *manager, QWidget *parent)
    : QTabBar(parent)
    , m_manager(manager)
{
    setObjectName(QStringLiteral("session.tabs"));
    setExpanding(false);
    setDocumentMode(true);
    connect(this, &QTabBar::currentChanged, this, [this](int index) {
        if (m_rebuilding || index < 0 || index >= m_manager->sessions().size())
            return;
        m_manager->activate(m_manager->sessions().at(index)->id());
    });
    connect(m_manager, &SessionManager::sessionsChanged, this, &SessionTabStrip::rebuild);
    connect(m_manager, &SessionManager::activeSessionIdChanged, this, &SessionTabStrip::showActive);
    rebuild();
}

void SessionTabStrip::rebuild()
{
    m_rebuilding = true;
    while (count() > 0)
        removeTab(0);
    for (SessionTab *t : m_manager->sessions())
        // A host's text, not a label of ours: an ampersand is shown, never a mnemonic.
        addTab(QString(t->title()).replace(QLatin1Char('&'), QStringLiteral("&&")));
    m_rebuilding = false;
    // A tab bar that was empty while hidden keeps a zero height until told.
    updateGeometry();
    showActive();
}

void SessionTabStrip::showActive()
{
    SessionTab *active = m_manager->activeSession();
    m_rebuilding = true;
    setCurrentIndex(active ? int(m_manager->sessions().indexOf(active)) : -1);
    m_rebuilding = false;
}

} // namespace kestrow
