#include "workspace/QuorlTabBar.h"

#include "workspace/ItemAccessible.h"

#include "platform/PaletteRule.h"
#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "workspace/NavigationRules.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/PromptPresence.h"
#include "workspace/ScreenText.h"
#include "workspace/SpacePrompts.h"

#include <QEvent>
#include <QKeyEvent>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace kestrow::workspace {

namespace {

QToolButton *iconButton(QWidget *parent, const QString &symbol, const QString &tooltip, QSize size)
{
    auto *b = new QToolButton(parent);
    b->setText(symbolGlyph(symbol));
    b->setProperty("symbol", symbol);
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setAutoRaise(true);
    b->setFixedSize(size);
    b->setFocusPolicy(Qt::TabFocus);
    return b;
}

void setButtonInk(QToolButton *b, bool accent)
{
    setPaletteRule(b, QPalette::ButtonText,
                   accent ? fadedInk(QPalette::Highlight, 1.0) : fadedInk(QPalette::ButtonText, 0.6));
}

} // namespace

// --- WorkspaceScreenButtons ---------------------------------------------------------------

WorkspaceScreenButtons::WorkspaceScreenButtons(QuorlSession *session, QWidget *parent)
    : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("quorl.screenButtons"));
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::workspaceScreens || field == F::selectedWorkspaceId)
                rebuild();
        });
    rebuild();
}

void WorkspaceScreenButtons::rebuild()
{
    while (QLayoutItem *item = m_row->takeAt(0)) {
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    if (!m_session)
        return;
    struct Button {
        WorkspaceScreen screen;
        QString symbol;
        QString tooltip;
        QString identifier;
    };
    QList<Button> buttons{
        {WorkspaceScreen::files, QStringLiteral("folder"), QStringLiteral("Show the workspace's files"),
         QStringLiteral("quorl.fileviewer")},
        {WorkspaceScreen::web, QStringLiteral("globe"), QStringLiteral("Show the workspace's web servers"),
         QStringLiteral("quorl.webpreview")},
    };
    if (m_session->remoteDesktopAvailable())
        buttons.append({WorkspaceScreen::desktop, QStringLiteral("display"), QStringLiteral("Show this computer's screen"),
                        QStringLiteral("quorl.desktop")});
    // The active state is the one of this build.
    const WorkspaceScreen current = m_session->currentScreen();
    for (const Button &b : buttons) {
        const bool active = current == b.screen;
        QToolButton *button = iconButton(this, b.symbol, active ? QStringLiteral("Back to the terminal") : b.tooltip,
                                         QSize(32, 28));
        button->setObjectName(active ? b.identifier + QStringLiteral(".terminal") : b.identifier);
        setButtonInk(button, active);
        connect(button, &QToolButton::clicked, this, [session = m_session, screen = b.screen, active] {
            if (session)
                session->setScreen(active ? WorkspaceScreen::terminal : screen);
        });
        m_row->addWidget(button);
    }
}

// --- MinimizeSessionButton -------------------------------------------------------------------

namespace {

QIcon chevronDown(const QColor &ink)
{
    QIcon icon;
    for (const int side : {16, 32}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(ink, side / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(side * 0.22, side * 0.36), QPointF(side * 0.5, side * 0.64),
                                 QPointF(side * 0.78, side * 0.36)});
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

MinimizeSessionButton::MinimizeSessionButton(QWidget *parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("session.minimize"));
    setProperty("symbol", QStringLiteral("chevron.down"));
    setToolTip(tr("Minimize"));
    setAccessibleName(tr("Minimize"));
    setAutoRaise(true);
    setFixedSize(28, 28);
    setFocusPolicy(Qt::TabFocus);
    drawChevron();
    connect(this, &QToolButton::clicked, this, [this] {
        if (QWidget *w = window())
            w->showMinimized();
    });
}

void MinimizeSessionButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        drawChevron();
}

void MinimizeSessionButton::drawChevron()
{
    setIcon(chevronDown(fadedInk(QPalette::ButtonText, 0.6)(palette())));
}

// --- TabChip ------------------------------------------------------------------------------

TabChip::TabChip(const QuorlTab &tab, bool selected, bool closable, QWidget *badgeLayer, QWidget *parent)
    : QWidget(parent), m_tab(tab), m_selected(selected)
{
    setObjectName(QStringLiteral("quorl.tab.") + tab.tabId);
    setAccessibleName(tab.displayName());
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    installItemAccessibility();
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(6);
    if (const std::optional<QColor> dot = statusDotColour(tab.agentStatus)) {
        auto *d = new QLabel(this);
        d->setFixedSize(7, 7);
        d->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(dot->name()));
        d->setObjectName(QStringLiteral("quorl.tab.dot"));
        row->addWidget(d);
    }
    QLabel *name = plainLabel(this, tab.displayName(), TextStyle::footnote);
    name->setWordWrap(false);
    QFont f = name->font();
    f.setPointSizeF(font().pointSizeF() * 0.95);
    if (selected)
        f.setWeight(QFont::DemiBold);
    name->setFont(f);
    name->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(name);
    if (tab.paneCount && *tab.paneCount >= 2) {
        QLabel *count = plainLabel(this, QString::number(*tab.paneCount), TextStyle::caption, Ink::secondary);
        count->setObjectName(QStringLiteral("quorl.tab.paneCount"));
        count->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(count);
    }
    if (selected && closable) {
        m_close = iconButton(this, QStringLiteral("xmark"), tr("Close Tab"), QSize(16, 16));
        m_close->setObjectName(QStringLiteral("quorl.tab.close"));
        setButtonInk(m_close, false);
        connect(m_close, &QToolButton::clicked, this, &TabChip::closeClicked);
        row->addWidget(m_close);
    }
    // The badge is wider than most chips: it floats over the bar at the
    // chip's top-right corner, standing out a little past it.
    m_badge = ShortcutBadge::floatBeside(this, badgeLayer ? badgeLayer : this, Qt::TopRightCorner, QPoint(4, -5),
                                         QString());
}

