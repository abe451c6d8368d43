#include "quorl/session/QuorlSession.h"

#include "quorl/WorkspaceGroups.h"

#include <QLoggingCategory>
#include <algorithm>

Q_LOGGING_CATEGORY(lcQuorlSession, "kestrow.quorl.session")

namespace kestrow {

namespace {
const QStringList kWorkspaceList{QStringLiteral("workspace"), QStringLiteral("list")};
const QString kWorkspacesKey = QStringLiteral("workspaces");

bool holdsTab(const QList<QuorlTab> &tabs, const QString &id)
{
    return std::any_of(tabs.begin(), tabs.end(), [&](const QuorlTab &t) { return t.tabId == id; });
}
bool holdsPane(const QList<QuorlPane> &panes, const QString &id)
{
    return std::any_of(panes.begin(), panes.end(), [&](const QuorlPane &p) { return p.paneId == id; });
}
QStringList paneIds(const QList<QuorlPane> &panes)
{
    QStringList ids;
    for (const QuorlPane &p : panes)
        ids.append(p.paneId);
    return ids;
}
QList<QuorlPane> panesOfTab(const QList<QuorlPane> &panes, const QString &tabId)
{
    QList<QuorlPane> kept;
    for (const QuorlPane &p : panes)
        if (p.tabId == tabId)
            kept.append(p);
    return kept;
}
} // namespace

QuorlSession::QuorlSession(QuorlClient client, QString connectionLabel, std::optional<QString> hostKey,
                           std::optional<QuorlDetection> detection, std::optional<QuorlSnapshot> snapshot,
                           QuorlSessionServices services, std::shared_ptr<SessionClock> clock, Timings timings,
                           QObject *parent)
    : QObject(parent), m_detection(std::move(detection)), m_client(std::move(client)),
      m_connectionLabel(std::move(connectionLabel)),
      m_cacheSessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()), m_services(std::move(services)),
      m_clock(std::move(clock)), m_timings(timings)
{
    m_hostKey = hostKey.value_or(m_connectionLabel);
    if (snapshot) {
        m_webPreviewMemory.clear();
        for (auto it = snapshot->webPreviews.constBegin(); it != snapshot->webPreviews.constEnd(); ++it)
            m_webPreviewMemory.insert(it.key(), it.value());
        m_zoomed = snapshot->zoomed;
        m_focusedPaneId = snapshot->paneId;
        m_restoring = std::move(snapshot);
    }
    const bool overSsh = m_client.link() && m_client.link()->kind() == QuorlLink::Kind::ssh;
    m_files = m_services.makeFileService(m_client, m_cacheSessionId, overSsh);
    m_servers = m_services.makeServerService(m_client);
}

QuorlSession::~QuorlSession()
{
    close();
}

// --- views ---------------------------------------------------------------------

void QuorlSession::setZoomed(bool zoomed)
{
    publishIfChanged(m_zoomed, zoomed, Field::zoomed);
}

void QuorlSession::setInputMode(TerminalInputMode mode)
{
    publishIfChanged(m_inputMode, mode, Field::inputMode);
}

void QuorlSession::setKeyboardRequested(bool requested)
{
    publishIfChanged(m_keyboardRequested, requested, Field::keyboardRequested);
    if (requested)
        m_keyboardResumable = false;
}

void QuorlSession::setWorkspacePicture(const QString &workspaceId, WorkspacePicture picture)
{
    auto pictures = m_workspacePictures;
    pictures.insert(workspaceId, std::move(picture));
    publishIfChanged(m_workspacePictures, std::move(pictures), Field::workspacePictures);
}

void QuorlSession::setNewSpaceRequested(bool requested)
{
    publishIfChanged(m_newSpaceRequested, requested, Field::newSpaceRequested);
}

void QuorlSession::insertOpenPrompt(const QUuid &id)
{
    if (m_openPrompts.contains(id))
        return;
    m_openPrompts.insert(id);
    Q_EMIT changed(Field::openPrompts);
}

