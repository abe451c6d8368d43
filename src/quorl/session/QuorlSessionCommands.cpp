// The user's commands on a quorl session: focus moves, reveals, digit and
// adjacent selection, creating, renaming and closing, splits and screens.
#include "quorl/session/QuorlSession.h"

#include "quorl/WorkspaceGroups.h"

#include <algorithm>

namespace kestrow {

const QString QuorlSession::kSplitRatio = QString::asprintf("%.3f", 0.5);

namespace {
bool holdsPaneId(const QList<QuorlPane> &panes, const QString &id)
{
    return std::any_of(panes.begin(), panes.end(), [&](const QuorlPane &p) { return p.paneId == id; });
}
} // namespace

WorkspaceScreen QuorlSession::currentScreen() const
{
    if (!m_selectedWorkspaceId)
        return WorkspaceScreen::terminal;
    return m_workspaceScreens.value(*m_selectedWorkspaceId, WorkspaceScreen::terminal);
}

void QuorlSession::setScreen(WorkspaceScreen screen)
{
    if (!m_selectedWorkspaceId)
        return;
    if (screen == WorkspaceScreen::desktop && !m_remoteDesktopAvailable)
        return;
    auto screens = m_workspaceScreens;
    if (screen == WorkspaceScreen::terminal)
        screens.remove(*m_selectedWorkspaceId);
    else
        screens.insert(*m_selectedWorkspaceId, screen);
    publishIfChanged(m_workspaceScreens, std::move(screens), Field::workspaceScreens);
}

void QuorlSession::focusPane(const QString &paneId)
{
    if (!holdsPaneId(m_panes, paneId))
        return;
    setFocusedPaneId(paneId);
    std::optional<QuorlLayout> layout;
    if (m_layout && std::any_of(m_layout->panes.begin(), m_layout->panes.end(),
                                [&](const QuorlLayoutPane &p) { return p.paneId == paneId; }))
        layout = m_layout;
    (void)requestFocus(paneId, std::move(layout));
}

QCoro::Task<> QuorlSession::requestFocus(QString paneId, std::optional<QuorlLayout> layout)
{
    m_waitingFocus = FocusRequest{std::move(paneId), std::move(layout)};
    if (m_sendingFocus)
        co_return; // the running sender takes it next
    m_sendingFocus = true;
    co_await sendFocusRequests(QPointer<QuorlSession>(this));
}

QCoro::Task<> QuorlSession::sendFocusRequests(QPointer<QuorlSession> self)
{
    while (self && self->m_waitingFocus) {
        FocusRequest next = std::move(*self->m_waitingFocus);
        self->m_waitingFocus.reset();
        const QuorlClient client = self->m_client;
        // A failure changes nothing here.
        (void)co_await client.focusPane(next.paneId, next.layout);
    }
    if (self)
        self->m_sendingFocus = false;
}

void QuorlSession::movePaneFocus(PaneDirection direction)
{
    if (!m_focusedPaneId || !m_layout)
        return;
    PaneDirections::Rects rects;
    for (const QuorlLayoutPane &p : m_layout->panes)
        if (!rects.contains(p.paneId))
            rects.insert(p.paneId, p.rect);
    if (const auto next = PaneDirections::neighbor(*m_focusedPaneId, direction, rects))
        focusPane(*next);
}

QCoro::Task<> QuorlSession::revealNotificationTarget(QuorlSnapshot snapshot)
{
    return revealTarget(snapshot.workspaceId, snapshot.tabId, snapshot.paneId, true);
}

QCoro::Task<> QuorlSession::revealAgent(QuorlAgent agent)
{
    return revealTarget(agent.workspaceId, agent.tabId, agent.paneId, false);
}

QCoro::Task<> QuorlSession::revealTarget(std::optional<QString> workspaceId, std::optional<QString> tabId,
                                         std::optional<QString> paneId, bool checkMembership)
{
    QPointer<QuorlSession> self(this);
    if (workspaceId && m_selectedWorkspaceId != workspaceId) {
        const bool listed = std::any_of(m_workspaces.begin(), m_workspaces.end(),
                                        [&](const QuorlWorkspace &w) { return w.workspaceId == *workspaceId; });
        if (listed || !checkMembership) {
            co_await selectWorkspace(*workspaceId);
            if (!self)
                co_return;
        }
    }
    if (tabId && self->m_selectedTabId != tabId) {
        const bool listed = std::any_of(self->m_tabs.begin(), self->m_tabs.end(),
                                        [&](const QuorlTab &t) { return t.tabId == *tabId; });
        if (listed || !checkMembership) {
            co_await self->selectTab(*tabId);
            if (!self)
                co_return;
        }
    }
    if (!paneId)
        co_return;
    if (checkMembership && !holdsPaneId(self->m_panes, *paneId))
        co_return;
    self->setFocusedPaneId(paneId);
    if (self->m_compactPreferred)
        self->setZoomed(true);
    co_await self->requestFocus(*paneId, std::nullopt);
}

void QuorlSession::selectWorkspaceNumber(int digit)
{
    const auto rows = WorkspaceGroups::rows(m_workspaces);
    const auto index = ShortcutRules::index(digit, int(rows.size()));
    if (!index || rows.at(*index).id() == m_selectedWorkspaceId)
        return;
    (void)selectWorkspace(rows.at(*index).id());
}

void QuorlSession::selectTabNumber(int digit)
{
    const auto index = ShortcutRules::index(digit, int(m_tabs.size()));
    if (!index || m_tabs.at(*index).tabId == m_selectedTabId)
        return;
    (void)selectTab(m_tabs.at(*index).tabId);
}

void QuorlSession::selectAdjacentTab(bool forward)
{
    std::optional<int> current;
    if (m_selectedTabId)
        for (int i = 0; i < m_tabs.size(); ++i)
            if (m_tabs.at(i).tabId == *m_selectedTabId) {
                current = i;
                break;
            }
    if (const auto next = ShortcutRules::wrappedIndex(current, int(m_tabs.size()), forward))
        (void)selectTab(m_tabs.at(*next).tabId);
}

QCoro::Task<QuorlDecode::Result<void>> QuorlSession::newTab(std::optional<QString> label)
{
    QPointer<QuorlSession> self(this);
    if (!m_selectedWorkspaceId)
        co_return QuorlDecode::Result<void>();
    const QuorlClient client = m_client;
    const auto out = co_await client.run(client.tabCreateArguments(*m_selectedWorkspaceId, label));
    if (!out)
        co_return std::unexpected(out.error());
    auto tab = QuorlDecode::result<QuorlTab>(QStringLiteral("tab"), *out);
    if (!tab)
        co_return std::unexpected(tab.error());
    if (!self)
        co_return QuorlDecode::Result<void>();
    co_await self->loadTabs();
    if (self)
        co_await self->selectTab(tab->tabId);
    co_return QuorlDecode::Result<void>();
}

QCoro::Task<QuorlDecode::Result<void>> QuorlSession::renameTab(QString tabId, QString label)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QStringList words{QStringLiteral("tab"), QStringLiteral("rename"), tabId, label};
    const auto out = co_await client.run(words);
    if (!out)
        co_return std::unexpected(out.error());
    if (self)
        co_await self->loadTabs();
    co_return QuorlDecode::Result<void>();
}

