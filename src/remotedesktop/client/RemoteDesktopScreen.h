#pragma once

#include "remotedesktop/client/RemoteDesktopCanvas.h"
#include "remotedesktop/client/RemoteDesktopClientModel.h"

#include <QPointer>
#include <QStyle>
#include <QWidget>
#include <functional>
#include <memory>

namespace kestrow {

class NamePromptView;
class PromptAlert;
class RemoteDesktopCodeCard;
class RemoteDesktopPasswordCard;
class RemoteDesktopTopBar;
class SessionVisibilityWatcher;
class UserDefaults;

// One session's remote desktop: the top bar over the content of the model's
// phase (progress, the sign-in cards, the approval wait, the canvas, or the
// end of the session with a way to start again). It tells the model whether
// it is on view: shown, in the session on view, and its window not minimised.
class RemoteDesktopScreen : public QWidget {
    Q_OBJECT
public:
    // `close` shows the session's terminal again; `trailing` ends the top bar.
    RemoteDesktopScreen(RemoteDesktopClientModel *model, std::function<void()> close, QWidget *trailing,
                        QWidget *parent = nullptr, std::shared_ptr<UserDefaults> defaults = {});
    ~RemoteDesktopScreen() override;

    RemoteDesktopClientModel *model() const { return m_model; }
    RemoteDesktopTopBar *topBar() const { return m_topBar; }
    RemoteDesktopCanvas *canvas() const { return m_canvas; }
    NamePromptView *typeTextPrompt() const { return m_typeText; }
    bool isActive() const;
    void openTypeTextPrompt();

protected:
    void showEvent(QShowEvent *e) override;
    void hideEvent(QHideEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void modelChanged();
    void showContent();
    void updateVisibility();
    void updateNotice();
    QWidget *progressMessage(const QString &text);
    QWidget *approvalWait();
    QWidget *canvasContent();
    QWidget *endMessage(QStyle::StandardPixmap symbol, const QString &title, const std::optional<QString> &message,
                        const QString &button);

    QPointer<RemoteDesktopClientModel> m_model;
    std::function<void()> m_close;
    std::shared_ptr<UserDefaults> m_defaults;
    RemoteDesktopTopBar *m_topBar;
    QWidget *m_contentHost;
    QPointer<QWidget> m_content;
    std::optional<RemoteDesktopClientModel::Phase> m_shownPhase;
    QPointer<RemoteDesktopCanvas> m_canvas;
    QPointer<QWidget> m_overlay;
    QPointer<RemoteDesktopPasswordCard> m_passwordCard;
    QPointer<RemoteDesktopCodeCard> m_codeCard;
    QPointer<PromptAlert> m_noticeAlert;
    NamePromptView *m_typeText;
    SessionVisibilityWatcher *m_visibility;
    QPointer<QWidget> m_watchedWindow;
    bool m_appeared = false;
};

} // namespace kestrow
