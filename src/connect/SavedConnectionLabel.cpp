#include "connect/SavedConnectionLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrow {

namespace {

const QColor kBlue(0x0a, 0x84, 0xff);
const QColor kTeal(0x30, 0xb0, 0xc7);
const QColor kGreen(0x34, 0xc7, 0x59);
const QColor kOrange(0xff, 0x9f, 0x0a);

// The symbols are drawn here rather than taken from an icon theme, which a
// desktop may lack; they follow the label's colours exactly.
QPixmap symbolPixmap(SavedConnectionLabel::Content::Icon icon, const QColor &color, int size, qreal dpr)
{
    using Icon = SavedConnectionLabel::Content::Icon;
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPen pen(color, s / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    switch (icon) {
    case Icon::Computer:
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.15, s * 0.8, s * 0.52), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s * 0.5, s * 0.67), QPointF(s * 0.5, s * 0.82));
        p.drawLine(QPointF(s * 0.3, s * 0.85), QPointF(s * 0.7, s * 0.85));
        break;
    case Icon::Link: {
        const QPointF a(s * 0.5, s * 0.2), b(s * 0.2, s * 0.78), c(s * 0.8, s * 0.78);
        QPen dotted = pen;
        dotted.setStyle(Qt::DotLine);
        p.setPen(dotted);
        p.drawLine(a, b);
        p.drawLine(b, c);
        p.drawLine(c, a);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (const QPointF &pt : {a, b, c})
            p.drawEllipse(pt, s * 0.12, s * 0.12);
        break;
    }
    case Icon::BookmarkFilled:
    case Icon::Bookmark: {
        QPolygonF mark({QPointF(s * 0.25, s * 0.1), QPointF(s * 0.75, s * 0.1), QPointF(s * 0.75, s * 0.9),
                        QPointF(s * 0.5, s * 0.68), QPointF(s * 0.25, s * 0.9)});
        if (icon == Icon::BookmarkFilled)
            p.setBrush(color);
        p.drawPolygon(mark);
        break;
    }
    }
    return pm;
}

QPixmap keyPixmap(const QColor &color, int size, qreal dpr)
{
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(QPen(color, s / 7.0, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(s * 0.28, s * 0.5), s * 0.17, s * 0.17);
    p.drawLine(QPointF(s * 0.45, s * 0.5), QPointF(s * 0.92, s * 0.5));
    p.drawLine(QPointF(s * 0.75, s * 0.5), QPointF(s * 0.75, s * 0.72));
    p.drawLine(QPointF(s * 0.88, s * 0.5), QPointF(s * 0.88, s * 0.68));
    return pm;
}

QLabel *pixmapLabel(const QPixmap &pm, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setPixmap(pm);
    return l;
}

} // namespace

SavedConnectionLabel::Content SavedConnectionLabel::contentFor(const SavedConnection &saved, bool hasCredentials)
{
    Content c;
    const bool gossway = saved.transport == SavedConnection::Transport::Gossway;
    if (saved.isLocalhost)
        c.icon = Content::Icon::Computer;
    else if (gossway)
        c.icon = Content::Icon::Link;
    else
        c.icon = hasCredentials ? Content::Icon::BookmarkFilled : Content::Icon::Bookmark;
    c.iconColor = gossway ? kTeal : kBlue;
    c.name = saved.name;
    if (saved.isLocalhost) {
        c.captionTexts = {QApplication::translate("SavedConnectionLabel", "On this computer · no login")};
    } else {
        if (gossway) {
            c.captionTexts.append(QApplication::translate("SavedConnectionLabel", "Gossway"));
            c.captionTexts.append(QApplication::translate("SavedConnectionLabel", "·"));
        }
        c.captionTexts.append(saved.host);
        if (saved.port != 22)
            c.captionTexts.append(QStringLiteral(":%1").arg(saved.port));
    }
    c.keyBadge = !saved.isLocalhost && hasCredentials;
    c.agentBadge = saved.agentForwardingConfig().has_value();
    return c;
}

QString SavedConnectionLabel::Content::spokenCaption() const
{
    QString out;
    for (const QString &text : captionTexts) {
        if (!out.isEmpty() && !text.startsWith(QLatin1Char(':')))
            out += QLatin1Char(' ');
        out += text;
    }
    if (agentBadge) {
        if (!out.isEmpty())
            out += QStringLiteral(", ");
        out += QApplication::translate("SavedConnectionLabel", "SSH agent forwarding on");
    }
    return out;
}

SavedConnectionLabel::SavedConnectionLabel(const SavedConnection &saved, bool hasCredentials, QWidget *parent)
    : QWidget(parent)
    , m_content(contentFor(saved, hasCredentials))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);

    const qreal dpr = devicePixelRatioF();
    QLabel *icon = pixmapLabel(symbolPixmap(m_content.icon, m_content.iconColor, 20, dpr), this);
    icon->setObjectName(QStringLiteral("connection.label.icon"));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    auto *name = new MiddleElidedLabel(m_content.name, this);
    name->setObjectName(QStringLiteral("connection.label.name"));
    column->addWidget(name);

    auto *caption = new QHBoxLayout;
    caption->setSpacing(4);
    QFont captionFont = font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
    for (const QString &text : m_content.captionTexts) {
        QLabel *item = text == saved.host && !saved.isLocalhost ? new MiddleElidedLabel(text, this)
                                                                : new QLabel(text, this);
        item->setTextFormat(Qt::PlainText);
        item->setFont(captionFont);
        item->setForegroundRole(QPalette::PlaceholderText);
        caption->addWidget(item);
    }
    if (m_content.keyBadge) {
        auto *key = pixmapLabel(keyPixmap(kGreen, 12, devicePixelRatioF()), this);
        key->setObjectName(QStringLiteral("connection.label.key"));
        caption->addWidget(key);
    }
    if (m_content.agentBadge)
        caption->addWidget(new AgentForwardingBadge(this));
    caption->addStretch(1);
    column->addLayout(caption);
    row->addLayout(column, 1);
}

AgentForwardingBadge::AgentForwardingBadge(QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("connection.label.agentForwarding"));
    setPixmap(keyPixmap(kOrange, 12, devicePixelRatioF()));
    const QString text = QApplication::translate("SavedConnectionLabel", "SSH agent forwarding on");
    setAccessibleName(text);
    setToolTip(text);
}

MiddleElidedLabel::MiddleElidedLabel(QString text, QWidget *parent)
    : QLabel(parent)
    , m_full(std::move(text))
{
    setTextFormat(Qt::PlainText);
    setText(m_full);
}

QSize MiddleElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(m_full) + 2, QLabel::sizeHint().height()};
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, QLabel::minimumSizeHint().height()};
}

void MiddleElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateElided();
}

void MiddleElidedLabel::updateElided()
{
    setText(fontMetrics().elidedText(m_full, Qt::ElideMiddle, width()));
}

} // namespace kestrow
