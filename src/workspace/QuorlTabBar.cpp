#include "workspace/QuorlTabBar.h"

#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "workspace/BarButtons.h"
#include "workspace/MinimizeSessionButton.h"
#include "workspace/NavigationRules.h"
#include "workspace/PromptPresence.h"
#include "workspace/ScreenText.h"
#include "workspace/SpacePrompts.h"
#include "workspace/WorkspaceScreenButtons.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QToolButton>

namespace kestrow::workspace {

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