void QuorlSession::removeOpenPrompt(const QUuid &id)
{
    if (m_openPrompts.remove(id))
        Q_EMIT changed(Field::openPrompts);
}

std::optional<bool> QuorlSession::terminalKeyboard() const
{
    if (m_inputMode == TerminalInputMode::prompt)
        return std::nullopt;
    return m_keyboardRequested;
}

// --- start and teardown ----------------------------------------------------------

void QuorlSession::start()
{
    if (m_loadTaskSet || m_closed)
        return;
    setPhase(Phase::loading());
    m_loadTaskSet = true;
    m_attachCancel = QuorlCancellation();
    (void)startSequence(++m_loadGeneration);
}

QCoro::Task<> QuorlSession::startSequence(quint64 generation)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QuorlCancellation cancel = m_attachCancel;
    const auto deadline = m_timings.attachDeadline;
    const QuorlClient::AttachOutcome outcome = co_await client.loadWorkspaces(deadline, cancel);
    if (!self || generation != self->m_loadGeneration)
        co_return;
    switch (outcome.kind) {
    case QuorlClient::AttachOutcome::Kind::notRunning:
        self->setPhase(Phase::notRunning());
        self->m_loadTaskSet = false;
        co_return;
    case QuorlClient::AttachOutcome::Kind::protocolMismatch:
        self->setPhase(Phase::protocolMismatch(outcome.mismatch.value_or(QuorlProtocolMismatch{})));
        self->m_loadTaskSet = false;
        co_return;
    case QuorlClient::AttachOutcome::Kind::ready:
        break;
    }
    co_await self->refreshWorkspaces(true);
    if (!self || generation != self->m_loadGeneration)
        co_return;
    if (self->m_phase.kind == Phase::Kind::loading)
        self->setPhase(Phase::ready());
    self->startPolling();
}

void QuorlSession::close()
{
    for (const auto &model : std::as_const(m_fileViewerModels))
        model->cancelTasks();
    m_fileViewerModels.clear();
    for (const auto &model : std::as_const(m_webPreviewModels))
        model->close();
    m_webPreviewModels.clear();

    if (!m_closed && m_files) {
        // Holds the service and the cache id, never the session.
        auto cleanUp = [](std::shared_ptr<HostFileService> files, QString sessionId,
                          std::function<void(const QString &)> remove) -> QCoro::Task<> {
            co_await files->close();
            if (remove)
                remove(sessionId);
        };
        (void)cleanUp(m_files, m_cacheSessionId, m_services.removeCacheFolder);
    }
    m_closed = true;

    m_pollCancel.cancel();
    m_refreshTaskSet = false;
    m_attachCancel.cancel();
    ++m_loadGeneration;
    m_loadTaskSet = false;

    const auto streams = std::exchange(m_streams, {});
    for (QuorlPaneStream *s : streams) {
        s->close();
        s->deleteLater();
    }
}

// --- refresh -------------------------------------------------------------------------

void QuorlSession::fail(const QString &description)
{
    if (m_phase.kind == Phase::Kind::ready)
        return;
    setPhase(Phase::error(description));
}

QCoro::Task<> QuorlSession::refreshWorkspaces(bool repick)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const auto out = co_await client.run(kWorkspaceList);
    if (!self)
        co_return;
    auto decoded = out ? QuorlDecode::result<QList<QuorlWorkspace>>(kWorkspacesKey, *out)
                       : QuorlDecode::Result<QList<QuorlWorkspace>>(std::unexpected(out.error()));
    if (!decoded) {
        self->fail(decoded.error().description());
        co_return;
    }
    const QList<QuorlWorkspace> list = std::move(*decoded);
    self->publish(self->m_workspaces, list, Field::workspaces);
    co_await self->refreshHeadBranches();
    if (!self)
        co_return;
    auto holds = [&](const QString &id) {
        return std::any_of(list.begin(), list.end(), [&](const QuorlWorkspace &w) { return w.workspaceId == id; });
    };
    if (self->m_selectedWorkspaceId && holds(*self->m_selectedWorkspaceId))
        co_return;
    std::optional<QString> picked;
    for (const QuorlWorkspace &w : list)
        if (w.focused.value_or(false)) {
            picked = w.workspaceId;
            break;
        }
    if (!picked && !list.isEmpty())
        picked = list.first().workspaceId;
    std::optional<QString> fromSnapshot;
    if (self->m_restoring)
        fromSnapshot = std::exchange(self->m_restoring->workspaceId, std::nullopt);
    const std::optional<QString> target = fromSnapshot && holds(*fromSnapshot) ? fromSnapshot : picked;
    if (!repick && self->m_selectedWorkspaceId)
        co_return;
    if (target)
        co_await self->selectWorkspace(*target);
}

