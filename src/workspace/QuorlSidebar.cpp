#include "workspace/QuorlSidebar.h"

#include "workspace/ItemAccessible.h"

#include "platform/MotionPreference.h"
#include "platform/PaletteRule.h"
#include "platform/UserDefaults.h"
#include "quorl/WorkspaceGroups.h"
#include "quorl/session/QuorlSession.h"
#include "workspace/NavigationRules.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/PromptPresence.h"
#include "workspace/ScreenText.h"
#include "workspace/ScrollMotion.h"
#include "workspace/SpacePrompts.h"
#include "workspace/WorktreePicker.h"

#include <QKeyEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::workspace {

const QString QuorlSidebar::workspacesHeightKey = QStringLiteral("quorlSidebarWorkspacesHeight");

namespace {

// A filled circle of a status colour; nothing without one.
class StatusDot : public QWidget {
public:
    StatusDot(std::optional<QColor> colour, int size, QWidget *parent) : QWidget(parent), m_colour(colour)
    {
        setFixedSize(size, size);
        setVisible(colour.has_value());
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!m_colour)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(*m_colour);
        p.drawEllipse(rect());
    }

private:
    std::optional<QColor> m_colour;
};

QColor accentColour(const QWidget *w)
{
    return w->palette().color(QPalette::Highlight);
}

QLabel *icon(QWidget *parent, const QString &symbol, bool accent)
{
    QLabel *l = symbolLabel(parent, symbol, 12);
    if (accent) {
        setPaletteRule(l, QPalette::WindowText, fadedInk(QPalette::Highlight, 1.0));
    } else {
        applyInk(l, Ink::secondary);
    }
    l->setFixedWidth(18);
    return l;
}

// A line that ends in an ellipsis where the sidebar is too narrow for it.
QLabel *oneLine(QWidget *parent, const QString &text, TextStyle style, Ink ink = Ink::primary)
{
    return elidedLabel(parent, text, style, ink);
}

QWidget *countsLine(QWidget *parent, const QuorlWorkspace &workspace)
{
    auto *line = new QWidget(parent);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(oneLine(line, tabCountText(workspace.tabCount), TextStyle::caption, Ink::secondary));
    // Centred, so the dot sits as far from both counts whatever its label's least width.
    QLabel *dot = oneLine(line, QStringLiteral("·"), TextStyle::caption, Ink::secondary);
    dot->setAlignment(Qt::AlignCenter);
    row->addWidget(dot);
    row->addWidget(oneLine(line, paneCountText(workspace.paneCount), TextStyle::caption, Ink::secondary));
    row->addStretch(1);
    return line;
}

} // namespace

// --- WorkspaceRow ----------------------------------------------------------------------

WorkspaceRow::WorkspaceRow(const QuorlWorkspace &workspace, int depth, std::optional<QString> branch, bool selected,
                           QWidget *parent)
    : QWidget(parent), m_workspace(workspace), m_selected(selected)
{
    setObjectName(QStringLiteral("quorl.workspace.") + workspace.workspaceId);
    setAccessibleName(branch ? workspace.displayName() + QStringLiteral(", ") + *branch : workspace.displayName());
    setProperty("depth", depth);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    installItemAccessibility();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8 + depth * 16, 2 + 3, 8, 2 + 3);
    outer->setSpacing(2);

    QLabel *name = oneLine(this, workspace.displayName(), TextStyle::body);
    name->setObjectName(QStringLiteral("quorl.workspace.name"));
    if (selected) {
        QFont f = name->font();
        f.setWeight(QFont::DemiBold);
        name->setFont(f);
    }
    const std::optional<QColor> dot = statusDotColour(workspace.agentStatus);
    if (!branch) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(icon(this, depth > 0 ? QStringLiteral("arrow.triangle.branch") : QStringLiteral("square.stack.3d.up"),
                            selected));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(name);
        texts->addWidget(countsLine(this, workspace));
        row->addLayout(texts, 1);
        row->addWidget(new StatusDot(dot, 8, this));
        outer->addLayout(row);
    } else {
        auto *first = new QHBoxLayout;
        first->setSpacing(8);
        first->addWidget(icon(this, QStringLiteral("square.stack.3d.up"), selected));
        first->addWidget(name, 1);
        outer->addLayout(first);
        auto *second = new QHBoxLayout;
        second->setContentsMargins(16, 0, 0, 0);
        second->setSpacing(8);
        second->addWidget(icon(this, QStringLiteral("arrow.triangle.branch"), selected));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        QLabel *branchLabel = oneLine(this, *branch, TextStyle::body);
        branchLabel->setObjectName(QStringLiteral("quorl.workspace.branch"));
        texts->addWidget(branchLabel);
        texts->addWidget(countsLine(this, workspace));
        second->addLayout(texts, 1);
        second->addWidget(new StatusDot(dot, 8, this));
        outer->addLayout(second);
    }
    // One element for assistive technology: the children are the row's own text.
    for (QWidget *child : findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_badge = ShortcutBadge::attach(this, QString());
    m_badge->hide();
}

