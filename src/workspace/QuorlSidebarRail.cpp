#include "workspace/QuorlSidebarRail.h"

#include "quorl/WorkspaceGroups.h"
#include "quorl/session/QuorlSession.h"
#include "workspace/NavigationRules.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/ScreenText.h"

#include <QFrame>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::workspace {

namespace {

// A 32 × 30 icon tile with an optional status dot at its top-trailing corner
// and the accent background while selected.
class RailTile : public QToolButton {
public:
    RailTile(const QString &symbol, std::optional<QColor> ink, bool selected, std::optional<QColor> dot, QWidget *parent)
        : QToolButton(parent), m_selected(selected), m_dot(dot)
    {
        setText(symbolGlyph(symbol));
        setProperty("symbol", symbol);
        setFixedSize(44, 34);
        setAutoRaise(true);
        setCursor(Qt::PointingHandCursor);
        QPalette p = palette();
        p.setColor(QPalette::ButtonText, ink ? *ink : [&] {
            QColor c = p.color(QPalette::ButtonText);
            c.setAlphaF(0.6);
            return c;
        }());
        setPalette(p);
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 1.15);
        setFont(f);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (m_selected) {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            QColor fill = palette().color(QPalette::Highlight);
            fill.setAlphaF(0.22);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        QToolButton::paintEvent(event);
        if (m_dot) {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(*m_dot);
            p.drawEllipse(QRectF(width() - 3 - 6, 3, 6, 6));
        }
    }

private:
    bool m_selected;
    std::optional<QColor> m_dot;
};

} // namespace

QuorlSidebarRail::QuorlSidebarRail(QuorlSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("quorl.sidebar.rail"));
    setFixedWidth(railWidth);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // its tiles take the focus, not the strip
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_tiles = new QVBoxLayout(content);
    m_tiles->setContentsMargins(0, 6, 0, 6);
    m_tiles->setSpacing(4);
    m_tiles->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_tiles->addStretch(1);
    scroll->setWidget(content);
    stack->addWidget(scroll);
    if (session)
        connect(session, &QuorlSession::changed, this, [this](QuorlSession::Field field) {
            using F = QuorlSession::Field;
            if (field == F::workspaces || field == F::agents || field == F::selectedWorkspaceId)
                rebuild();
        });
    rebuild();
}

void QuorlSidebarRail::setHintsVisible(bool visible)
{
    if (m_hintsVisible == visible)
        return;
    m_hintsVisible = visible;
    rebuild();
}

void QuorlSidebarRail::rebuild()
{
    while (m_tiles->count() > 1) {
        QLayoutItem *item = m_tiles->takeAt(0);
        item->widget()->hide();
        item->widget()->deleteLater();
        delete item;
    }
    if (!m_session)
        return;
    QWidget *content = m_tiles->parentWidget();
    const auto rows = WorkspaceGroups::rows(m_session->workspaces());
    const std::optional<QString> selected = m_session->selectedWorkspaceId();
    int at = 0;
    for (int i = 0; i < rows.size(); ++i) {
        const WorkspaceGroups::Row &row = rows.at(i);
        const bool isSelected = selected == row.workspace.workspaceId;
        auto *tile = new RailTile(row.depth > 0 ? QStringLiteral("arrow.triangle.branch") : QStringLiteral("square.stack.3d.up"),
                                  isSelected ? std::optional<QColor>(palette().color(QPalette::Highlight)) : std::nullopt,
                                  isSelected, statusDotColour(row.workspace.agentStatus), content);
        tile->setObjectName(QStringLiteral("quorl.workspace.") + row.workspace.workspaceId);
        tile->setToolTip(plainToolTip(row.workspace.displayName()));
        tile->setAccessibleName(row.workspace.displayName());
        const std::optional<int> digit = hintDigit(i, int(rows.size()));
        tile->setAccessibleDescription(digit ? ShortcutBadge::spaceText(*digit) : QString());
        // Wider than the tile: it floats over the rail at the tile's
        // bottom-right corner.
        ShortcutBadge *badge = ShortcutBadge::floatBeside(tile, this, Qt::BottomRightCorner, QPoint(4, 2),
                                                          digit ? ShortcutBadge::spaceText(*digit) : QString());
        badge->setWanted(digit && m_hintsVisible);
        connect(tile, &QToolButton::clicked, this, [session = m_session, id = row.workspace.workspaceId] {
            if (session)
                (void)session->selectWorkspace(id);
        });
        m_tiles->insertWidget(at++, tile, 0, Qt::AlignHCenter);
    }
    if (!m_session->agents().isEmpty()) {
        auto *line = new QFrame(content);
        line->setFrameShape(QFrame::HLine);
        line->setFixedWidth(40);
        line->setContentsMargins(0, 6, 0, 6);
        m_tiles->insertWidget(at++, line, 0, Qt::AlignHCenter);
        for (const QuorlAgent &agent : m_session->agents()) {
            const AgentStatusLook look = agentStatusLook(agent.agentStatus);
            auto *tile = new RailTile(look.symbol, look.colour, false, std::nullopt, content);
            const QString name = agent.displayAgent ? *agent.displayAgent : agent.agent;
            tile->setToolTip(plainToolTip(name + QStringLiteral(" · ") + agent.workspaceId.value_or(QString())));
            tile->setAccessibleName(name);
            connect(tile, &QToolButton::clicked, this, [session = m_session, agent] {
                if (session)
                    (void)session->revealAgent(agent);
            });
            m_tiles->insertWidget(at++, tile, 0, Qt::AlignHCenter);
        }
    }
}

} // namespace kestrow::workspace
