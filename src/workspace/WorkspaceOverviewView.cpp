#include "workspace/WorkspaceOverviewView.h"

#include "quorl/WorkspaceGroups.h"
#include "workspace/ItemAccessible.h"
#include "workspace/OverviewThumbnail.h"
#include "workspace/ScrollMotion.h"
#include "quorl/session/QuorlSession.h"
#include "terminal/InterfaceColors.h"
#include "terminal/TerminalAppearance.h"
#include "workspace/NavigationRules.h"
#include "workspace/PromptPresence.h"
#include "workspace/ScreenText.h"
#include "workspace/SpacePrompts.h"
#include "workspace/WorktreePicker.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrow::workspace {

namespace {

constexpr int Spacing = 20;
constexpr int MinTile = 220;
constexpr int Margin = 24;

// The widget's text colour at an opacity: a faint fill or line that follows
// the window's own light or dark palette.
QColor inkOver(const QWidget *w, double opacity)
{
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(opacity);
    return c;
}

// The page behind the grid: a shade off the window's own background.
QColor underPageColour(const QWidget *w)
{
    return w->palette().color(QPalette::Window).darker(106);
}

} // namespace

// --- tile --------------------------------------------------------------------------------------

namespace {

class OverviewTile : public QWidget {
public:
    OverviewTile(WorkspaceOverviewView *overview, QuorlSession *session, const QuorlWorkspace &workspace, QWidget *parent)
        : QWidget(parent), m_overview(overview), m_session(session), m_workspace(workspace)
    {
        setObjectName(QStringLiteral("quorl.overview.tile.") + workspace.workspaceId);
        setAccessibleName(workspace.displayName());
        setCursor(Qt::PointingHandCursor);
        setMouseTracking(true);
        auto *stack = new QVBoxLayout(this);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        m_block = new QWidget(this);
        m_block->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_thumbnail = new OverviewThumbnail(m_block);
        stack->addWidget(m_block);
        auto *caption = new QVBoxLayout;
        caption->setSpacing(2);
        auto *nameRow = new QHBoxLayout;
        nameRow->setSpacing(6);
        nameRow->addStretch(1);
        if (const std::optional<QColor> dot = statusDotColour(workspace.agentStatus)) {
            auto *d = new QLabel(this);
            d->setFixedSize(8, 8);
            d->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(dot->name()));
            nameRow->addWidget(d);
        }
        m_name = plainLabel(this, workspace.displayName(), TextStyle::body);
        m_name->setWordWrap(false);
        m_name->setObjectName(QStringLiteral("quorl.overview.tile.name"));
        nameRow->addWidget(m_name);
        nameRow->addStretch(1);
        caption->addLayout(nameRow);
        QLabel *counts = plainLabel(this, overviewCountsText(workspace), TextStyle::caption, Ink::secondary);
        counts->setObjectName(QStringLiteral("quorl.overview.tile.counts"));
        counts->setWordWrap(false);
        counts->setAlignment(Qt::AlignHCenter);
        caption->addWidget(counts);
        stack->addLayout(caption);
        for (QLabel *l : findChildren<QLabel *>())
            l->setAttribute(Qt::WA_TransparentForMouseEvents);

        m_closeButton = new QToolButton(this);
        m_closeButton->setObjectName(QStringLiteral("quorl.overview.tile.close"));
        m_closeButton->setText(symbolGlyph(QStringLiteral("xmark.circle.fill")));
        m_closeButton->setToolTip(tr("Close Space"));
        m_closeButton->setAccessibleName(QStringLiteral("Close ") + workspace.displayName());
        m_closeButton->setStyleSheet(QStringLiteral(
            "QToolButton { color: white; background: rgba(0,0,0,153); border-radius: 11px; padding: 0px; }"));
        m_closeButton->setFixedSize(22, 22);
        m_closeButton->hide();
        connect(m_closeButton, &QToolButton::clicked, this, [this] {
            m_overview->showConfirm(closeSpaceConfirmation(m_session, m_workspace));
        });
    }

