#include "workspace/WorkspaceScreenButtons.h"

#include "quorl/session/QuorlSession.h"
#include "workspace/BarButtons.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace kestrow::workspace {

WorkspaceScreenButtons::WorkspaceScreenButtons(QuorlSession *session, QWidget *parent)
    : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("quorl.screenButtons"));
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::workspaceScreens || field == F::selectedWorkspaceId)
                rebuild();
        });
    rebuild();
}

void WorkspaceScreenButtons::rebuild()
{
    while (QLayoutItem *item = m_row->takeAt(0)) {
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    if (!m_session)
        return;
    struct Button {
        WorkspaceScreen screen;
        QString symbol;
        QString tooltip;
        QString identifier;
    };
    QList<Button> buttons{
        {WorkspaceScreen::files, QStringLiteral("folder"), QStringLiteral("Show the workspace's files"),
         QStringLiteral("quorl.fileviewer")},
        {WorkspaceScreen::web, QStringLiteral("globe"), QStringLiteral("Show the workspace's web servers"),
         QStringLiteral("quorl.webpreview")},
    };
    if (m_session->remoteDesktopAvailable())
        buttons.append({WorkspaceScreen::desktop, QStringLiteral("display"), QStringLiteral("Show this computer's screen"),
                        QStringLiteral("quorl.desktop")});
    // The active state is the one of this build.
    const WorkspaceScreen current = m_session->currentScreen();
    for (const Button &b : buttons) {
        const bool active = current == b.screen;
        QToolButton *button = iconButton(this, b.symbol, active ? QStringLiteral("Back to the terminal") : b.tooltip,
                                         QSize(32, 28));
        button->setObjectName(active ? b.identifier + QStringLiteral(".terminal") : b.identifier);
        setButtonInk(button, active);
        connect(button, &QToolButton::clicked, this, [session = m_session, screen = b.screen, active] {
            if (session)
                session->setScreen(active ? WorkspaceScreen::terminal : screen);
        });
        m_row->addWidget(button);
    }
}

} // namespace kestrow::workspace