QCoro::Task<> QuorlSession::refreshHeadBranches()
{
    QPointer<QuorlSession> self(this);
    QStringList paths;
    for (const WorkspaceGroups::Row &row : WorkspaceGroups::rows(m_workspaces))
        if (row.isGroupHead && row.workspace.worktree)
            paths.append(row.workspace.worktree->checkoutPath);
    if (paths.isEmpty()) {
        if (!m_headBranches.isEmpty())
            publish(m_headBranches, {}, Field::headBranches);
        co_return;
    }
    const QuorlClient client = m_client;
    auto answer = co_await client.headBranches(paths);
    if (!self || !answer)
        co_return;
    self->publishIfChanged(self->m_headBranches, std::move(*answer), Field::headBranches);
}

std::optional<QString> QuorlSession::branchLabel(const QuorlWorkspace &workspace) const
{
    if (!workspace.worktree)
        return std::nullopt;
    const auto it = m_headBranches.constFind(workspace.worktree->checkoutPath);
    if (it == m_headBranches.constEnd())
        return std::nullopt;
    if (it->startsWith(QLatin1Char('@')))
        return it->mid(1);
    return *it;
}

QCoro::Task<> QuorlSession::selectWorkspace(QString id)
{
    QPointer<QuorlSession> self(this);
    if (m_selectedWorkspaceId && *m_selectedWorkspaceId != id && m_willLeaveWorkspace)
        m_willLeaveWorkspace(*m_selectedWorkspaceId);
    rememberTopology();
    publishIfChanged(m_selectedWorkspaceId, std::optional<QString>(id), Field::selectedWorkspaceId);
    std::optional<QString> cachedSelected;
    const auto cached = m_topology.workspaces.constFind(id);
    if (cached != m_topology.workspaces.constEnd()) {
        const TopologyCache::Workspace entry = *cached;
        publishIfChanged(m_tabs, entry.tabs, Field::tabs);
        setSelectedTabId(entry.selectedTabId);
        cachedSelected = entry.selectedTabId;
        if (cachedSelected && entry.tabsById.contains(*cachedSelected))
            applyCachedTab(entry.tabsById.value(*cachedSelected));
    } else {
        setSelectedTabId(std::nullopt);
    }
    co_await loadTabs();
    if (!self)
        co_return;
    if (cachedSelected && self->m_selectedTabId == cachedSelected) {
        co_await self->loadPanes();
        if (!self)
            co_return;
    }
    const QuorlClient client = self->m_client;
    const QStringList words{QStringLiteral("workspace"), QStringLiteral("focus"), id};
    (void)co_await client.run(words);
}

QCoro::Task<> QuorlSession::selectTab(QString id)
{
    QPointer<QuorlSession> self(this);
    rememberTopology();
    setSelectedTabId(id);
    if (m_selectedWorkspaceId)
        if (auto cached = m_topology.tab(*m_selectedWorkspaceId, id))
            applyCachedTab(*cached);
    co_await loadPanes();
    if (!self)
        co_return;
    const QuorlClient client = self->m_client;
    const QStringList words{QStringLiteral("tab"), QStringLiteral("focus"), id};
    (void)co_await client.run(words);
}