    void setState(bool current, bool highlighted, std::optional<WorkspacePicture> picture)
    {
        m_current = current;
        m_highlighted = highlighted;
        setAccessibleDescription(picture ? QStringLiteral("picture") : QStringLiteral("blank"));
        setProperty("accessibleValue", picture ? QStringLiteral("picture") : QStringLiteral("blank"));
        m_thumbnail->setPicture(std::move(picture));
        QFont f = m_name->font();
        f.setWeight(current ? QFont::DemiBold : QFont::Normal);
        m_name->setFont(f);
        update();
    }
    void setBlockHeight(int h)
    {
        m_block->setFixedHeight(h);
    }
    const QuorlWorkspace &workspace() const { return m_workspace; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        m_thumbnail->setGeometry(m_block->rect());
        m_closeButton->move(m_block->x() + 6, m_block->y() + 6);
    }
    void paintEvent(QPaintEvent *) override
    {
        // Shadow, then the border over the miniature (the thumbnail paints itself).
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF block = QRectF(m_block->geometry());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 46));
        p.drawRoundedRect(block.translated(0, 2).adjusted(-1, -1, 1, 1), 9, 9);
    }
    void enterEvent(QEnterEvent *) override
    {
        m_overview->setHovered(m_workspace.workspaceId);
        m_closeButton->show();
        m_closeButton->raise();
    }
    void leaveEvent(QEvent *) override
    {
        if (m_overview->hovered() == m_workspace.workspaceId)
            m_overview->setHovered(std::nullopt);
        m_closeButton->hide();
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_overview->pick(m_workspace.workspaceId);
    }
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        QPointer<WorkspaceOverviewView> overview(m_overview);
        SpaceMenuCallbacks callbacks;
        callbacks.prompt = [overview](NamePrompt p) { if (overview) overview->showPrompt(std::move(p)); };
        callbacks.confirm = [overview](ConfirmPrompt p) { if (overview) overview->showConfirm(std::move(p)); };
        callbacks.openWorktree = [overview](QuorlWorkspace w) { if (overview) overview->openWorktreePicker(w); };
        // Owned by the overview: a tile may be rebuilt while its menu is open.
        workspaceContextMenu(m_overview, m_session, m_workspace, callbacks)->popup(event->globalPos());
    }

public:
    bool current() const { return m_current; }
    bool highlighted() const { return m_highlighted; }
    QWidget *block() const { return m_block; }

private:
    WorkspaceOverviewView *m_overview;
    QPointer<QuorlSession> m_session;
    QuorlWorkspace m_workspace;
    QWidget *m_block;
    OverviewThumbnail *m_thumbnail;
    QLabel *m_name;
    QToolButton *m_closeButton;
    bool m_current = false;
    bool m_highlighted = false;
};

// The rounded clip and border of a tile's miniature, laid over it.
class TileFrame : public QWidget {
public:
    explicit TileFrame(OverviewTile *tile) : QWidget(tile->block()), m_tile(tile)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Corners outside the rounded rectangle take the overview's background.
        QPainterPath outside;
        outside.addRect(QRectF(rect()));
        QPainterPath inside;
        inside.addRoundedRect(QRectF(rect()), 8, 8);
        p.fillPath(outside.subtracted(inside), underPageColour(this));
        QColor colour;
        double width = 1;
        if (m_tile->current()) {
            colour = palette().color(QPalette::Highlight);
            width = 3;
        } else if (m_tile->highlighted()) {
            // A grey that shows on light pages and dark terminals alike.
            colour = QColor(142, 142, 147);
            width = 3;
        } else {
            colour = inkOver(this, 0.12);
        }
        p.setPen(QPen(colour, width));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 8, 8);
    }

private:
    OverviewTile *m_tile;
};

