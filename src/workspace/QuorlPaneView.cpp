#include "workspace/QuorlPaneView.h"

#include "quorl/QuorlPaneStream.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "terminal/InterfaceColors.h"
#include "workspace/PaneOverlays.h"
#include "workspace/QuorlPaneTerminal.h"
#include "workspace/QuorlTerminalStore.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace kestrow {

namespace {
QColor symbolColour(const QString &name, const QPalette &palette)
{
    if (name == QLatin1String("yellow"))
        return QColor(0xcc, 0xa7, 0x00);
    if (name == QLatin1String("red"))
        return QColor(0xd7, 0x3a, 0x3a);
    if (name == QLatin1String("green"))
        return QColor(0x2e, 0xa0, 0x43);
    return palette.color(QPalette::PlaceholderText);
}
} // namespace

QuorlPaneView::QuorlPaneView(QuorlPane pane, QuorlPaneStream *stream, QuorlTerminalStore *store, QWidget *parent)
    : QWidget(parent), m_stream(stream), m_store(store)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(2, 2, 2, 2);
    column->setSpacing(0);

    buildHeader(column);
    buildBody(column);
    buildRefreshingBadge();
    buildEndedNotice();
    buildScrollToBottom();

    if (stream)
        connect(stream, &QuorlPaneStream::changed, this, &QuorlPaneView::syncFromStream);
    setPane(pane);
    showFocus(m_flags.isFocused);
    setFlags(m_flags);
}

// Status symbol, title, id and the close button (shown on hover).
void QuorlPaneView::buildHeader(QVBoxLayout *column)
{
    m_header = new QWidget(this);
    m_header->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(m_header);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    m_symbol = new PaneStatusSymbol(m_header);
    m_title = new QLabel(m_header);
    m_title->setTextFormat(Qt::PlainText);
    m_id = new QLabel(m_header);
    m_id->setTextFormat(Qt::PlainText);
    m_id->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_id->setForegroundRole(QPalette::PlaceholderText);
    m_close = new QToolButton(m_header);
    m_close->setAutoRaise(true);
    m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    m_close->setAccessibleName(tr("Close pane"));
    m_close->hide();
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (onClose)
            onClose();
    });
    row->addWidget(m_symbol);
    row->addWidget(m_title);
    row->addWidget(m_id);
    row->addStretch(1);
    row->addWidget(m_close);
    column->addWidget(m_header);
}

// The pane's terminal, and the overlays' layer.
void QuorlPaneView::buildBody(QVBoxLayout *column)
{
    m_body = new QWidget(this);
    auto *bodyLayout = new QVBoxLayout(m_body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_body, 1);
    if (m_stream && m_store) {
        if (QuorlPaneTerminal *terminal = m_store->terminal(m_stream); terminal && terminal->view()) {
            bodyLayout->addWidget(terminal->view());
            m_coordinator.terminalView = terminal->view();
            terminal->view()->viewport()->installEventFilter(this);
            // A change of renderer brings a new viewport.
            connect(terminal->view(), &TerminalView::viewportReplaced, this,
                    [this](QWidget *viewport) { viewport->installEventFilter(this); });
        }
    }
}

// Refreshing badge: a capsule that fades in and out.
void QuorlPaneView::buildRefreshingBadge()
{
    m_badge = new OutlinedPanel(0, true, m_body);
    auto *badgeRow = new QHBoxLayout(m_badge);
    badgeRow->setContentsMargins(12, 8, 12, 8);
    badgeRow->setSpacing(8);
    auto *spinner = new QProgressBar(m_badge);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 16);
    m_badgeText = new QLabel(m_badge);
    QFont badgeFont = m_badgeText->font();
    badgeFont.setPointSizeF(badgeFont.pointSizeF() * 0.85);
    badgeFont.setWeight(QFont::Medium);
    m_badgeText->setFont(badgeFont);
    QPalette badgeInk = m_badgeText->palette();
    badgeInk.setColor(QPalette::WindowText, adaptiveInk(0.7).resolve());
    m_badgeText->setPalette(badgeInk);
    badgeRow->addWidget(spinner);
    badgeRow->addWidget(m_badgeText);
    m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_badge->hide();
    m_badgeFade = new OverlayTransition(m_badge);
    auto *badgeOpacity = new QGraphicsOpacityEffect(m_badge);
    badgeOpacity->setOpacity(0);
    m_badge->setGraphicsEffect(badgeOpacity);
    connect(m_badgeFade, &OverlayTransition::progressChanged, badgeOpacity, &QGraphicsOpacityEffect::setOpacity);
}

