#include "app/SavedConnectionLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrow {

namespace {

const QColor kBlue(0x0a, 0x84, 0xff);
const QColor kTeal(0x30, 0xb0, 0xc7);
const QColor kGreen(0x34, 0xc7, 0x59);
const QColor kOrange(0xff, 0x9f, 0x0a);

// The symbol of each icon: a theme icon where the desktop has one, else a glyph.
struct Symbol {
    const char *themeName;
    const char *glyph;
};

Symbol symbolFor(SavedConnectionLabel::Content::Icon icon)
{
    switch (icon) {
    case SavedConnectionLabel::Content::Icon::Computer:
        return {"computer", "\xF0\x9F\x96\xA5"}; // desktop computer
    case SavedConnectionLabel::Content::Icon::Link:
        return {"network-workgroup", "\xE2\x9F\x9F"};
    case SavedConnectionLabel::Content::Icon::BookmarkFilled:
        return {"bookmark", "\xE2\x96\xA0"};
    case SavedConnectionLabel::Content::Icon::Bookmark:
        return {"bookmark-new", "\xE2\x96\xA1"};
    }
    return {"", "?"};
}

QLabel *glyphLabel(const QString &glyph, const QColor &color, qreal scale, QWidget *parent)
{
    auto *l = new QLabel(glyph, parent);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    l->setFont(f);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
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
        c.captionTexts = {QApplication::translate("SavedConnectionLabel", "On this Mac · no login")};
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

SavedConnectionLabel::SavedConnectionLabel(const SavedConnection &saved, bool hasCredentials, QWidget *parent)
    : QWidget(parent)
    , m_content(contentFor(saved, hasCredentials))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);

    const Symbol symbol = symbolFor(m_content.icon);
    QLabel *icon;
    const QIcon themed = QIcon::fromTheme(QString::fromLatin1(symbol.themeName));
    if (!themed.isNull()) {
        icon = new QLabel(this);
        icon->setPixmap(themed.pixmap(20, 20));
    } else {
        icon = glyphLabel(QString::fromUtf8(symbol.glyph), m_content.iconColor, 1.4, this);
    }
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
        auto *key = glyphLabel(QStringLiteral("\u26BF"), kGreen, 0.75, this); // squared key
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
    : QLabel(QStringLiteral("\u26B7"), parent) // a key, drawn small and orange
{
    setObjectName(QStringLiteral("connection.label.agentForwarding"));
    setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 0.75);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, kOrange);
    setPalette(p);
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
