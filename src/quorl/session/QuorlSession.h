#pragma once

#include "quorl/PaneDirection.h"
#include "quorl/QuorlClient.h"
#include "quorl/QuorlPaneStream.h"
#include "quorl/QuorlRecords.h"
#include "quorl/session/QuorlSessionServices.h"
#include "quorl/session/QuorlSnapshot.h"
#include "quorl/session/SessionClock.h"
#include "quorl/session/ShortcutRules.h"
#include "quorl/session/TerminalInputMode.h"
#include "quorl/session/TopologyCache.h"
#include "quorl/session/WorkspacePicture.h"
#include "quorl/session/WorkspaceScreen.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrow {

// The waits of a session; tests shorten them and move a manual clock.
struct QuorlSessionTimings {
    std::chrono::milliseconds poll{2000};
    std::chrono::milliseconds attachDeadline{8000};
    std::chrono::milliseconds resizeDebounce{200};
};

// One connected host's quorl state: its workspaces, the tabs of the selected
// workspace, the panes and layout of the selected tab, its agents and the
// selection; refreshed by a poll, with one pane stream per pane and the
// per-workspace models. Main thread only; views watch `changed`.
//
// Every task the session starts guards it weakly: destroying the session in
// the middle of a host request is safe, and the late answer changes nothing.
class QuorlSession final : public QObject
{
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { loading, notRunning, ready, error, protocolMismatch };
        Kind kind = Kind::loading;
        QString errorText;                           // error
        std::optional<QuorlProtocolMismatch> mismatch; // protocolMismatch