void WorkspaceRow::setHint(std::optional<int> digit, bool shown)
{
    setAccessibleDescription(digit ? ShortcutBadge::spaceText(*digit) : QString());
    m_badge->setText(digit ? ShortcutBadge::spaceText(*digit) : QString());
    m_badge->setVisible(digit && shown);
}

void WorkspaceRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        Q_EMIT clicked();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void WorkspaceRow::keyPressEvent(QKeyEvent *event)
{
    if (handleItemKey(this, event))
        return;
    QWidget::keyPressEvent(event);
}

void WorkspaceRow::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void WorkspaceRow::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void WorkspaceRow::contextMenuEvent(QContextMenuEvent *event)
{
    Q_EMIT menuRequested(event->globalPos());
    event->accept();
}

void WorkspaceRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(4, 1, -4, -1);
    if (m_selected) {
        QColor fill = accentColour(this);
        fill.setAlphaF(0.18);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, 6, 6);
    }
    paintFocusRing(this, p, r, 6);
}

// --- AgentList ---------------------------------------------------------------------------

namespace {

class AgentCell : public QWidget {
public:
    AgentCell(const QuorlAgent &agent, std::optional<QString> workspaceName, QWidget *parent) : QWidget(parent)
    {
        setObjectName(agentCellIdentifier(agent));
        setAccessibleName(agentRowName(agent));
        setCursor(Qt::PointingHandCursor);
        const AgentStatusLook look = agentStatusLook(agent.agentStatus);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(14, 6, 14, 6);
        row->setSpacing(8);
        QLabel *symbol = symbolLabel(this, look.symbol, 12, look.colour);
        if (!look.colour)
            applyInk(symbol, Ink::secondary);
        row->addWidget(symbol);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(oneLine(this, agentRowName(agent), TextStyle::footnote));
        QStringList detail{look.word};
        if (workspaceName)
            detail << QStringLiteral("·") << *workspaceName;
        if (agent.paneId)
            detail << QStringLiteral("·") << *agent.paneId;
        texts->addWidget(oneLine(this, detail.join(QLatin1Char(' ')), TextStyle::caption, Ink::secondary));
        row->addLayout(texts, 1);
        for (QWidget *child : findChildren<QWidget *>())
            child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    std::function<void()> onClick;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
    }
};

} // namespace

