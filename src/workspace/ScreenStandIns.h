#pragma once

// Small stand-ins for the children of the workspace screen that are built
// later: the spaces-and-agents sidebar and its icon rail, the tab bar, the
// file viewer, the web preview, the remote desktop with its screen buttons,
// and the all-workspaces overview. Each says what will be there; the tab bar
// and the sidebar already let the user move between tabs and workspaces.
// Every one carries the property "standIn" so the real ones can replace them
// one by one.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QListWidget;
class QHBoxLayout;
class QVBoxLayout;

namespace kestrow {
class QuorlSession;
class RemoteDesktopModel;
class WorkspaceFileViewer;
class WorkspaceWebPreview;
}

namespace kestrow::workspace {

// The spaces-and-agents sidebar: for now the host's workspaces as a list;
// clicking one selects it.
class SidebarStandIn : public QWidget {
    Q_OBJECT
public:
    explicit SidebarStandIn(QuorlSession *session, QWidget *parent = nullptr);
    QListWidget *list() const { return m_list; }

private:
    void refresh();
    QPointer<QuorlSession> m_session;
    QListWidget *m_list = nullptr;
};

// The compact icon rail: one button per workspace (its number), which
// selects it.
class SidebarRailStandIn : public QWidget {
    Q_OBJECT
public:
    explicit SidebarRailStandIn(QuorlSession *session, QWidget *parent = nullptr);

private:
    void refresh();
    QPointer<QuorlSession> m_session;
    QVBoxLayout *m_buttons = nullptr;
};

// The tab bar of the selected workspace: one button per tab, the selected
// one checked; clicking one selects that tab.
class TabBarStandIn : public QWidget {
    Q_OBJECT
public:
    explicit TabBarStandIn(QuorlSession *session, QWidget *parent = nullptr);

private:
    void refresh();
    QPointer<QuorlSession> m_session;
    QHBoxLayout *m_row = nullptr;
};

// The file viewer of one workspace.
class FileViewerStandIn : public QWidget {
    Q_OBJECT
public:
    FileViewerStandIn(QuorlSession *session, std::shared_ptr<WorkspaceFileViewer> model, QWidget *parent = nullptr);
    const std::shared_ptr<WorkspaceFileViewer> &model() const { return m_model; }

private:
    std::shared_ptr<WorkspaceFileViewer> m_model;
};

// The web preview of one workspace; made afresh for each workspace.
class WebPreviewStandIn : public QWidget {
    Q_OBJECT
public:
    WebPreviewStandIn(QuorlSession *session, std::shared_ptr<WorkspaceWebPreview> model, QString workspaceId,
                      QWidget *parent = nullptr);
    const QString &workspaceId() const { return m_workspaceId; }

private:
    std::shared_ptr<WorkspaceWebPreview> m_model;
    QString m_workspaceId;
};

// The host's remote desktop; its close returns to the terminal, and it shows
// the trailing controls it is given.
class RemoteDesktopStandIn : public QWidget {
    Q_OBJECT
public:
    RemoteDesktopStandIn(RemoteDesktopModel *model, std::function<void()> close, QWidget *trailing,
                         QWidget *parent = nullptr);
    RemoteDesktopModel *model() const { return m_model; }

private:
    RemoteDesktopModel *m_model;
};

// The workspace's screen buttons (files, web preview, this computer's screen).
class ScreenButtonsStandIn : public QWidget {
    Q_OBJECT
public:
    explicit ScreenButtonsStandIn(QuorlSession *session, QWidget *parent = nullptr);
};

// The all-workspaces overview, laid over the screen: the workspaces as a
// list (clicking one picks it) and a close button.
class OverviewStandIn : public QWidget {
    Q_OBJECT
public:
    OverviewStandIn(QuorlSession *session, std::function<void()> close, std::function<void(const QString &)> pick,
                    QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace kestrow::workspace