// Notice of an ended stream: its symbol, the error on at most four lines
// and the button, on an outlined panel.
void QuorlPaneView::buildEndedNotice()
{
    m_notice = new OutlinedPanel(10, false, m_body);
    m_notice->setObjectName(QStringLiteral("quorl.pane.notice"));
    auto *noticeColumn = new QVBoxLayout(m_notice);
    noticeColumn->setContentsMargins(16, 16, 16, 16);
    noticeColumn->setSpacing(10);
    m_noticeSymbol = new NoticeSymbol(m_notice);
    m_noticeText = new LineCappedLabel(4, m_notice);
    m_noticeText->setAlignment(Qt::AlignCenter);
    QFont captionFont = m_noticeText->font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
    m_noticeText->setFont(captionFont);
    // Ink of the panel's own appearance, so the text reads on it.
    for (QWidget *w : {static_cast<QWidget *>(m_noticeText), static_cast<QWidget *>(m_noticeSymbol)}) {
        QPalette ink = w->palette();
        ink.setColor(QPalette::WindowText, adaptiveInk(0.7).resolve());
        w->setPalette(ink);
        w->setForegroundRole(QPalette::WindowText);
    }
    m_noticeButton = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), tr("Reconnect"), m_notice);
    m_noticeButton->setDefault(true);
    connect(m_noticeButton, &QPushButton::clicked, this, [this] {
        if (m_stream)
            m_stream->restart();
    });
    noticeColumn->addWidget(m_noticeSymbol, 0, Qt::AlignHCenter);
    noticeColumn->addWidget(m_noticeText);
    noticeColumn->addWidget(m_noticeButton, 0, Qt::AlignHCenter);
    m_notice->hide();
}

// Scroll to bottom: grows and fades in, shrinks and fades out.
void QuorlPaneView::buildScrollToBottom()
{
    m_bottom = new ScrollToBottomButton(m_body);
    m_bottom->setAccessibleName(tr("Scroll to bottom"));
    m_bottom->setToolTip(tr("Scroll to bottom"));
    m_bottom->hide();
    connect(m_bottom, &QAbstractButton::clicked, this, [this] {
        if (m_store && m_stream)
            if (QuorlPaneTerminal *t = m_store->existingTerminal(m_stream->paneId()))
                t->scrollToBottom();
        focusAction();
    });
}

QuorlPaneView::~QuorlPaneView()
{
    // The terminal view belongs to its pane terminal and outlives this pane view.
    if (m_coordinator.terminalView) {
        m_coordinator.terminalView->viewport()->removeEventFilter(this);
        if (m_coordinator.terminalView->parentWidget() == m_body)
            m_coordinator.terminalView->setParent(nullptr);
    }
}

QString QuorlPaneView::spokenName(const QuorlPane &pane, const QString &spaceName)
{
    const QString title = pane.title();
    return spaceName.isEmpty() ? title : tr("%1, in %2").arg(title, spaceName);
}

void QuorlPaneView::setSpaceName(const QString &name)
{
    m_spaceName = name;
    nameForScreenReaders();
}

// The pane (which a screen reader meets with its focus) and its terminal
// are read by the pane's title and space.
void QuorlPaneView::nameForScreenReaders()
{
    const QString name = spokenName(m_pane, m_spaceName);
    setAccessibleName(name);
    if (m_coordinator.terminalView)
        m_coordinator.terminalView->setAccessibleName(name);
}

void QuorlPaneView::setPane(const QuorlPane &pane)
{
    m_pane = pane;
    nameForScreenReaders();
    setObjectName(QStringLiteral("quorl.pane.") + pane.paneId);
    m_badge->setObjectName(QStringLiteral("quorl.pane.") + pane.paneId + QStringLiteral(".refreshing"));
    m_bottom->setObjectName(QStringLiteral("quorl.pane.") + pane.paneId + QStringLiteral(".bottom"));
    m_title->setText(pane.title());
    m_id->setText(pane.paneId);
    if (const auto symbol = paneAgentSymbol(pane.agentStatus)) {
        m_symbol->setSymbol(symbol->name, symbolColour(symbol->colour, palette()));
        m_symbol->setProperty("colour", symbol->colour);
        m_symbol->show();
    } else {
        m_symbol->setSymbol(QString(), QColor());
        m_symbol->setProperty("colour", QString());
        m_symbol->hide();
    }
    syncFromStream();
}

void QuorlPaneView::showFocus(bool focused)
{
    QFont f = m_title->font();
    f.setWeight(focused ? QFont::DemiBold : QFont::Normal);
    m_title->setFont(f);
    m_header->setForegroundRole(focused ? QPalette::WindowText : QPalette::PlaceholderText);
    setProperty("focused", focused);
    setAccessibleDescription(focused ? QStringLiteral("focused") : QString());
    update();
}

