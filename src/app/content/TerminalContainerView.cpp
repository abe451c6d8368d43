#include "app/content/TerminalContainerView.h"

#include "platform/PaletteRule.h"
#include "terminal/InterfaceColors.h"
#include "terminal/SessionVisibility.h"
#include "app/content/SessionContent.h"
#include "app/content/TerminalTabs.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrow {

namespace {

QLabel *welcomeText(QWidget *parent, const QString &text, qreal scale, bool bold, qreal alpha, bool mono = false)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignHCenter);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    f.setBold(bold);
    if (mono) {
        f.setFamily(QStringLiteral("monospace"));
        f.setStyleHint(QFont::Monospace);
    }
    label->setFont(f);
    setPaletteRule(label, QPalette::WindowText, fadedInk(QPalette::WindowText, alpha));
    return label;
}

// The "terminal" symbol: a window with a prompt in it.
class TerminalSymbol : public QWidget {
public:
    TerminalSymbol(QWidget *parent, int size)
        : QWidget(parent)
    {
        setFixedSize(size, size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor c = palette().color(QPalette::WindowText);
        c.setAlphaF(0.6);
        const qreal s = width();
        const qreal w = s / 16;
        p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QRectF frame(w, s * 0.15, s - 2 * w, s * 0.7);
        p.drawRoundedRect(frame, s * 0.1, s * 0.1);
        const qreal x = frame.left() + s * 0.15;
        const qreal y = frame.top() + s * 0.2;
        p.drawPolyline(QPolygonF{QPointF(x, y), QPointF(x + s * 0.12, y + s * 0.1), QPointF(x, y + s * 0.2)});
        p.drawLine(QPointF(x + s * 0.2, y + s * 0.22), QPointF(x + s * 0.4, y + s * 0.22));
    }
};

} // namespace

WelcomeView::WelcomeView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("session.welcome"));
    auto *stack = new QVBoxLayout(this);
    stack->setSpacing(20);
    stack->addStretch(1);
    stack->addWidget(new TerminalSymbol(this, 64), 0, Qt::AlignHCenter);
    stack->addWidget(welcomeText(this, tr("Kestrow"), 2.2, true, 1.0));
    stack->addWidget(welcomeText(this, tr("SSH terminal for quorl workspaces"), 1.0, false, 0.6));
    stack->addWidget(welcomeText(this, tr("Click + to create a new SSH connection"), 0.8, false, 0.35));
    stack->addWidget(welcomeText(this, hintText(), 0.8, false, 0.35, true));
    stack->addStretch(1);
}

QString WelcomeView::hintText()
{
    return tr("or type") + QStringLiteral("  gossway ssh me@my-server  ") + tr("in the sidebar");
}

TerminalContainerView::TerminalContainerView(TerminalTabs *tabs, std::function<void()> onEditConnection,
                                             QWidget *parent, std::shared_ptr<UserDefaults> defaults)
    : QWidget(parent)
    , m_tabs(tabs)
    , m_onEdit(std::move(onEditConnection))
    , m_defaults(std::move(defaults))
    , m_welcome(new WelcomeView(this))
{
    setObjectName(QStringLiteral("session.container"));
    connect(tabs, &TerminalTabs::sessionsChanged, this, &TerminalContainerView::rebuild);
    connect(tabs, &TerminalTabs::activeSessionIdChanged, this, &TerminalContainerView::showActive);
    rebuild();
}

SessionTerminalView *TerminalContainerView::layer(const QUuid &id) const
{
    return m_layers.value(id).data();
}

void TerminalContainerView::rebuild()
{
    if (!m_tabs)
        return;
    const QList<TerminalTab *> tabs = m_tabs->terminalTabs();
    QSet<QUuid> present;
    for (TerminalTab *tab : tabs)
        present.insert(tab->id());
    // A closed tab's layer goes with it (later: the close may come from a
    // click inside it).
    for (auto it = m_layers.begin(); it != m_layers.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        if (SessionTerminalView *gone = it.value()) {
            gone->hide();
            gone->deleteLater();
        }
        it = m_layers.erase(it);
    }
    for (TerminalTab *tab : tabs) {
        if (m_layers.value(tab->id()))
            continue;
        const QUuid id = tab->id();
        QPointer<TerminalTabs> owner = m_tabs;
        SessionContentActions actions;
        // Each acts on its own tab, whichever tab is active by then.
        actions.onDisconnect = [owner, id] {
            if (owner)
                owner->close(id);
        };
        actions.onRetry = [owner, id] {
            if (owner)
                owner->reconnect(id);
        };
        actions.onEdit = m_onEdit;
        actions.defaults = m_defaults;
        auto *layer = new SessionTerminalView(tab, std::move(actions), this);
        layer->setGeometry(rect());
        setSessionIsVisible(layer, false);
        layer->hide();
        m_layers.insert(id, layer);
    }
    // Later tabs lie above earlier ones; a new order moves layers, never rebuilds them.
    for (TerminalTab *tab : tabs)
        m_layers.value(tab->id())->raise();
    m_welcome->setVisible(tabs.isEmpty());
    showActive();
}

void TerminalContainerView::showActive()
{
    if (!m_tabs)
        return;
    const std::optional<QUuid> active = m_tabs->activeSessionId();
    // Hidden first, so at no moment two tabs are on display.
    for (auto it = m_layers.cbegin(); it != m_layers.cend(); ++it) {
        SessionTerminalView *layer = it.value();
        if (layer && !(active && *active == it.key())) {
            setSessionIsVisible(layer, false);
            layer->hide();
        }
    }
    if (active) {
        if (SessionTerminalView *layer = m_layers.value(*active)) {
            layer->show();
            // The area's own value (its inherited one) is ANDed in by the readers.
            setSessionIsVisible(layer, true);
        }
    }
}

void TerminalContainerView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), surfaceColor(3).resolve());
}

void TerminalContainerView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_welcome->setGeometry(rect());
    for (const auto &layer : std::as_const(m_layers)) {
        if (layer)
            layer->setGeometry(rect());
    }
}

} // namespace kestrow