void TabChip::setHint(std::optional<int> digit, bool shown)
{
    setAccessibleDescription(digit ? ShortcutBadge::tabText(*digit) : QString());
    m_badge->setText(digit ? ShortcutBadge::tabText(*digit) : QString());
    m_badge->setWanted(digit && shown);
}

void TabChip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        Q_EMIT clicked();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TabChip::keyPressEvent(QKeyEvent *event)
{
    if (handleItemKey(this, event))
        return;
    QWidget::keyPressEvent(event);
}

void TabChip::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void TabChip::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void TabChip::contextMenuEvent(QContextMenuEvent *event)
{
    Q_EMIT menuRequested(event->globalPos());
    event->accept();
}

void TabChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor accent = palette().color(QPalette::Highlight);
    if (m_selected) {
        QColor fill = accent;
        fill.setAlphaF(0.25);
        p.setBrush(fill);
        p.setPen(QPen(accent, 1));
    } else {
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.07);
        p.setBrush(fill);
        p.setPen(Qt::NoPen);
    }
    p.drawRoundedRect(r, 7, 7);
    paintFocusRing(this, p, r, 7);
}

// --- QuorlTabBar ----------------------------------------------------------------------------

QuorlTabBar::QuorlTabBar(QuorlSession *session, bool isCompact, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("quorl.tabbar"));
    windowBackground(this);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *strip = new QScrollArea(this);
    strip->setObjectName(QStringLiteral("quorl.tabbar.strip"));
    strip->setFrameShape(QFrame::NoFrame);
    // The chips inside take the focus; the strip itself would be a stop
    // that shows nothing and has no name.
    strip->setFocusPolicy(Qt::NoFocus);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    strip->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_tabs = new QHBoxLayout(content);
    m_tabs->setContentsMargins(8, 6, 8, 6);
    m_tabs->setSpacing(6);
    QToolButton *plus = iconButton(content, QStringLiteral("plus"), tr("New tab"), QSize(30, 26));
    plus->setObjectName(QStringLiteral("quorl.tab.new"));
    connect(plus, &QToolButton::clicked, this, &QuorlTabBar::showNewTabPrompt);
    m_tabs->addWidget(plus);
    m_tabs->addStretch(1);
    strip->setWidget(content);
    strip->setFixedHeight(content->sizeHint().height() + 4);
    row->addWidget(strip, 1);

    if (!isCompact) {
        auto *actions = new QWidget(this);
        auto *group = new QHBoxLayout(actions);
        group->setContentsMargins(10, 0, 10, 0);
        group->setSpacing(10);
        QToolButton *right = iconButton(actions, QStringLiteral("rectangle.split.2x1"), tr("Split focused pane →"), QSize(26, 24));
        right->setObjectName(QStringLiteral("quorl.split.right"));
        QToolButton *down = iconButton(actions, QStringLiteral("rectangle.split.1x2"), tr("Split focused pane ↓"), QSize(26, 24));
        down->setObjectName(QStringLiteral("quorl.split.down"));
        m_zoom = iconButton(actions, QString(), QString(), QSize(26, 24));
        m_zoom->setObjectName(QStringLiteral("quorl.zoom"));
        m_zoom->setCheckable(true);
        for (QToolButton *b : {right, down})
            setButtonInk(b, false);
        connect(right, &QToolButton::clicked, this, [this] {
            if (m_session)
                m_session->splitFocusedPane(QStringLiteral("right"));
        });
        connect(down, &QToolButton::clicked, this, [this] {
            if (m_session)
                m_session->splitFocusedPane(QStringLiteral("down"));
        });
        connect(m_zoom, &QToolButton::clicked, this, [this] {
            if (m_session)
                m_session->setZoomed(!m_session->zoomed());
        });
        group->addWidget(right);
        group->addWidget(down);
        group->addWidget(m_zoom);
        row->addWidget(actions);
    }
    row->addWidget(new WorkspaceScreenButtons(session, this));
    if (!isCompact) {
        row->addWidget(new MinimizeSessionButton(this));
        row->addSpacing(4);
    }

    m_names = new NamePromptView(this, [s = m_session] { resumeKeyboard(s); });
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::tabs || field == F::selectedTabId)
                rebuildTabs();
            if (field == F::panes || field == F::zoomed)
                updateZoom();
        });
    rebuildTabs();
    updateZoom();
}