// A tile's place in the grid, kept at the tile's height; the tile itself is
// built only when the place comes near the visible part of the grid.
class TileSlot : public QWidget {
public:
    TileSlot(const QuorlWorkspace &workspace, int height, QWidget *parent) : QWidget(parent), m_workspace(workspace)
    {
        setObjectName(QStringLiteral("quorl.overview.slot.") + workspace.workspaceId);
        setFixedHeight(height);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    const QuorlWorkspace &workspace() const { return m_workspace; }
    OverviewTile *tile() const { return m_tile; }
    void fill(OverviewTile *tile)
    {
        m_tile = tile;
        layout()->addWidget(tile);
        tile->show();
    }

private:
    QuorlWorkspace m_workspace;
    OverviewTile *m_tile = nullptr;
};

TileSlot *asSlot(QWidget *w)
{
    return dynamic_cast<TileSlot *>(w);
}

} // namespace

// --- view --------------------------------------------------------------------------------------

WorkspaceOverviewView::WorkspaceOverviewView(QuorlSession *session, WorkspaceOverviewModel *model,
                                             std::function<void()> close, std::function<void(const QString &)> pick,
                                             QWidget *parent)
    : QWidget(parent), m_session(session), m_model(model), m_close(std::move(close)), m_pick(std::move(pick))
{
    setObjectName(QStringLiteral("quorl.overview"));
    setAccessibleName(tr("Spaces overview"));
    installItemAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_StyledBackground, false);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(Margin, 10, Margin, 10);
    QLabel *label = plainLabel(this, session ? session->connectionLabel() : QString(), TextStyle::headline, Ink::secondary);
    label->setWordWrap(false);
    header->addWidget(label);
    header->addStretch(1);
    header->addSpacing(12);
    header->addWidget(buildSearchBox());
    header->addWidget(buildNewSpaceButton());
    stack->addLayout(header);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    stack->addWidget(line);

    stack->addWidget(buildGrid(), 1);

    m_prompts = std::make_unique<SpacePromptViews>(this, m_session, [this] { setFocus(); });
    wireModel();
    if (session)
        for (const QuorlWorkspace &w : session->workspaces())
            m_workspaceIds << w.workspaceId;
    rebuild();
}

// The search field, its magnifying glass and its clear button.
QWidget *WorkspaceOverviewView::buildSearchBox()
{
    auto *searchBox = new QWidget(this);
    searchBox->setObjectName(QStringLiteral("quorl.overview.searchBox"));
    searchBox->setFixedWidth(220);
    searchBox->setStyleSheet(QStringLiteral("#quorl\\.overview\\.searchBox { background: %1; border-radius: 7px; }")
                                 .arg(inkOver(this, 0.06).name(QColor::HexArgb)));
    searchBox->setAttribute(Qt::WA_StyledBackground);
    auto *search = new QHBoxLayout(searchBox);
    search->setContentsMargins(8, 5, 8, 5);
    search->setSpacing(6);
    QLabel *glass = symbolLabel(searchBox, QStringLiteral("magnifyingglass"), 11);
    applyInk(glass, Ink::secondary);
    search->addWidget(glass);
    m_search = new QLineEdit(searchBox);
    m_search->setObjectName(QStringLiteral("quorl.overview.search"));
    m_search->setPlaceholderText(tr("Search"));
    m_search->setAccessibleName(tr("Search spaces"));
    m_search->setFrame(false);
    m_search->setStyleSheet(QStringLiteral("background: transparent;"));
    m_search->installEventFilter(this);
    search->addWidget(m_search, 1);
    m_clear = new QToolButton(searchBox);
    m_clear->setObjectName(QStringLiteral("quorl.overview.clear"));
    m_clear->setText(symbolGlyph(QStringLiteral("xmark.circle.fill")));
    m_clear->setAccessibleName(tr("Clear Search"));
    m_clear->setAutoRaise(true);
    m_clear->hide();
    connect(m_clear, &QToolButton::clicked, this, [this] { m_model->setQuery(QString()); });
    search->addWidget(m_clear);
    return searchBox;
}

