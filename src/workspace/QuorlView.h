#pragma once

#include "workspace/QuorlTerminalStore.h"

#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QVariantAnimation;
class QVBoxLayout;

namespace kestrow {
class QuorlPaneContainer;
class RemoteDesktopModel;
class QuorlSession;
class SessionVisibilityWatcher;
class UserDefaults;
class RemoteDesktopScreen;
}

namespace kestrow::workspace {

class PromptPresenceModifier;
class QuorlTabBar;
class QuorlProtocolMismatchView;

// The screen a session tab shows while its host runs quorl. Until the
// session is ready it shows the phase (connecting, no server, quorl's error,
// protocol mismatch; each but the first with Retry). Once ready it shows the
// sidebar column (full sidebar or icon rail, with the collapse toggle) beside
// the detail column, which shows the selected workspace's current screen:
// its terminals (tab bar above the pane area), files, web preview or remote
// desktop. It owns the pane terminals of its panes.
//
// The session decides the phase, the workspace and its screen; the screen
// follows what the session publishes. Main thread only.
class QuorlView : public QWidget {
    Q_OBJECT
public:
    // The user-defaults key of the sidebar setting (true or absent: the full
    // sidebar; false: the icon rail); one value for every window.
    static const QString sidebarVisibleKey;

    struct Options {
        // The standard user defaults when not given.
        std::shared_ptr<UserDefaults> defaults;
        // The application's pane terminals when not given.
        QuorlTerminalStore::MakeTerminal makeTerminal;
        // Whether the desktop asks for less motion; the desktop's own
        // preference when not given.
        std::function<bool()> reduceMotion;
    };

    explicit QuorlView(QuorlSession *session, QWidget *parent = nullptr);
    QuorlView(QuorlSession *session, Options options, QWidget *parent = nullptr);
    ~QuorlView() override;

    // Whether this session's tab is the one on display (from the session
    // content). The pane area sees it narrowed: hidden while the overview
    // covers it.
    void setSessionIsVisible(bool visible);
    // As given, and as the widget tree above says.
    bool sessionIsVisible() const;
    // Ready and on display.
    bool isLive() const;

    QuorlTerminalStore *terminals() { return &m_terminals; }
    QuorlSession *session() const;

    // The sidebar setting; the toggle and the collapse gesture flip it.
    bool sidebarVisible() const;
    void setSidebarVisible(bool visible);
    void toggleSidebar();

    // The last size of the pane area with both sides above zero (zero until
    // the first): a collapsed or hidden area keeps the last real size.
    QSizeF paneAreaSize() const { return m_paneAreaSize; }

    // The all-workspaces overview laid over the screen.
    bool overviewOpen() const { return m_overview != nullptr; }
    void openOverview();
    // Fades (and scales) the overview away; at once when not `animated`.
    void closeOverview(bool animated = true);
    // What the window's "Show All Workspaces" calls: the overview toggle while
    // live, none otherwise.
    std::function<void()> showAllWorkspacesAction();

    // Starts the session's attach again (nothing while one still runs).
    void retry();

    // The parts, for the window and tests.
    QWidget *currentPhaseScreen() const;
    QuorlProtocolMismatchView *mismatchView() const { return m_mismatch; }
    QuorlPaneContainer *paneContainer() const { return m_paneContainer; }
    QSplitter *splitView() const { return m_split; }
    QWidget *sidebarColumn() const { return m_sidebarColumn; }
    QWidget *sidebarContent() const { return m_sidebarContent; }
    QToolButton *sidebarToggle() const { return m_sidebarToggle; }
    QWidget *currentDetail() const;
    QWidget *overview() const { return m_overview; }
    // The overview on its way out, until its closing animation ends.
    QWidget *closingOverview() const { return m_closingOverview; }
    QuorlTabBar *tabBar() const { return m_tabBar; }

    // The command-key hints are shown: the sidebar or rail and the tab bar
    // show their digit badges (the shortcut wiring sets it).
    void setCommandHintsVisible(bool visible);
    bool commandHintsVisible() const { return m_hintsVisible; }

    // Copies the visible cells of the selected workspace's pane terminals and
    // renders its thumbnail on a worker, stored in the session's pictures.
    // Nothing unless `workspaceId` is selected and shows its terminals.
    void captureWorkspacePicture(const QString &workspaceId);

Q_SIGNALS:
    // The session is about to leave this workspace for another: the moment to
    // take its thumbnail.
    void leavingWorkspace(const QString &workspaceId);
    void paneAreaSizeChanged(QSizeF size);
    // sessionIsVisible() changed.
    void sessionIsVisibleChanged(bool visible);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildLoading();
    QWidget *buildNotRunning();
    QWidget *buildError();
    QWidget *buildSplitView();
    QWidget *buildTerminalLayout();
    QWidget *buildUnavailable(const QString &name, const QString &message);
    void showPhase();
    void showSidebar();
    void showDetail();
    void showFiles(const QString &workspace);
    void showWeb(const QString &workspace);
    void showDesktop(RemoteDesktopModel *desktopModel);
    // Takes a screen out of the detail column and deletes it once control is back in the event loop.
    void retireScreen(QPointer<QWidget> &screen);
    void applyVisibility();
    void sessionChanged(int field);

    QPointer<QuorlSession> m_session;
    std::shared_ptr<UserDefaults> m_defaults;
    QuorlTerminalStore m_terminals;
    bool m_givenVisible = true;
    bool m_lastLive = false;
    bool m_lastVisible = true;
    QSizeF m_paneAreaSize;
    SessionVisibilityWatcher *m_treeVisibility = nullptr;
    PromptPresenceModifier *m_overviewPresence = nullptr;

    QStackedWidget *m_phases = nullptr;
    QWidget *m_loading = nullptr;
    QLabel *m_loadingText = nullptr;
    QWidget *m_notRunning = nullptr;
    QLabel *m_notRunningHeadline = nullptr;
    QWidget *m_error = nullptr;
    QLabel *m_errorMessage = nullptr;
    QuorlProtocolMismatchView *m_mismatch = nullptr;
    QWidget *m_ready = nullptr;

    QSplitter *m_split = nullptr;
    QWidget *m_sidebarColumn = nullptr;
    QVBoxLayout *m_sidebarStack = nullptr;
    QWidget *m_sidebarContent = nullptr;
    QToolButton *m_sidebarToggle = nullptr;
    bool m_sidebarShowsFull = true;
    bool m_hintsVisible = false;
    bool m_animateSidebar = false;
    QPointer<QVariantAnimation> m_sidebarAnimation;

    QStackedWidget *m_detail = nullptr;
    QWidget *m_terminalLayout = nullptr;
    QuorlPaneContainer *m_paneContainer = nullptr;
    QuorlTabBar *m_tabBar = nullptr;
    QWidget *m_unavailable = nullptr;
    QPointer<QWidget> m_files;
    QString m_filesWorkspaceId;
    QPointer<QWidget> m_web;
    QString m_webWorkspaceId;
    QPointer<RemoteDesktopScreen> m_desktopScreen;

    QWidget *m_overview = nullptr;
    QPointer<QWidget> m_closingOverview;
    std::function<bool()> m_reduceMotion;
};

} // namespace kestrow::workspace