void QuorlTabBar::updateZoom()
{
    if (!m_zoom)
        return;
    const bool zoomed = m_session && m_session->zoomed();
    m_zoom->setVisible(m_session && m_session->panes().size() >= 2);
    m_zoom->setChecked(zoomed);
    const QString symbol = zoomed ? QStringLiteral("arrow.down.right.and.arrow.up.left")
                                  : QStringLiteral("arrow.up.left.and.arrow.down.right");
    m_zoom->setText(symbolGlyph(symbol));
    m_zoom->setProperty("symbol", symbol);
    m_zoom->setToolTip(zoomed ? tr("Show all panes") : tr("Zoom focused pane"));
    m_zoom->setAccessibleName(m_zoom->toolTip());
}

QList<TabChip *> QuorlTabBar::chips() const
{
    QList<TabChip *> out;
    for (int i = 0; i < m_tabs->count(); ++i)
        if (auto *c = qobject_cast<TabChip *>(m_tabs->itemAt(i)->widget()))
            out << c;
    return out;
}

TabChip *QuorlTabBar::chip(const QString &tabId) const
{
    for (TabChip *c : chips())
        if (c->tab().tabId == tabId)
            return c;
    return nullptr;
}

void QuorlTabBar::setHintsVisible(bool visible)
{
    m_hintsVisible = visible;
    const QList<TabChip *> all = chips();
    for (int i = 0; i < all.size(); ++i)
        all.at(i)->setHint(hintDigit(i, int(all.size())), visible);
}

void QuorlTabBar::showNewTabPrompt()
{
    m_names->setTracker(quorlPromptTracker(this));
    m_names->setPrompt(newTabPrompt(m_session));
}

void QuorlTabBar::rebuildTabs()
{
    // The chip with the keyboard comes back with it.
    std::optional<QString> focusedId;
    for (TabChip *c : chips()) {
        if (c->hasFocus())
            focusedId = c->tab().tabId;
        m_tabs->removeWidget(c);
        // Later: the chip clicked may be the one going.
        c->hide();
        c->deleteLater();
    }
    if (!m_session)
        return;
    const QList<QuorlTab> &tabs = m_session->tabs();
    const std::optional<QString> selected = m_session->selectedTabId();
    for (int i = 0; i < tabs.size(); ++i) {
        const QuorlTab tab = tabs.at(i);
        auto *chip = new TabChip(tab, selected == tab.tabId, tabs.size() > 1, this, m_tabs->parentWidget());
        chip->setHint(hintDigit(i, int(tabs.size())), m_hintsVisible);
        const bool refocus = focusedId == tab.tabId;
        connect(chip, &TabChip::clicked, this, [this, id = tab.tabId] {
            if (m_session)
                (void)m_session->selectTab(id);
        });
        connect(chip, &TabChip::closeClicked, this, [this, id = tab.tabId] {
            if (m_session)
                (void)m_session->closeTab(id);
        });
        connect(chip, &TabChip::menuRequested, this, [this, tab](const QPoint &at) {
            auto *menu = new QMenu(this);
            menu->setObjectName(QStringLiteral("quorl.tab.menu"));
            menu->setAttribute(Qt::WA_DeleteOnClose);
            QAction *rename = menu->addAction(symbolGlyph(QStringLiteral("pencil")) + QStringLiteral("  ") + tr("Rename…"));
            connect(rename, &QAction::triggered, this, [this, tab] {
                m_names->setTracker(quorlPromptTracker(this));
                m_names->setPrompt(renameTabPrompt(m_session, tab));
            });
            if (m_session && m_session->tabs().size() >= 2) {
                QAction *close = menu->addAction(symbolGlyph(QStringLiteral("xmark")) + QStringLiteral("  ") + tr("Close Tab"));
                close->setProperty("destructive", true);
                connect(close, &QAction::triggered, this, [this, id = tab.tabId] {
                    if (m_session)
                        (void)m_session->closeTab(id);
                });
            }
            menu->popup(at);
        });
        m_tabs->insertWidget(i, chip);
        if (refocus)
            chip->setFocus(Qt::OtherFocusReason);
    }
}

} // namespace kestrow::workspace
