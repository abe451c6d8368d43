#include "workspace/ScreenText.h"

#include "platform/PaletteRule.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHash>
#include <QLabel>

namespace kestrow::workspace {

namespace {

QFont fontFor(TextStyle style, const QFont &base)
{
    QFont f = base;
    const qreal body = base.pointSizeF() > 0 ? base.pointSizeF() : 10;
    auto scaled = [&](qreal factor) { f.setPointSizeF(body * factor); };
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::headline:
        f.setWeight(QFont::DemiBold);
        break;
    case TextStyle::subheadline:
        scaled(0.92);
        break;
    case TextStyle::title3:
        scaled(1.3);
        f.setWeight(QFont::DemiBold);
        break;
    case TextStyle::footnote:
        scaled(0.85);
        break;
    case TextStyle::caption:
        scaled(0.8);
        break;
    case TextStyle::monospacedFootnote:
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(body * 0.85);
        break;
    case TextStyle::monospacedBody:
        f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        f.setPointSizeF(body);
        break;
    }
    return f;
}

} // namespace

void applyInk(QWidget *widget, Ink ink)
{
    if (ink == Ink::primary)
        return;
    const qreal opacity = ink == Ink::secondary ? 0.6 : 0.35;
    setPaletteRule(widget, QPalette::WindowText, fadedInk(QPalette::WindowText, opacity));
    setPaletteRule(widget, QPalette::Text, fadedInk(QPalette::WindowText, opacity));
}

QLabel *plainLabel(QWidget *parent, const QString &text, TextStyle style, Ink ink)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setFont(fontFor(style, parent ? parent->font() : QApplication::font()));
    applyInk(label, ink);
    return label;
}

ElidedLabel::ElidedLabel(QString text, Qt::TextElideMode mode, QWidget *parent)
    : QLabel(parent), m_full(std::move(text)), m_mode(mode)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setMinimumWidth(10);
    setText(m_full);
    // Read out whole, however much of it shows.
    setAccessibleName(m_full);
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(m_full) + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {minimumWidth(), QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

void ElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(m_full, m_mode, contentsRect().width() - 2 * margin());
    if (shown != text())
        setText(shown);
}

ElidedLabel *elidedLabel(QWidget *parent, const QString &text, TextStyle style, Ink ink, Qt::TextElideMode mode)
{
    auto *label = new ElidedLabel(text, mode, parent);
    label->setFont(fontFor(style, parent ? parent->font() : QApplication::font()));
    applyInk(label, ink);
    return label;
}

void makeSelectable(QLabel *label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setCursor(Qt::IBeamCursor);
}

QString symbolGlyph(const QString &name)
{
    if (name == QLatin1String("moon.zzz"))
        return QStringLiteral("☾");
    if (name == QLatin1String("exclamationmark.triangle"))
        return QStringLiteral("⚠");
    if (name == QLatin1String("arrow.triangle.2.circlepath"))
        return QStringLiteral("⟳");
    if (name == QLatin1String("sidebar.leading"))
        return QStringLiteral("◧");
    // The glyphs of the navigation views; each one is in the DejaVu fonts.
    static const QHash<QString, QString> glyphs = {
        {QStringLiteral("plus"), QStringLiteral("+")},
        {QStringLiteral("xmark"), QStringLiteral("✕")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("✕")},
        {QStringLiteral("xmark.square.fill"), QStringLiteral("▣")},
        {QStringLiteral("pencil"), QStringLiteral("✎")},
        {QStringLiteral("trash"), QStringLiteral("✕")},
        {QStringLiteral("folder"), QStringLiteral("▤")},
        {QStringLiteral("globe"), QStringLiteral("◍")},
        {QStringLiteral("display"), QStringLiteral("▭")},
        {QStringLiteral("arrow.triangle.branch"), QStringLiteral("⎇")},
        {QStringLiteral("square.stack.3d.up"), QStringLiteral("❏")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("⌕")},
        {QStringLiteral("rectangle.split.2x1"), QStringLiteral("◫")},
        {QStringLiteral("rectangle.split.1x2"), QStringLiteral("⊟")},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"), QStringLiteral("⤢")},
        {QStringLiteral("arrow.down.right.and.arrow.up.left"), QStringLiteral("⤡")},
        {QStringLiteral("circle"), QStringLiteral("○")},
        {QStringLiteral("circle.dotted"), QStringLiteral("◔")},
        {QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("◉")},
        {QStringLiteral("checkmark.circle.fill"), QStringLiteral("✔")},
        {QStringLiteral("circle.dashed"), QStringLiteral("◌")},
    };
    return glyphs.value(name, QStringLiteral("●"));
}

QLabel *symbolLabel(QWidget *parent, const QString &name, int size, std::optional<QColor> colour)
{
    auto *label = new QLabel(symbolGlyph(name), parent);
    label->setTextFormat(Qt::PlainText);
    label->setProperty("symbol", name);
    QFont f = label->font();
    f.setPointSize(size);
    label->setFont(f);
    label->setAlignment(Qt::AlignCenter);
    if (colour) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, *colour);
        label->setPalette(p);
    }
    return label;
}

} // namespace kestrow::workspace