void QuorlSession::rememberTopology()
{
    if (!m_selectedWorkspaceId)
        return;
    TopologyCache::Workspace entry;
    entry.tabsById = m_topology.workspaces.value(*m_selectedWorkspaceId).tabsById;
    if (m_selectedTabId)
        entry.tabsById.insert(*m_selectedTabId, TopologyCache::Tab{m_panes, m_layout, m_focusedPaneId});
    entry.tabs = m_tabs;
    entry.selectedTabId = m_selectedTabId;
    m_topology.workspaces.insert(*m_selectedWorkspaceId, std::move(entry));
}

void QuorlSession::applyCachedTab(const TopologyCache::Tab &tab)
{
    publishIfChanged(m_panes, tab.panes, Field::panes);
    publishIfChanged(m_layout, tab.layout, Field::layout);
    if (tab.focusedPaneId && holdsPane(tab.panes, *tab.focusedPaneId))
        setFocusedPaneId(tab.focusedPaneId);
    syncStreams();
}

QCoro::Task<> QuorlSession::loadTabs()
{
    QPointer<QuorlSession> self(this);
    if (!m_selectedWorkspaceId) {
        publish(m_tabs, {}, Field::tabs);
        co_return;
    }
    const QString workspaceId = *m_selectedWorkspaceId;
    const QuorlClient client = m_client;
    auto answer = co_await client.listTabs(workspaceId);
    if (!self)
        co_return;
    if (!answer) {
        self->fail(answer.error().description());
        co_return;
    }
    // The tabs of a workspace that is no longer selected would show (and pick
    // a tab from) the wrong workspace.
    if (self->m_selectedWorkspaceId != workspaceId)
        co_return;
    const QList<QuorlTab> tabs = std::move(*answer);
    self->publish(self->m_tabs, tabs, Field::tabs);
    if (self->m_selectedTabId && holdsTab(tabs, *self->m_selectedTabId))
        co_return;
    std::optional<QString> picked;
    for (const QuorlWorkspace &w : self->m_workspaces)
        if (w.workspaceId == workspaceId) {
            if (w.activeTabId && holdsTab(tabs, *w.activeTabId))
                picked = w.activeTabId;
            break;
        }
    if (!picked)
        for (const QuorlTab &t : tabs)
            if (t.focused.value_or(false)) {
                picked = t.tabId;
                break;
            }
    if (!picked && !tabs.isEmpty())
        picked = tabs.first().tabId;
    std::optional<QString> fromSnapshot;
    if (self->m_restoring)
        fromSnapshot = std::exchange(self->m_restoring->tabId, std::nullopt);
    if (fromSnapshot && holdsTab(tabs, *fromSnapshot))
        co_await self->selectTab(*fromSnapshot);
    else if (picked)
        co_await self->selectTab(*picked);
    else
        co_await self->loadPanes(); // no tab left: its panes and streams go too
}

QCoro::Task<> QuorlSession::loadPanes()
{
    QPointer<QuorlSession> self(this);
    // Only the latest load publishes: a list asked for before a pane closed
    // and answered after the reload that followed the close would bring the
    // closed pane (and its terminal) back.
    const quint64 load = ++m_paneLoad;
    const auto workspaceId = m_selectedWorkspaceId;
    const auto tabId = m_selectedTabId;
    if (!workspaceId || !tabId) {
        publish(m_layout, std::optional<QuorlLayout>(), Field::layout);
        publish(m_panes, {}, Field::panes);
        syncStreams();
        co_return;
    }
    const QuorlClient client = m_client;
    auto answer = co_await client.listPanes(*workspaceId);
    if (!self)
        co_return;
    if (!answer) {
        self->fail(answer.error().description());
        co_return;
    }
    auto moved = [&] {
        return self->m_paneLoad != load || self->m_selectedWorkspaceId != workspaceId || self->m_selectedTabId != tabId;
    };
    if (moved())
        co_return;
    const QList<QuorlPane> kept = panesOfTab(*answer, *tabId);
    std::optional<QuorlLayout> layout;
    if (!kept.isEmpty()) {
        auto fetched = co_await client.paneLayout(kept.first().paneId);
        if (!self || moved())
            co_return;
        if (fetched)
            layout = std::move(*fetched);
    }
    // The panes and their layout change together: a load that overtakes this
    // one and finds the same panes trusts that their layout and streams
    // were set up with them.
    self->publishIfChanged(self->m_panes, kept, Field::panes);
    self->publishIfChanged(self->m_layout, layout, Field::layout);
    self->focusAPaneUnlessOneIs();
    self->syncStreams();
}