QCoro::Task<QuorlDecode::Result<void>> QuorlSession::createWorkspace(QString label)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    QStringList words{QStringLiteral("workspace"), QStringLiteral("create"), QStringLiteral("--no-focus")};
    if (!label.isEmpty())
        words << QStringLiteral("--label") << label;
    const auto out = co_await client.run(words);
    if (!out)
        co_return std::unexpected(out.error());
    auto workspace = QuorlDecode::result<QuorlWorkspace>(QStringLiteral("workspace"), *out);
    if (!workspace)
        co_return std::unexpected(workspace.error());
    auto rootPane = QuorlDecode::result<QuorlPane>(QStringLiteral("root_pane"), *out);
    if (!rootPane)
        co_return std::unexpected(rootPane.error());
    if (!self)
        co_return QuorlDecode::Result<void>();
    co_await self->refreshWorkspaces(false);
    if (self)
        co_await self->selectWorkspace(workspace->workspaceId);
    co_return QuorlDecode::Result<void>();
}

QCoro::Task<QuorlDecode::Result<void>> QuorlSession::renameWorkspace(QString workspaceId, QString label)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QStringList words{QStringLiteral("workspace"), QStringLiteral("rename"), workspaceId, label};
    const auto out = co_await client.run(words);
    if (!out)
        co_return std::unexpected(out.error());
    if (self)
        co_await self->refreshWorkspaces(false);
    co_return QuorlDecode::Result<void>();
}