AgentList::AgentList(QuorlSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("quorl.agents"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    QLabel *header = plainLabel(this, tr("Agents"), TextStyle::caption, Ink::secondary);
    QFont f = header->font();
    f.setWeight(QFont::DemiBold);
    header->setFont(f);
    header->setContentsMargins(14, 8, 14, 4);
    stack->addWidget(header);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus); // as the spaces list
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_cells = new QVBoxLayout(content);
    m_cells->setContentsMargins(0, 0, 0, 0);
    m_cells->setSpacing(0);
    m_cells->addStretch(1);
    m_scroll->setWidget(content);
    stack->addWidget(m_scroll, 1);
    m_empty = plainLabel(this, tr("No agents running"), TextStyle::caption, Ink::tertiary);
    m_empty->setObjectName(QStringLiteral("quorl.agents.empty"));
    m_empty->setContentsMargins(14, 0, 14, 10);
    stack->addWidget(m_empty);
    stack->addStretch(0);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            if (field == QuorlSession::Field::agents || field == QuorlSession::Field::workspaces)
                rebuild();
        });
    rebuild();
}

void AgentList::rebuild()
{
    while (m_cells->count() > 1) {
        QLayoutItem *item = m_cells->takeAt(0);
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    const QList<QuorlAgent> agents = m_session ? m_session->agents() : QList<QuorlAgent>();
    m_scroll->setVisible(!agents.isEmpty());
    m_empty->setVisible(agents.isEmpty());
    int at = 0;
    for (const QuorlAgent &agent : agents) {
        std::optional<QString> name;
        if (agent.workspaceId)
            for (const QuorlWorkspace &w : m_session->workspaces())
                if (w.workspaceId == *agent.workspaceId) {
                    name = w.displayName();
                    break;
                }
        auto *cell = new AgentCell(agent, name, m_scroll->widget());
        cell->onClick = [session = m_session, agent] {
            if (session)
                (void)session->revealAgent(agent);
        };
        m_cells->insertWidget(at++, cell);
        auto *line = new QFrame(m_scroll->widget());
        line->setFrameShape(QFrame::HLine);
        line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,77);"));
        m_cells->insertWidget(at++, line);
    }
}

// --- QuorlSidebar ------------------------------------------------------------------------

namespace {

class Divider : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("quorl.sidebar.divider"));
        setToolTip(QObject::tr("Drag to resize"));
        setFixedHeight(14);
        setCursor(Qt::SizeVerCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor line = palette().color(QPalette::WindowText);
        line.setAlphaF(0.15);
        p.setPen(line);
        p.drawLine(QPointF(0, height() / 2.0), QPointF(width(), height() / 2.0));
        QColor handle = palette().color(QPalette::WindowText);
        handle.setAlphaF(0.6 * 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(handle);
        p.drawRoundedRect(QRectF((width() - 36) / 2.0, (height() - 4) / 2.0, 36, 4), 2, 2);
    }
};

} // namespace

QuorlSidebar::QuorlSidebar(QuorlSession *session, std::shared_ptr<UserDefaults> defaults, QWidget *parent)
    : QWidget(parent), m_session(session), m_defaults(defaults ? std::move(defaults) : UserDefaults::standard())
{
    setObjectName(QStringLiteral("quorl.sidebar"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_spacesPane = new QWidget(this);
    auto *spaces = new QVBoxLayout(m_spacesPane);
    spaces->setContentsMargins(0, 0, 0, 0);
    spaces->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 10, 2, 2);
    QLabel *title = plainLabel(m_spacesPane, tr("Spaces"), TextStyle::subheadline, Ink::tertiary);
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    header->addWidget(title);
    header->addStretch(1);
    auto *plus = new QToolButton(m_spacesPane);
    plus->setObjectName(QStringLiteral("quorl.space.new"));
    plus->setText(symbolGlyph(QStringLiteral("plus")));
    plus->setToolTip(tr("New space"));
    plus->setAccessibleName(tr("New space"));
    plus->setAutoRaise(true);
    plus->setFixedSize(28, 24);
    setPaletteRule(plus, QPalette::ButtonText, fadedInk(QPalette::Highlight, 1.0));
    connect(plus, &QToolButton::clicked, this, [this] { showPrompt(newSpacePrompt(m_session)); });
    header->addWidget(plus);
    spaces->addLayout(header);

    m_list = new QScrollArea(m_spacesPane);
    m_list->setObjectName(QStringLiteral("quorl.sidebar.list"));
    m_list->setWidgetResizable(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // The rows inside take the focus; the list itself would be a stop that
    // shows nothing and has no name.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(0, 2, 0, 2);
    m_rows->setSpacing(0);
    m_rows->addStretch(1);
    m_list->setWidget(content);
    spaces->addWidget(m_list, 1);
    stack->addWidget(m_spacesPane);

    m_divider = new Divider(this);
    m_divider->installEventFilter(this);
    stack->addWidget(m_divider);
    m_agents = new AgentList(session, this);
    stack->addWidget(m_agents, 1);

    m_prompts = std::make_unique<SpacePromptViews>(this, session, [s = m_session] { resumeKeyboard(s); });

    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::workspaces || field == F::selectedWorkspaceId || field == F::headBranches)
                rebuild();
        });
    rebuild();
}

