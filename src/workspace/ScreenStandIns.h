#pragma once

// Small stand-ins for the children of the workspace screen that are built
// later: the file viewer, the web preview and the remote desktop. Each says
// what will be there and carries the property "standIn" so the real ones can
// replace them one by one.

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
class WorkspaceWebPreview;
}

namespace kestrow::workspace {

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

} // namespace kestrow::workspace