void QuorlSession::focusAPaneUnlessOneIs()
{
    if (m_focusedPaneId && holdsPane(m_panes, *m_focusedPaneId))
        return;
    std::optional<QString> focus;
    if (m_layout && m_layout->focusedPaneId)
        focus = m_layout->focusedPaneId;
    if (!focus)
        for (const QuorlPane &p : m_panes)
            if (p.focused.value_or(false)) {
                focus = p.paneId;
                break;
            }
    if (!focus && !m_panes.isEmpty())
        focus = m_panes.first().paneId;
    setFocusedPaneId(focus);
}

// --- the poll ------------------------------------------------------------------------

void QuorlSession::startPolling()
{
    if (m_closed)
        return;
    m_pollCancel.cancel();
    m_pollCancel = QuorlCancellation();
    m_refreshTaskSet = true;
    (void)pollLoop(QPointer<QuorlSession>(this), m_pollCancel, m_clock, m_timings.poll);
}

QCoro::Task<> QuorlSession::pollLoop(QPointer<QuorlSession> self, QuorlCancellation cancel,
                                     std::shared_ptr<SessionClock> clock, std::chrono::milliseconds interval)
{
    // The next cycle starts `interval` after this one ended, so cycles never
    // overlap; between cycles only the weak pointer is held.
    while (!cancel.isCancelled()) {
        co_await clock->sleep(interval, cancel);
        if (cancel.isCancelled() || !self)
            co_return;
        co_await self->pollCycle(cancel);
        if (!self)
            co_return;
    }
}

QCoro::Task<> QuorlSession::pollCycle(QuorlCancellation cancel)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    const QuorlLinkPtr link = client.link();
    const QString command = client.shellCommand({QStringLiteral("agent"), QStringLiteral("list")});
    // Bounded like every other quorl reply: a host cannot grow this poll without end.
    auto ran = co_await link->exec(command, QuorlClient::kReplyByteLimit);
    if (!self || cancel.isCancelled())
        co_return;
    if (ran && ran->exitCode == 0) {
        auto agents = QuorlDecode::result<QList<QuorlAgent>>(QStringLiteral("agents"), ran->stdoutText());
        if (agents)
            self->publishIfChanged(self->m_agents, std::move(*agents), Field::agents);
    }
    co_await self->reload(cancel);
    if (!self || cancel.isCancelled())
        co_return;
    ++self->m_pollCycles;
    Q_EMIT self->pollCycleFinished();
}

