#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QHBoxLayout;
class QStackedWidget;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace kestrow {
class QuorlSession;
}

namespace kestrow::webpreview {

class WebPreviewModel;
class WebPreviewTab;
class NavigationControls;
class ServerInfoView;

// One server of the chip bar: a busy mark while its page loads, its title,
// and on the selected chip the info button. "quorl.webpreview.tab.<port>".
class ServerChip : public QFrame {
    Q_OBJECT
public:
    ServerChip(WebPreviewTab *tab, QWidget *parent = nullptr);
    WebPreviewTab *tab() const { return m_tab; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // The open server details, if any.
    ServerInfoView *infoView() const;
    void showInfo();

Q_SIGNALS:
    void selectRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    QPointer<WebPreviewTab> m_tab;
    bool m_selected = false;
    QLabel *m_busy = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_info = nullptr;
    QPointer<QFrame> m_popover;
};

// The side screen of one workspace's web preview: top bar, chips with scan
// state, rescan and navigation, and the selected page or a placeholder.
// While on show (and the application not in the background) it keeps the
// model's scan loop running.
class WebPreviewScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        QWidget *screenButtons = nullptr;
        QWidget *minimizeButton = nullptr;
        bool isCompact = false;
    };
    WebPreviewScreen(QuorlSession *session, std::shared_ptr<WebPreviewModel> model, Options options,
                     QWidget *parent = nullptr);
    ~WebPreviewScreen() override;

    const QString &workspaceId() const { return m_workspaceId; }
    WebPreviewModel *model() const { return m_model.get(); }
    QString title() const;
    QList<ServerChip *> chips() const { return m_chips; }
    // "tab", "error", "empty" or "looking".
    QString contentState() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void rebuildChips();
    void showTabContent(WebPreviewTab *tab);
    void updateVisibility();
    QWidget *placeholder(const QString &symbol, QLabel **title, QLabel **detail, const QString &id);

    QPointer<QuorlSession> m_session;
    std::shared_ptr<WebPreviewModel> m_model;
    QString m_workspaceId;
    Options m_options;
    QLabel *m_title = nullptr;
    QHBoxLayout *m_chipRow = nullptr;
    QList<ServerChip *> m_chips;
    QLabel *m_scanning = nullptr;
    QToolButton *m_rescan = nullptr;
    NavigationControls *m_navigation = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_tabPage = nullptr;
    QVBoxLayout *m_tabLayout = nullptr;
    QPointer<WebPreviewTab> m_shownTab;
    QWidget *m_failure = nullptr;
    QLabel *m_failureText = nullptr;
    QWidget *m_error = nullptr;
    QLabel *m_errorTitle = nullptr;
    QWidget *m_empty = nullptr;
    QLabel *m_emptyDetail = nullptr;
    QWidget *m_looking = nullptr;
    bool m_onShow = false;
};

} // namespace kestrow::webpreview