QCoro::Task<QuorlDecode::Result<void>> QuorlSession::openWorktree(QString workspaceId, QString path)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    auto opened = co_await client.openWorktree(workspaceId, path);
    if (!opened)
        co_return std::unexpected(opened.error());
    if (!self)
        co_return QuorlDecode::Result<void>();
    const QString id = opened->created.workspace.workspaceId;
    if (!opened->alreadyOpen) {
        co_await self->refreshWorkspaces(false);
        if (!self)
            co_return QuorlDecode::Result<void>();
    }
    co_await self->selectWorkspace(id);
    co_return QuorlDecode::Result<void>();
}

QCoro::Task<> QuorlSession::closeTab(QString tabId)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QStringList words{QStringLiteral("tab"), QStringLiteral("close"), tabId};
    (void)co_await client.run(words);
    if (!self)
        co_return;
    if (self->m_selectedWorkspaceId)
        self->m_topology.removeTab(*self->m_selectedWorkspaceId, tabId);
    if (self->m_selectedTabId == tabId)
        self->setSelectedTabId(std::nullopt);
    co_await self->loadTabs();
}

void QuorlSession::splitFocusedPane(const QString &direction)
{
    if (!m_focusedPaneId)
        return;
    auto split = [](QPointer<QuorlSession> self, QuorlClient client, QString paneId,
                    QString direction) -> QCoro::Task<> {
        const QStringList words{QStringLiteral("pane"), QStringLiteral("split"), paneId,
                                   QStringLiteral("--direction"), direction, QStringLiteral("--no-focus"),
                                   QStringLiteral("--ratio"), kSplitRatio};
        (void)co_await client.run(words);
        if (self)
            co_await self->loadPanes();
    };
    (void)split(QPointer<QuorlSession>(this), m_client, *m_focusedPaneId, direction);
}

QCoro::Task<> QuorlSession::closePane(QString paneId)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QStringList words{QStringLiteral("pane"), QStringLiteral("close"), paneId};
    (void)co_await client.run(words);
    if (self)
        co_await self->loadPanes();
}

void QuorlSession::closeFocusedPane()
{
    if (m_panes.size() < 2 || !m_focusedPaneId)
        return;
    (void)closePane(*m_focusedPaneId);
}

ShortcutContext QuorlSession::shortcutContext(bool compact) const
{
    ShortcutContext c;
    c.mode = ShortcutContext::Mode::quorlReady;
    c.screen = currentScreen();
    c.tabCount = int(m_tabs.size());
    c.paneCount = int(m_panes.size());
    c.compact = compact;
    c.hasFocusedPane = m_focusedPaneId && holdsPaneId(m_panes, *m_focusedPaneId);
    c.hasLayout = m_layout.has_value();
    c.promptOpen = !m_openPrompts.isEmpty();
    return c;
}

} // namespace kestrow
