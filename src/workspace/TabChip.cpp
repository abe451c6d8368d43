#include "workspace/TabChip.h"

#include "terminal/InterfaceColors.h"
#include "workspace/BarButtons.h"
#include "workspace/ItemAccessible.h"
#include "workspace/NavigationRules.h"
#include "workspace/ScreenText.h"
#include "workspace/ShortcutBadge.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace kestrow::workspace {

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

} // namespace kestrow::workspace