        static Phase loading() { return {}; }
        static Phase notRunning() { return {Kind::notRunning, {}, std::nullopt}; }
        static Phase ready() { return {Kind::ready, {}, std::nullopt}; }
        static Phase error(QString text) { return {Kind::error, std::move(text), std::nullopt}; }
        static Phase protocolMismatch(QuorlProtocolMismatch m) { return {Kind::protocolMismatch, {}, std::move(m)}; }
        bool operator==(const Phase &) const = default;
    };

    // The published values, named in `changed`.
    enum class Field {
        workspaces, tabs, panes, layout, agents, headBranches, selectedWorkspaceId, selectedTabId, focusedPaneId,
        zoomed, inputMode, keyboardRequested, phase, webPreviewMemory, workspaceScreens, workspacePictures,
        newSpaceRequested, openPrompts,
    };
    Q_ENUM(Field)

    using Timings = QuorlSessionTimings;

    QuorlSession(QuorlClient client, QString connectionLabel, std::optional<QString> hostKey,
                 std::optional<QuorlDetection> detection, std::optional<QuorlSnapshot> snapshot,
                 QuorlSessionServices services = QuorlSessionServices::standard(),
                 std::shared_ptr<SessionClock> clock = SessionClock::system(), Timings timings = {},
                 QObject *parent = nullptr);
    ~QuorlSession() override;

    // --- published state
    const QList<QuorlWorkspace> &workspaces() const { return m_workspaces; }
    const QList<QuorlTab> &tabs() const { return m_tabs; }
    const QList<QuorlPane> &panes() const { return m_panes; }
    const std::optional<QuorlLayout> &layout() const { return m_layout; }
    const QList<QuorlAgent> &agents() const { return m_agents; }
    const QHash<QString, QString> &headBranches() const { return m_headBranches; }
    const std::optional<QString> &selectedWorkspaceId() const { return m_selectedWorkspaceId; }
    const std::optional<QString> &selectedTabId() const { return m_selectedTabId; }
    const std::optional<QString> &focusedPaneId() const { return m_focusedPaneId; }
    bool zoomed() const { return m_zoomed; }
    TerminalInputMode inputMode() const { return m_inputMode; }
    bool keyboardRequested() const { return m_keyboardRequested; }
    const Phase &phase() const { return m_phase; }
    const std::optional<QuorlDetection> &detection() const { return m_detection; }
    const QHash<QString, WebPreviewMemory> &webPreviewMemory() const { return m_webPreviewMemory; }
    const QHash<QString, WorkspaceScreen> &workspaceScreens() const { return m_workspaceScreens; }
    const QHash<QString, WorkspacePicture> &workspacePictures() const { return m_workspacePictures; }
    bool newSpaceRequested() const { return m_newSpaceRequested; }
    const QSet<QUuid> &openPrompts() const { return m_openPrompts; }

    // --- what the views set
    void setZoomed(bool zoomed);
    void setInputMode(TerminalInputMode mode);
    void setKeyboardRequested(bool requested);
    bool keyboardResumable() const { return m_keyboardResumable; }
    void setKeyboardResumable(bool resumable) { m_keyboardResumable = resumable; }
    bool UIIsCompactPreferred() const { return m_compactPreferred; }
    void setUIIsCompactPreferred(bool compact) { m_compactPreferred = compact; }
    void setWillLeaveWorkspace(std::function<void(const QString &)> f) { m_willLeaveWorkspace = std::move(f); }
    void setWorkspacePicture(const QString &workspaceId, WorkspacePicture picture);
    void setNewSpaceRequested(bool requested);
    void insertOpenPrompt(const QUuid &id);
    void removeOpenPrompt(const QUuid &id);
    // Set by the SSH session: its remote-desktop model (none once it is gone)
    // and whether the host offers one.
    void setRemoteDesktop(std::function<RemoteDesktopModel *()> f) { m_remoteDesktop = std::move(f); }
    RemoteDesktopModel *remoteDesktop() const { return m_remoteDesktop ? m_remoteDesktop() : nullptr; }
    void setRemoteDesktopAvailable(bool available) { m_remoteDesktopAvailable = available; }
    bool remoteDesktopAvailable() const { return m_remoteDesktopAvailable; }

    // --- unpublished state
    const QuorlClient &client() const { return m_client; }
    const QString &connectionLabel() const { return m_connectionLabel; }
    const QString &hostKey() const { return m_hostKey; }
    const QString &cacheSessionId() const { return m_cacheSessionId; }
    const TopologyCache &topology() const { return m_topology; }
    const std::optional<QuorlSnapshot> &restoring() const { return m_restoring; }
    const std::shared_ptr<HostFileService> &files() const { return m_files; }
    const std::shared_ptr<HostServerService> &servers() const { return m_servers; }
    bool isLoading() const { return m_loadTaskSet; }
    bool isPolling() const { return m_refreshTaskSet; }
    // Finished poll cycles (tests and the benchmark count them).
    int pollCycles() const { return m_pollCycles; }

    // --- start, refresh, teardown
    void start();
    void close();
    QCoro::Task<> refreshWorkspaces(bool repick);
    QCoro::Task<> refreshHeadBranches();
    QCoro::Task<> selectWorkspace(QString id);
    QCoro::Task<> selectTab(QString id);
    QCoro::Task<> loadTabs();
    QCoro::Task<> loadPanes();
    // Keeps the focused pane when it is still listed; otherwise focuses the
    // one the layout or the list marks as focused, else the first.
    void focusAPaneUnlessOneIs();
    void startPolling();
    void fail(const QString &description);
    void rememberTopology();
    void applyCachedTab(const TopologyCache::Tab &tab);
    void syncStreams();
    QuorlPaneStream *stream(const QString &paneId) const { return m_streams.value(paneId); }
    QList<QString> streamIds() const { return m_streams.keys(); }
    void pruneWorkspaceState(const QSet<QString> &live);
    std::shared_ptr<WorkspaceFileViewer> fileViewerModel(const QString &workspaceId);
    std::shared_ptr<WorkspaceWebPreview> webPreviewModel(const QString &workspaceId);
    bool hasFileViewerModel(const QString &workspaceId) const { return m_fileViewerModels.contains(workspaceId); }
    bool hasWebPreviewModel(const QString &workspaceId) const { return m_webPreviewModels.contains(workspaceId); }
    std::optional<QString> currentDirectory() const;
    QList<QuorlPane> orderedPanes() const;
    std::optional<QString> branchLabel(const QuorlWorkspace &workspace) const;
    std::optional<bool> terminalKeyboard() const;

    // --- the user's commands
    WorkspaceScreen currentScreen() const;
    void setScreen(WorkspaceScreen screen);
    void focusPane(const QString &paneId);
    void movePaneFocus(PaneDirection direction);
    QCoro::Task<> revealNotificationTarget(QuorlSnapshot snapshot);
    QCoro::Task<> revealAgent(QuorlAgent agent);
    void selectWorkspaceNumber(int digit);
    void selectTabNumber(int digit);
    void selectAdjacentTab(bool forward);
    QCoro::Task<QuorlDecode::Result<void>> newTab(std::optional<QString> label);
    QCoro::Task<QuorlDecode::Result<void>> renameTab(QString tabId, QString label);
    QCoro::Task<QuorlDecode::Result<void>> createWorkspace(QString label);
    QCoro::Task<QuorlDecode::Result<void>> renameWorkspace(QString workspaceId, QString label);
    QCoro::Task<QuorlDecode::Result<void>> openWorktree(QString workspaceId, QString path);
    QCoro::Task<> closeTab(QString tabId);
    void splitFocusedPane(const QString &direction);
    QCoro::Task<> closePane(QString paneId);
    void closeFocusedPane();
    ShortcutContext shortcutContext(bool compact) const;

    static const QString kSplitRatio; // "0.500"