QCoro::Task<> QuorlSession::reload(QuorlCancellation cancel)
{
    QPointer<QuorlSession> self(this);
    const QuorlClient client = m_client;
    auto gone = [&] { return !self || cancel.isCancelled(); };

    const auto listed = co_await client.run(kWorkspaceList);
    if (gone())
        co_return;
    if (listed) {
        if (auto list = QuorlDecode::result<QList<QuorlWorkspace>>(kWorkspacesKey, *listed)) {
            QSet<QString> live;
            for (const QuorlWorkspace &w : *list)
                live.insert(w.workspaceId);
            self->publishIfChanged(self->m_workspaces, std::move(*list), Field::workspaces);
            self->pruneWorkspaceState(live);
            co_await self->refreshHeadBranches();
            if (gone())
                co_return;
        }
    }

    const auto workspaceId = self->m_selectedWorkspaceId;
    if (!workspaceId)
        co_return;
    auto tabs = co_await client.listTabs(*workspaceId);
    if (gone())
        co_return;
    // Answers for a selection that moved meanwhile are dropped, as the loads do.
    if (tabs && self->m_selectedWorkspaceId == workspaceId)
        self->publishIfChanged(self->m_tabs, std::move(*tabs), Field::tabs);

    const auto tabId = self->m_selectedTabId;
    if (!tabId || self->m_selectedWorkspaceId != workspaceId)
        co_return;
    const quint64 load = ++self->m_paneLoad; // a pane load like the others: only the latest publishes
    auto panes = co_await client.listPanes(*workspaceId);
    if (gone() || !panes)
        co_return;
    auto moved = [&] {
        return self->m_paneLoad != load || self->m_selectedWorkspaceId != workspaceId || self->m_selectedTabId != tabId;
    };
    if (moved())
        co_return;
    QList<QuorlPane> kept = panesOfTab(*panes, *tabId);
    if (paneIds(kept) == paneIds(self->m_panes)) {
        self->publishIfChanged(self->m_panes, std::move(kept), Field::panes);
        co_return;
    }
    const QString first = kept.isEmpty() ? QString() : kept.first().paneId;
    if (first.isEmpty()) {
        self->publish(self->m_panes, std::move(kept), Field::panes);
        self->syncStreams();
        co_return;
    }
    auto layout = co_await client.paneLayout(first);
    if (gone() || moved())
        co_return;
    // Published with the layout, as in loadPanes. A load this one overtook
    // (a new tab's, a split's) no longer picks the focused pane: this one does.
    self->publish(self->m_panes, std::move(kept), Field::panes);
    self->publish(self->m_layout, layout ? std::optional<QuorlLayout>(std::move(*layout)) : std::nullopt,
                  Field::layout);
    self->focusAPaneUnlessOneIs();
    self->syncStreams();
}

// --- streams and per-workspace state ------------------------------------------------------

void QuorlSession::syncStreams()
{
    // A closed session keeps no streams, whatever a late task still asks.
    if (m_closed)
        return;
    QSet<QString> ids;
    for (const QuorlPane &p : m_panes)
        ids.insert(p.paneId);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        it.value()->close();
        it.value()->deleteLater();
        it = m_streams.erase(it);
    }
    for (const QuorlPane &p : m_panes) {
        if (m_streams.contains(p.paneId))
            continue;
        int cols = 80, rows = 24;
        if (m_layout) {
            for (const QuorlLayoutPane &lp : m_layout->panes)
                if (lp.paneId == p.paneId) {
                    cols = int(std::clamp<qint64>(lp.rect.width, 2, 100000));
                    rows = int(std::clamp<qint64>(lp.rect.height, 2, 100000));
                    break;
                }
        }
        const QuorlClient client = m_client;
        const QString paneId = p.paneId;
        auto *stream = new QuorlPaneStream(
            paneId, client.link(), cols, rows,
            [client, paneId](int c, int r) { return client.paneStreamCommand(paneId, c, r); }, this);
        stream->setResizeDebounce(m_timings.resizeDebounce);
        m_streams.insert(paneId, stream);
    }
}

