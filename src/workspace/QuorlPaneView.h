#pragma once

#include "quorl/QuorlRecords.h"
#include "workspace/QuorlPaneContainer.h"
#include "workspace/QuorlTerminalFocusCoordinator.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace kestrow {

class LineCappedLabel;
class NoticeSymbol;
class OverlayTransition;
class PaneStatusSymbol;
class ScrollToBottomButton;
class QuorlPaneStream;
class QuorlTerminalStore;

// One pane on the workspace screen: a header (agent status, title, id, close
// button), the pane's live terminal from the store, the notices over it
// (refreshing, stream ended or taken over, scroll to bottom) and a focus ring.
// Everything shown follows the stream's published state and the flags.
class QuorlPaneView : public QWidget {
    Q_OBJECT
public:
    QuorlPaneView(QuorlPane pane, QuorlPaneStream *stream, QuorlTerminalStore *store, QWidget *parent = nullptr);
    ~QuorlPaneView() override;

    void setPane(const QuorlPane &pane);
    // The name of the space the pane is in; with the pane's title it names
    // the pane's terminal for a screen reader.
    void setSpaceName(const QString &name);
    // "<pane title>, <space>" (the title alone without a space name).
    static QString spokenName(const QuorlPane &pane, const QString &spaceName);
    // The flags from the container; the close button shows only when `canClose`.
    void setFlags(const PaneViewFlags &flags);

    std::function<void()> onFocus;
    std::function<void()> onClose;

    // Calls onFocus, then lets the terminal take the keyboard for the user's action.
    void focusAction();

    QLabel *titleLabel() const { return m_title; }
    PaneStatusSymbol *statusSymbol() const { return m_symbol; }
    QToolButton *closeButton() const { return m_close; }
    QWidget *refreshingBadge() const { return m_badge; }
    OverlayTransition *refreshingFade() const { return m_badgeFade; }
    QLabel *refreshingText() const { return m_badgeText; }
    QWidget *notice() const { return m_notice; }
    NoticeSymbol *noticeSymbol() const { return m_noticeSymbol; }
    LineCappedLabel *noticeText() const { return m_noticeText; }
    QPushButton *noticeButton() const { return m_noticeButton; }
    ScrollToBottomButton *bottomButton() const { return m_bottom; }
    QuorlTerminalFocusCoordinator &coordinator() { return m_coordinator; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildHeader(QVBoxLayout *column);
    void buildBody(QVBoxLayout *column);
    void buildRefreshingBadge();
    void buildEndedNotice();
    void buildScrollToBottom();
    // The header and focus ring as the focus is, drawn again.
    void showFocus(bool focused);
    void nameForScreenReaders();
    void syncFromStream();
    void placeOverlays();

    QuorlPane m_pane;
    QString m_spaceName;
    QPointer<QuorlPaneStream> m_stream;
    QPointer<QuorlTerminalStore> m_store;
    PaneViewFlags m_flags;
    QuorlTerminalFocusCoordinator m_coordinator;
    QWidget *m_header = nullptr;
    PaneStatusSymbol *m_symbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_id = nullptr;
    QToolButton *m_close = nullptr;
    QWidget *m_body = nullptr;
    QWidget *m_badge = nullptr;
    QLabel *m_badgeText = nullptr;
    OverlayTransition *m_badgeFade = nullptr;
    QWidget *m_notice = nullptr;
    NoticeSymbol *m_noticeSymbol = nullptr;
    LineCappedLabel *m_noticeText = nullptr;
    QPushButton *m_noticeButton = nullptr;
    ScrollToBottomButton *m_bottom = nullptr;
};

} // namespace kestrow