QWidget *WorkspaceOverviewView::buildNewSpaceButton()
{
    auto *plus = new QToolButton(this);
    plus->setObjectName(QStringLiteral("quorl.overview.new"));
    plus->setText(symbolGlyph(QStringLiteral("plus")));
    plus->setToolTip(tr("New Space"));
    plus->setAccessibleName(tr("New Space"));
    plus->setAutoRaise(true);
    plus->setFixedSize(28, 24);
    connect(plus, &QToolButton::clicked, this, [this] {
        QPointer<WorkspaceOverviewView> self(this);
        showPrompt(newSpacePrompt(m_session, [self] {
            if (self && self->m_close)
                self->m_close();
        }));
    });
    return plus;
}

// The scrolling grid of tiles, with "No Workspaces" above it for an empty search.
QWidget *WorkspaceOverviewView::buildGrid()
{
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("quorl.overview.scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *contentStack = new QVBoxLayout(content);
    contentStack->setContentsMargins(0, 0, 0, 0);
    m_none = plainLabel(content, tr("No Workspaces"), TextStyle::body, Ink::secondary);
    m_none->setObjectName(QStringLiteral("quorl.overview.none"));
    m_none->setAlignment(Qt::AlignHCenter);
    m_none->setContentsMargins(0, 80, 0, 0);
    contentStack->addWidget(m_none);
    m_grid = new QWidget(content);
    m_gridLayout = new QGridLayout(m_grid);
    m_gridLayout->setContentsMargins(Margin, Margin, Margin, Margin);
    m_gridLayout->setHorizontalSpacing(Spacing);
    m_gridLayout->setVerticalSpacing(Spacing + 4);
    m_gridLayout->setAlignment(Qt::AlignTop);
    contentStack->addWidget(m_grid);
    contentStack->addStretch(1);
    m_scroll->setWidget(content);
    return m_scroll;
}

// The query, the highlight, the scrolling and the session's spaces redraw the grid.
void WorkspaceOverviewView::wireModel()
{
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_model->setQuery(text); });
    connect(m_model, &WorkspaceOverviewModel::queryChanged, this, [this] {
        if (m_search->text() != m_model->query())
            m_search->setText(m_model->query());
        m_clear->setVisible(!m_model->query().isEmpty());
        m_model->syncHighlight();
        rebuild();
    });
    connect(m_model, &WorkspaceOverviewModel::highlightedChanged, this, [this] {
        restyle();
        scrollToHighlight(false);
        announceHighlight();
    });
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildNearTiles(); });
    if (m_session)
        connect(m_session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::workspaces) {
                QStringList ids;
                for (const QuorlWorkspace &w : m_session->workspaces())
                    ids << w.workspaceId;
                if (ids != m_workspaceIds) {
                    m_workspaceIds = ids;
                    m_model->syncHighlight();
                }
                rebuild();
            } else if (field == F::selectedWorkspaceId || field == F::workspacePictures) {
                restyle();
            }
        });
}

WorkspaceOverviewView::~WorkspaceOverviewView()
{
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
}

int WorkspaceOverviewView::columnCount(double width)
{
    const int n = int((width - 2 * Margin + Spacing) / (MinTile + Spacing));
    return n >= 3 ? n : 2;
}

QWidget *WorkspaceOverviewView::tile(const QString &workspaceId) const
{
    // Places on their way out are hidden until their deletion; a place not
    // yet near the visible part has no tile.
    for (QWidget *w : m_grid->findChildren<QWidget *>(QStringLiteral("quorl.overview.slot.") + workspaceId,
                                                     Qt::FindDirectChildrenOnly))
        if (TileSlot *slot = asSlot(w); slot && !w->isHidden())
            return slot->tile();
    return nullptr;
}

QWidget *WorkspaceOverviewView::tilePlace(const QString &workspaceId) const
{
    for (QWidget *w : m_grid->findChildren<QWidget *>(QStringLiteral("quorl.overview.slot.") + workspaceId,
                                                     Qt::FindDirectChildrenOnly))
        if (!w->isHidden())
            return w;
    return nullptr;
}