void QuorlPaneView::setFlags(const PaneViewFlags &flags)
{
    // The session sets the flags on every poll, changed or not; what shows
    // the focus is set and drawn again only when it moved, as a paint of the
    // pane repaints all behind it up to the window, and its terminal.
    if (flags.isFocused != m_flags.isFocused)
        showFocus(flags.isFocused);
    m_flags = flags;
    m_close->setVisible(flags.canClose);

    QuorlPaneTerminal *terminal =
        m_store && m_stream ? m_store->existingTerminal(m_stream->paneId()) : nullptr;
    if (terminal) {
        if (m_pane.scroll) {
            // Host numbers: clamped to int here; the terminal clamps them to its own range.
            auto clampInt = [](qint64 v) { return int(std::clamp<qint64>(v, 0, std::numeric_limits<int>::max())); };
            const PaneScrollReport report{clampInt(m_pane.scroll->offsetFromBottom),
                                          clampInt(m_pane.scroll->maxOffsetFromBottom),
                                          clampInt(m_pane.scroll->viewportRows)};
            terminal->lastReported = report;
            terminal->applyScrollReport(report.offsetFromBottom, report.maxOffsetFromBottom, report.viewportRows);
        }
        terminal->setAcceptsKeyboard(!flags.composing);
        terminal->setSessionVisible(flags.isVisible);
    }
    const std::optional<bool> previousWantsKeyboard = m_coordinator.appliedWantsKeyboard;
    m_coordinator.appliedWantsKeyboard = flags.wantsKeyboard;
    const auto answer = m_coordinator.update(flags.wantsKeyboard && flags.isFocused, flags.isVisible);
    if (answer == QuorlTerminalFocusCoordinator::Update::focusWanted)
        m_coordinator.focusIfAllowed(PaneFocusReason::focusWanted);
    else if (answer == QuorlTerminalFocusCoordinator::Update::becameVisible)
        m_coordinator.focusIfAllowed(PaneFocusReason::becameVisible);
    else if (previousWantsKeyboard != flags.wantsKeyboard && !flags.wantsKeyboard && m_coordinator.terminalView &&
             m_coordinator.responderState() == QuorlTerminalFocusCoordinator::Responder::thisView)
        m_coordinator.terminalView->window()->setFocus();
}

void QuorlPaneView::focusAction()
{
    if (onFocus)
        onFocus();
    m_coordinator.focusIfAllowed(PaneFocusReason::userAction);
}

void QuorlPaneView::syncFromStream()
{
    if (!m_stream) {
        m_badgeFade->setShown(false);
        m_notice->hide();
        m_bottom->transition()->setShown(false);
        return;
    }
    const bool refreshing =
        paneRefreshing(m_stream->showsCachedPicture(), m_stream->sawFullFrame(), m_stream->lastError().has_value());
    m_badgeText->setText(m_stream->isOpen() ? tr("Refreshing…") : tr("Reconnecting…"));
    m_badgeFade->setShown(refreshing);
    if (m_coordinator.terminalView) {
        if (refreshing) {
            auto *dim = new QGraphicsOpacityEffect(m_coordinator.terminalView);
            dim->setOpacity(0.55);
            m_coordinator.terminalView->setGraphicsEffect(dim);
        } else {
            m_coordinator.terminalView->setGraphicsEffect(nullptr);
        }
    }
    const bool ended = !m_stream->isOpen() && m_stream->lastError().has_value();
    if (ended) {
        const bool takenOver = m_stream->wasTakenOver();
        m_noticeSymbol->setSymbol(takenOver ? QStringLiteral("rectangle.on.rectangle.slash") : QStringLiteral("bolt.slash"));
        m_noticeText->setText(takenOver ? tr("Another client took over this pane.") : *m_stream->lastError());
        m_noticeButton->setText(takenOver ? tr("Take Over") : tr("Reconnect"));
    }
    m_notice->setVisible(ended);
    m_bottom->transition()->setShown(paneBottomButtonShown(m_stream->scrollOffsetFromBottom(), m_stream->rows()));
    placeOverlays();
}

void QuorlPaneView::placeOverlays()
{
    const QRect area = m_body->rect();
    m_badge->adjustSize();
    m_badge->move(area.center() - m_badge->rect().center());
    // The notice keeps the standard margin from the pane's edges.
    const int noticeWidth = std::min(m_notice->sizeHint().width(), std::max(area.width() - 32, 1));
    m_notice->resize(noticeWidth, m_notice->heightForWidth(noticeWidth) > 0 ? m_notice->heightForWidth(noticeWidth)
                                                                            : m_notice->sizeHint().height());
    m_notice->move(area.center() - m_notice->rect().center());
    m_bottom->move(area.right() - 10 - m_bottom->width(), area.bottom() - 10 - m_bottom->height());
    m_badge->raise();
    m_notice->raise();
    m_bottom->raise();
}

void QuorlPaneView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeOverlays();
}

void QuorlPaneView::mousePressEvent(QMouseEvent *event)
{
    focusAction();
    QWidget::mousePressEvent(event);
}

bool QuorlPaneView::eventFilter(QObject *watched, QEvent *event)
{
    // A click into the terminal focuses the pane; the terminal still gets the click.
    if (event->type() == QEvent::MouseButtonPress)
        focusAction();
    return QWidget::eventFilter(watched, event);
}

void QuorlPaneView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal width = m_flags.isFocused ? 2 : 1;
    QColor ink = palette().color(QPalette::WindowText);
    ink.setAlphaF(0.08);
    const QColor ring = m_flags.isFocused ? palette().color(QPalette::Highlight) : ink;
    QRectF r = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(QPen(ring, width));
    painter.drawRoundedRect(r, 6, 6);
}

} // namespace kestrow