QuorlSidebar::~QuorlSidebar()
{
    if (m_session)
        disconnect(m_session, nullptr, this, nullptr);
}

void QuorlSidebar::rebuild()
{
    // The row with the keyboard comes back with it: a space chosen with Space
    // rebuilds the rows.
    std::optional<QString> focusedId;
    while (m_rows->count() > 1) {
        QLayoutItem *item = m_rows->takeAt(0);
        if (auto *old = qobject_cast<WorkspaceRow *>(item->widget()); old && old->hasFocus())
            focusedId = old->workspace().workspaceId;
        // Later: the row clicked may be the one going.
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    QStringList ids;
    const auto groups = m_session ? WorkspaceGroups::rows(m_session->workspaces()) : QList<WorkspaceGroups::Row>();
    if (groups.isEmpty()) {
        QLabel *none = plainLabel(m_list->widget(), tr("No spaces"), TextStyle::caption, Ink::secondary);
        none->setObjectName(QStringLiteral("quorl.sidebar.noSpaces"));
        none->setContentsMargins(14, 4, 14, 4);
        m_rows->insertWidget(0, none);
    }
    const std::optional<QString> selected = m_session ? m_session->selectedWorkspaceId() : std::nullopt;
    for (int i = 0; i < groups.size(); ++i) {
        const WorkspaceGroups::Row &g = groups.at(i);
        std::optional<QString> branch;
        if (g.isGroupHead)
            branch = m_session->branchLabel(g.workspace);
        auto *row = new WorkspaceRow(g.workspace, g.depth, branch, selected == g.workspace.workspaceId,
                                     m_list->widget());
        row->setHint(hintDigit(i, int(groups.size())), m_hintsVisible);
        const QuorlWorkspace workspace = g.workspace;
        connect(row, &WorkspaceRow::clicked, this, [this, id = workspace.workspaceId] {
            if (m_session)
                (void)m_session->selectWorkspace(id);
        });
        connect(row, &WorkspaceRow::menuRequested, this, [this, workspace](const QPoint &at) {
            QPointer<QuorlSidebar> self(this);
            SpaceMenuCallbacks callbacks;
            callbacks.prompt = [self](NamePrompt p) { if (self) self->showPrompt(std::move(p)); };
            callbacks.confirm = [self](ConfirmPrompt p) { if (self) self->showConfirm(std::move(p)); };
            callbacks.openWorktree = [self](QuorlWorkspace w) { if (self) self->openWorktreePicker(w); };
            workspaceContextMenu(this, m_session, workspace, callbacks)->popup(at);
        });
        m_rows->insertWidget(i, row);
        if (focusedId == workspace.workspaceId)
            row->setFocus(Qt::OtherFocusReason);
        ids << workspace.workspaceId;
    }
    m_shownIds = ids;
    scrollToSelected();
}

void QuorlSidebar::setHintsVisible(bool visible)
{
    m_hintsVisible = visible;
    const QList<WorkspaceRow *> all = rows();
    for (int i = 0; i < all.size(); ++i)
        all.at(i)->setHint(hintDigit(i, int(all.size())), visible);
}

QList<WorkspaceRow *> QuorlSidebar::rows() const
{
    QList<WorkspaceRow *> out;
    for (int i = 0; i < m_rows->count(); ++i)
        if (auto *row = qobject_cast<WorkspaceRow *>(m_rows->itemAt(i)->widget()))
            out << row;
    return out;
}

WorkspaceRow *QuorlSidebar::row(const QString &workspaceId) const
{
    for (WorkspaceRow *r : rows())
        if (r->workspace().workspaceId == workspaceId)
            return r;
    return nullptr;
}

void QuorlSidebar::scrollToSelected()
{
    if (!m_session || !m_session->selectedWorkspaceId())
        return;
    // On the next turn, once the list has taken the new rows.
    QTimer::singleShot(0, this, [this] {
        if (!m_session || !m_session->selectedWorkspaceId())
            return;
        WorkspaceRow *r = row(*m_session->selectedWorkspaceId());
        if (!r)
            return;
        // Only as far as needed, easing in and out over 0.2 s; at once when motion is reduced.
        const QRect place(r->mapTo(m_list->widget(), QPoint()), r->size());
        const bool still = m_reduceMotion ? m_reduceMotion() : MotionPreference::shared().reduceMotion();
        scrollVertically(m_list, scrollValueShowing(m_list, place),
                         still ? std::chrono::milliseconds(0) : std::chrono::milliseconds(200), QEasingCurve::InOutQuad,
                         m_scrolling);
    });
}

void QuorlSidebar::setReduceMotion(std::function<bool()> reduceMotion)
{
    m_reduceMotion = std::move(reduceMotion);
}

void QuorlSidebar::showPrompt(NamePrompt prompt)
{
    m_prompts->showPrompt(std::move(prompt));
}

void QuorlSidebar::showConfirm(ConfirmPrompt prompt)
{
    m_prompts->showConfirm(std::move(prompt));
}

void QuorlSidebar::openWorktreePicker(const QuorlWorkspace &primary)
{
    m_prompts->openWorktreePicker(primary);
}

double QuorlSidebar::storedHeight() const
{
    return m_defaults->doubleValue(workspacesHeightKey).value_or(0);
}

double QuorlSidebar::spacesHeight() const
{
    return effectiveSpacesHeight(height(), m_draggedHeight, storedHeight());
}

void QuorlSidebar::placePanes()
{
    m_spacesPane->setFixedHeight(int(std::lround(spacesHeight())));
}

void QuorlSidebar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The default is chosen once, when there is room for both panes.
    if (isVisible() && m_defaults->doubleValue(workspacesHeightKey).value_or(0) == 0 && height() > 210)
        m_defaults->setValue(workspacesHeightKey, effectiveSpacesHeight(height(), std::nullopt, 0));
    placePanes();
}

void QuorlSidebar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_defaults->doubleValue(workspacesHeightKey).value_or(0) == 0 && height() > 210)
        m_defaults->setValue(workspacesHeightKey, effectiveSpacesHeight(height(), std::nullopt, 0));
    placePanes();
    scrollToSelected();
}

bool QuorlSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_divider)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        m_dragOriginY = e->globalPosition().y();
        return true;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (!(e->buttons() & Qt::LeftButton))
            return false;
        const double dy = e->globalPosition().y() - m_dragOriginY;
        if (!m_dragStartHeight && std::abs(dy) < 1)
            return true;
        if (!m_dragStartHeight)
            m_dragStartHeight = spacesHeight();
        m_draggedHeight = std::min(std::max(120.0, height() - 90.0), std::max(*m_dragStartHeight + dy, 120.0));
        placePanes();
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (m_draggedHeight)
            m_defaults->setValue(workspacesHeightKey, *m_draggedHeight);
        m_draggedHeight.reset();
        m_dragStartHeight.reset();
        placePanes();
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

} // namespace kestrow::workspace