int WorkspaceOverviewView::builtTileCount() const
{
    int n = 0;
    for (QWidget *w : m_grid->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (TileSlot *slot = asSlot(w); slot && !w->isHidden() && slot->tile())
            ++n;
    return n;
}

void WorkspaceOverviewView::rebuild()
{
    for (QWidget *w : m_grid->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        m_gridLayout->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    const QList<QuorlWorkspace> shown = m_model->filtered();
    m_none->setVisible(shown.isEmpty());
    m_grid->setVisible(!shown.isEmpty());
    // The viewport is laid out after this widget; its width is the overview's
    // less the scroll bar.
    const int width = std::max(1, this->width() - m_scroll->verticalScrollBar()->sizeHint().width());
    const double cell = (width - 2.0 * Margin - (m_columns - 1) * Spacing) / m_columns;
    const int blockHeight = std::max(10, int(std::lround(cell / m_model->cellAspect())));
    for (int c = 0; c < 8; ++c)
        m_gridLayout->setColumnStretch(c, c < m_columns ? 1 : 0);
    // Every place is as high as a tile: measured on the first one.
    m_tileHeight = 0;
    for (int i = 0; i < shown.size(); ++i) {
        if (i == 0) {
            auto *probe = new OverviewTile(this, m_session, shown.at(0), nullptr);
            probe->setBlockHeight(blockHeight);
            m_tileHeight = probe->sizeHint().height();
            delete probe;
        }
        auto *slot = new TileSlot(shown.at(i), m_tileHeight, m_grid);
        m_gridLayout->addWidget(slot, i / m_columns, i % m_columns, Qt::AlignTop);
        slot->show();
    }
    m_blockHeight = blockHeight;
    buildNearTiles();
    restyle();
}

void WorkspaceOverviewView::buildNearTiles()
{
    // Nothing before the grid has been placed where it opens: the rows near
    // the top may never come into view.
    if (m_tileHeight <= 0 || !m_placed)
        return;
    // Rows within a screen's height above or below the visible part. The
    // rows' places are known before the grid is laid out.
    const int viewHeight = std::max(m_scroll->viewport()->height(), height());
    const int top = m_scroll->verticalScrollBar()->value() - viewHeight;
    const int bottom = m_scroll->verticalScrollBar()->value() + 2 * viewHeight;
    const int rowStep = m_tileHeight + Spacing + 4;
    bool built = false;
    int index = 0;
    for (QWidget *w : m_grid->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        TileSlot *slot = asSlot(w);
        if (!slot || w->isHidden())
            continue;
        const int y = Margin + (index / m_columns) * rowStep;
        ++index;
        if (slot->tile() || y + m_tileHeight < top || y > bottom)
            continue;
        auto *t = new OverviewTile(this, m_session, slot->workspace(), slot);
        t->setBlockHeight(m_blockHeight);
        new TileFrame(t);
        slot->fill(t);
        built = true;
    }
    if (built)
        restyle();
}

void WorkspaceOverviewView::restyle()
{
    const std::optional<QString> selected = m_session ? m_session->selectedWorkspaceId() : std::nullopt;
    for (QWidget *w : m_grid->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        TileSlot *slot = asSlot(w);
        OverviewTile *t = slot ? slot->tile() : nullptr;
        if (!t || slot->isHidden())
            continue;
        const QString &id = t->workspace().workspaceId;
        t->setState(selected == id, m_model->highlighted() == id, m_model->picture(id));
        for (QWidget *frame : t->block()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            frame->setGeometry(t->block()->rect());
            frame->raise();
            frame->update();
        }
    }
}

void WorkspaceOverviewView::scrollToHighlight(bool centred)
{
    if (!m_model->highlighted())
        return;
    QWidget *place = tilePlace(*m_model->highlighted());
    if (!place)
        return;
    const QRect r(place->mapTo(m_scroll->widget(), QPoint()), place->size());
    if (centred) {
        const QScrollBar *bar = m_scroll->verticalScrollBar();
        const int target = r.center().y() - m_scroll->viewport()->height() / 2;
        scrollVertically(m_scroll, std::clamp(target, bar->minimum(), bar->maximum()), {}, QEasingCurve::Linear,
                         m_scrolling);
        return;
    }
    // Only as far as needed, easing out over 0.15 s.
    scrollVertically(m_scroll, scrollValueShowing(m_scroll, r), std::chrono::milliseconds(150), QEasingCurve::OutCubic,
                     m_scrolling);
}

void WorkspaceOverviewView::announceHighlight()
{
    // The highlighted space is the list's focused and selected child.
    if (!hasFocus() || !m_model->highlighted())
        return;
    const QList<QuorlWorkspace> shown = m_model->filtered();
    for (int i = 0; i < shown.size(); ++i) {
        if (shown.at(i).workspaceId != *m_model->highlighted())
            continue;
        for (QAccessible::Event type : {QAccessible::Focus, QAccessible::Selection}) {
            QAccessibleEvent event(this, type);
            event.setChild(i);
            QAccessible::updateAccessibility(&event);
        }
        return;
    }
}

void WorkspaceOverviewView::pick(const QString &workspaceId)
{
    if (m_pick)
        m_pick(workspaceId);
}

void WorkspaceOverviewView::showPrompt(NamePrompt prompt)
{
    m_prompts->showPrompt(std::move(prompt));
}

void WorkspaceOverviewView::showConfirm(ConfirmPrompt prompt)
{
    m_prompts->showConfirm(std::move(prompt));
}

void WorkspaceOverviewView::openWorktreePicker(const QuorlWorkspace &primary)
{
    m_prompts->openWorktreePicker(primary);
}

bool WorkspaceOverviewView::handleKey(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (m_close)
            m_close();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (m_model->highlighted())
            pick(*m_model->highlighted());
        return true;
    case Qt::Key_Up:
        m_model->moveHighlight(PaneDirection::up, m_columns);
        return true;
    case Qt::Key_Down:
        m_model->moveHighlight(PaneDirection::down, m_columns);
        return true;
    case Qt::Key_Left:
        m_model->moveHighlight(PaneDirection::left, m_columns);
        return true;
    case Qt::Key_Right:
        m_model->moveHighlight(PaneDirection::right, m_columns);
        return true;
    case Qt::Key_Backspace: {
        QString q = m_model->query();
        if (!q.isEmpty()) {
            q.chop(1);
            m_model->setQuery(q);
        }
        return true;
    }
    default:
        break;
    }
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    const QString text = event->text();
    if (mods == Qt::NoModifier && text.size() == 1 && !text.at(0).isNonCharacter() && text.at(0).category() != QChar::Other_Control) {
        m_model->setQuery(m_model->query() + text);
        m_search->setFocus();
        m_search->end(false);
        return true;
    }
    return false;
}

void WorkspaceOverviewView::keyPressEvent(QKeyEvent *event)
{
    if (!handleKey(event))
        QWidget::keyPressEvent(event);
}

bool WorkspaceOverviewView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return handleKey(key);
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WorkspaceOverviewView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int columns = columnCount(width());
    m_columns = columns;
    rebuild();
}

void WorkspaceOverviewView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setFocus();
    // Once the grid is laid out: the highlighted tile in the middle.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<WorkspaceOverviewView>(this)] {
            if (!self)
                return;
            // The grid's own layout, then the scroll area's fitting of it.
            for (int i = 0; i < 3; ++i)
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            if (!self)
                return;
            self->scrollToHighlight(true);
            self->m_placed = true;
            self->buildNearTiles();
        },
        Qt::QueuedConnection);
}

void WorkspaceOverviewView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), underPageColour(this));
}

} // namespace kestrow::workspace