Q_SIGNALS:
    void changed(QuorlSession::Field field);
    void pollCycleFinished();

private:
    QCoro::Task<> startSequence(quint64 generation);
    static QCoro::Task<> pollLoop(QPointer<QuorlSession> self, QuorlCancellation cancel,
                                  std::shared_ptr<SessionClock> clock, std::chrono::milliseconds interval);
    QCoro::Task<> pollCycle(QuorlCancellation cancel);
    QCoro::Task<> reload(QuorlCancellation cancel);
    QCoro::Task<> revealTarget(std::optional<QString> workspaceId, std::optional<QString> tabId,
                               std::optional<QString> paneId, bool checkMembership);
    // Sends this focus after the one quorl is busy with, or at once; done
    // when the requests sent by this call are.
    QCoro::Task<> requestFocus(QString paneId, std::optional<QuorlLayout> layout);
    static QCoro::Task<> sendFocusRequests(QPointer<QuorlSession> self);
    DirectoryProvider directoryProvider();

    template <class T>
    void publish(T &slot, T value, Field field)
    {
        slot = std::move(value);
        Q_EMIT changed(field);
    }
    template <class T>
    void publishIfChanged(T &slot, T value, Field field)
    {
        if (slot == value)
            return;
        publish(slot, std::move(value), field);
    }
    void setPhase(Phase phase) { publishIfChanged(m_phase, std::move(phase), Field::phase); }
    void setFocusedPaneId(std::optional<QString> id)
    {
        publishIfChanged(m_focusedPaneId, std::move(id), Field::focusedPaneId);
    }
    void setSelectedTabId(std::optional<QString> id)
    {
        publishIfChanged(m_selectedTabId, std::move(id), Field::selectedTabId);
    }

    QList<QuorlWorkspace> m_workspaces;
    QList<QuorlTab> m_tabs;
    QList<QuorlPane> m_panes;
    std::optional<QuorlLayout> m_layout;
    QList<QuorlAgent> m_agents;
    QHash<QString, QString> m_headBranches;
    std::optional<QString> m_selectedWorkspaceId;
    std::optional<QString> m_selectedTabId;
    std::optional<QString> m_focusedPaneId;
    bool m_zoomed = false;
    TerminalInputMode m_inputMode = TerminalInputMode::keyboard;
    bool m_keyboardRequested = true;
    bool m_keyboardResumable = false;
    Phase m_phase;
    std::optional<QuorlDetection> m_detection;
    QuorlClient m_client;
    QString m_connectionLabel;
    QString m_cacheSessionId;
    QuorlSessionServices m_services;
    std::shared_ptr<HostFileService> m_files;
    std::shared_ptr<HostServerService> m_servers;
    QString m_hostKey;
    QHash<QString, WebPreviewMemory> m_webPreviewMemory;
    QHash<QString, WorkspaceScreen> m_workspaceScreens;
    QHash<QString, std::shared_ptr<WorkspaceFileViewer>> m_fileViewerModels;
    QHash<QString, std::shared_ptr<WorkspaceWebPreview>> m_webPreviewModels;
    QHash<QString, QuorlPaneStream *> m_streams;
    TopologyCache m_topology;
    std::optional<QuorlSnapshot> m_restoring;
    std::function<RemoteDesktopModel *()> m_remoteDesktop;
    bool m_remoteDesktopAvailable = false;
    bool m_compactPreferred = false;
    QHash<QString, WorkspacePicture> m_workspacePictures;
    std::function<void(const QString &)> m_willLeaveWorkspace;
    bool m_newSpaceRequested = false;
    QSet<QUuid> m_openPrompts;
    // Focus goes to quorl one request at a time, the latest waiting one next:
    // two walks of quorl's focus at once could leave it on the older pane.
    struct FocusRequest {
        QString paneId;
        std::optional<QuorlLayout> layout;
    };
    std::optional<FocusRequest> m_waitingFocus;
    bool m_sendingFocus = false;

    std::shared_ptr<SessionClock> m_clock;
    Timings m_timings;
    bool m_loadTaskSet = false;    // the start sequence runs or attached
    quint64 m_paneLoad = 0;        // the latest pane load; an older one publishes nothing
    quint64 m_loadGeneration = 0;  // a start sequence of an older generation changes nothing
    QuorlCancellation m_attachCancel;
    bool m_refreshTaskSet = false;
    QuorlCancellation m_pollCancel;
    int m_pollCycles = 0;
    bool m_closed = false;
};

} // namespace kestrow
