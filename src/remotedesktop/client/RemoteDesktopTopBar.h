#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QMenu;
class QToolButton;

namespace kestrow {

class RemoteDesktopClientModel;

// The first row of the remote desktop screen: the remote computer's name and
// status, the actions menu and the embedding view's trailing controls.
class RemoteDesktopTopBar : public QWidget {
    Q_OBJECT
public:
    // `openTypeText` opens the screen's Type Text prompt.
    RemoteDesktopTopBar(RemoteDesktopClientModel *model, QWidget *trailing, std::function<void()> openTypeText,
                        QWidget *parent = nullptr);

    QMenu *actionsMenu() const { return m_menu; }
    // Fills the menu as the model stands now (also before each showing).
    void rebuildMenu();

private:
    void refresh();

    QPointer<RemoteDesktopClientModel> m_model;
    std::function<void()> m_openTypeText;
    QLabel *m_name;
    QLabel *m_status;
    QToolButton *m_actions;
    QMenu *m_menu;
};

} // namespace kestrow