void QuorlSession::pruneWorkspaceState(const QSet<QString> &live)
{
    QHash<QString, WorkspaceScreen> screens;
    for (auto it = m_workspaceScreens.constBegin(); it != m_workspaceScreens.constEnd(); ++it)
        if (live.contains(it.key()))
            screens.insert(it.key(), it.value());
    // Every poll prunes: only a change is published, as what follows the
    // screens is made again on each.
    publishIfChanged(m_workspaceScreens, std::move(screens), Field::workspaceScreens);

    auto keepLive = [&](auto &map, Field field) {
        auto copy = map;
        copy.removeIf([&](const auto &entry) { return !live.contains(entry.key()); });
        if (copy.size() != map.size())
            publish(map, std::move(copy), field);
    };
    keepLive(m_webPreviewMemory, Field::webPreviewMemory);
    m_topology.workspaces.removeIf([&](const auto &entry) { return !live.contains(entry.key()); });
    keepLive(m_workspacePictures, Field::workspacePictures);

    for (auto it = m_fileViewerModels.begin(); it != m_fileViewerModels.end();) {
        if (live.contains(it.key())) {
            ++it;
            continue;
        }
        it.value()->cancelTasks();
        it = m_fileViewerModels.erase(it);
    }
    for (auto it = m_webPreviewModels.begin(); it != m_webPreviewModels.end();) {
        if (live.contains(it.key())) {
            ++it;
            continue;
        }
        it.value()->close();
        it = m_webPreviewModels.erase(it);
    }
}

DirectoryProvider QuorlSession::directoryProvider()
{
    QPointer<QuorlSession> self(this);
    // Answers at once (no suspension), so the closure outlives its use.
    return [self]() -> QCoro::Task<std::optional<QString>> {
        co_return self ? self->currentDirectory() : std::nullopt;
    };
}

std::shared_ptr<WorkspaceFileViewer> QuorlSession::fileViewerModel(const QString &workspaceId)
{
    if (auto model = m_fileViewerModels.value(workspaceId))
        return model;
    auto model = m_services.makeFileViewer(workspaceId, m_files, directoryProvider());
    m_fileViewerModels.insert(workspaceId, model);
    return model;
}

std::shared_ptr<WorkspaceWebPreview> QuorlSession::webPreviewModel(const QString &workspaceId)
{
    if (auto model = m_webPreviewModels.value(workspaceId))
        return model;
    QPointer<QuorlSession> self(this);
    WebPreviewContext context;
    context.workspaceId = workspaceId;
    context.files = m_files;
    context.servers = m_servers;
    context.link = m_client.link();
    context.hostKey = m_hostKey;
    context.currentDirectory = directoryProvider();
    context.readMemory = [self, workspaceId]() -> std::optional<WebPreviewMemory> {
        if (!self || !self->m_webPreviewMemory.contains(workspaceId))
            return std::nullopt;
        return self->m_webPreviewMemory.value(workspaceId);
    };
    context.writeMemory = [self, workspaceId](const WebPreviewMemory &memory) {
        if (!self)
            return;
        auto copy = self->m_webPreviewMemory;
        copy.insert(workspaceId, memory);
        self->publishIfChanged(self->m_webPreviewMemory, std::move(copy), Field::webPreviewMemory);
    };
    auto model = m_services.makeWebPreview(context);
    m_webPreviewModels.insert(workspaceId, model);
    return model;
}

std::optional<QString> QuorlSession::currentDirectory() const
{
    QList<QuorlPane> candidates;
    if (m_focusedPaneId)
        for (const QuorlPane &p : m_panes)
            if (p.paneId == *m_focusedPaneId) {
                candidates.append(p);
                break;
            }
    candidates += orderedPanes();
    for (const QuorlPane &p : candidates) {
        if (p.foregroundCwd && !p.foregroundCwd->isEmpty())
            return p.foregroundCwd;
        if (p.cwd && !p.cwd->isEmpty())
            return p.cwd;
    }
    return std::nullopt;
}

QList<QuorlPane> QuorlSession::orderedPanes() const
{
    if (!m_layout)
        return m_panes;
    QList<QuorlLayoutPane> sorted = m_layout->panes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QuorlLayoutPane &a, const QuorlLayoutPane &b) {
        return std::make_pair(a.rect.y, a.rect.x) < std::make_pair(b.rect.y, b.rect.x);
    });
    QList<QuorlPane> out;
    for (const QuorlLayoutPane &lp : sorted)
        for (const QuorlPane &p : m_panes)
            if (p.paneId == lp.paneId) {
                out.append(p);
                break;
            }
    return out;
}

} // namespace kestrow
