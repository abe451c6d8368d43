#include "workspace/ShortcutWiring.h"

#include "quorl/session/QuorlSession.h"
#include "terminal/CommandHintMonitor.h"
#include "terminal/Prompts.h"
#include "workspace/PromptPresence.h"
#include "workspace/ShortcutBadge.h"

#include <QEvent>
#include <QWidget>

namespace kestrow::workspace {

namespace {

QList<ShortcutWiring *> &liveWirings()
{
    static QList<ShortcutWiring *> list;
    return list;
}

} // namespace

ShortcutWiringNotifier *ShortcutWiring::notifier()
{
    static auto *n = new ShortcutWiringNotifier;
    return n;
}

ShortcutWiring *ShortcutWiring::focusedIn(const QWidget *window)
{
    if (!window)
        return nullptr;
    for (ShortcutWiring *w : liveWirings())
        if (w->m_visible && w->m_screen && w->m_screen->isVisible() && w->m_screen->window() == window)
            return w;
    return nullptr;
}

ShortcutWiring::ShortcutWiring(QWidget *screen, QuorlSession *session, CommandHintMonitor *hints,
                               std::function<void()> toggleSidebar)
    : QObject(screen)
    , m_screen(screen)
    , m_session(session)
    , m_monitor(hints)
    , m_toggleSidebar(std::move(toggleSidebar))
{
    liveWirings().append(this);
    m_hints = new CommandHints(this);
    setCommandHints(screen, m_hints);
    if (m_monitor)
        connect(m_monitor, &CommandHintMonitor::visibleChanged, m_hints, &CommandHints::setVisible);

    m_spacePrompt = new NamePromptView(screen);
    m_spacePrompt->setTracker(quorlPromptTracker(screen));

    if (session)
        connect(session, &QuorlSession::changed, this,
                [this](QuorlSession::Field field) { sessionChanged(int(field)); });
    // The window the screen sits in, found again whenever the screen moves or
    // shows, and its closing.
    screen->installEventFilter(this);
    updateWindow();
    if (m_monitor)
        m_monitor->start();
    updateHints();
}

ShortcutWiring::~ShortcutWiring()
{
    liveWirings().removeAll(this);
    if (m_monitor)
        m_monitor->stop();
    if (m_visible)
        announce();
}

CommandHintMonitor *ShortcutWiring::monitor() const
{
    return m_monitor;
}

QuorlSession *ShortcutWiring::session() const
{
    return m_session;
}

void ShortcutWiring::announce()
{
    Q_EMIT notifier()->published();
}

void ShortcutWiring::setVisible(bool visible)
{
    if (m_visible == visible)
        return;
    m_visible = visible;
    updateHints();
    announce();
}

bool ShortcutWiring::hintCondition() const
{
    return m_visible && m_session && m_session->phase().kind == QuorlSession::Phase::Kind::ready
        && m_session->openPrompts().isEmpty() && m_session->currentScreen() != WorkspaceScreen::desktop;
}

void ShortcutWiring::updateHints()
{
    if (!m_monitor)
        return;
    const bool condition = hintCondition();
    m_monitor->setEnabled(condition);
    if (!condition) {
        m_monitor->resetState();
        m_monitor->refresh();
    }
    m_lastCondition = condition;
}

void ShortcutWiring::updateWindow()
{
    QWidget *window = m_screen ? m_screen->window() : nullptr;
    if (window == m_window)
        return;
    // The screen keeps its own watch while it is its own window.
    if (m_window && m_window != m_screen)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window && m_window != m_screen)
        m_window->installEventFilter(this);
    if (m_monitor) {
        m_monitor->setWindow(window);
        m_monitor->resetState();
        m_monitor->refresh();
    }
    if (m_visible)
        announce();
}

bool ShortcutWiring::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close && m_monitor) {
        m_monitor->resetState();
        m_monitor->refresh();
    }
    if (watched == m_screen) {
        if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
            updateWindow();
        // A screen that shows or goes with its window's page publishes or
        // stops publishing.
        if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && m_visible)
            announce();
    }
    return false;
}

void ShortcutWiring::sessionChanged(int field)
{
    using F = QuorlSession::Field;
    switch (F(field)) {
    case F::newSpaceRequested:
        if (m_session && m_session->newSpaceRequested()) {
            m_session->setNewSpaceRequested(false);
            openSpacePrompt();
        }
        break;
    case F::phase:
    case F::openPrompts:
    case F::workspaceScreens:
    case F::selectedWorkspaceId:
        updateHints();
        break;
    default:
        break;
    }
}

void ShortcutWiring::openSpacePrompt()
{
    NamePrompt prompt;
    prompt.title = tr("New Space");
    prompt.confirm = tr("Create");
    prompt.placeholder = tr("Name");
    prompt.failureTitle = tr("Couldn't create space");
    QPointer<QuorlSession> session = m_session;
    prompt.action = [session](QString name) -> QCoro::Task<Result<>> {
        if (!session)
            co_return Result<>{};
        const QuorlDecode::Result<void> made = co_await session->createWorkspace(std::move(name));
        if (!made)
            co_return fail(made.error().description());
        co_return Result<>{};
    };
    m_spacePrompt->setPrompt(std::move(prompt));
}

} // namespace kestrow::workspace
