#include "files/FileViewerStyle.h"

#include "platform/PaletteRule.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QProgressBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrow::files::style {

namespace {

QFont scaled(const QWidget *w, double delta)
{
    QFont f = w ? w->font() : QApplication::font();
    const double size = f.pointSizeF() > 0 ? f.pointSizeF() : 10.0;
    f.setPointSizeF(std::max(6.0, size + delta));
    return f;
}

// Glyphs standing in for the named images; every one is in DejaVu Sans.
const QHash<QString, QString> &glyphs()
{
    static const QHash<QString, QString> map = {
        {"arrow.triangle.branch", QStringLiteral("\u2387")},
        {"arrow.clockwise", QStringLiteral("\u21BB")},
        {"xmark", QStringLiteral("\u2715")},
        {"xmark.circle.fill", QStringLiteral("\u2297")},
        {"sidebar.leading", QStringLiteral("\u25E7")},
        {"magnifyingglass", QStringLiteral("\u2315")},
        {"plus.forwardslash.minus", QStringLiteral("\u00B1")},
        {"doc.text", QStringLiteral("\u2261")},
        {"doc.on.doc", QStringLiteral("\u2750")},
        {"arrow.right.to.line", QStringLiteral("\u21E5")},
        {"text.justify.left", QStringLiteral("\u2630")},
        {"chevron.left.forwardslash.chevron.right", QStringLiteral("</>")},
        {"doc.richtext", QStringLiteral("\u00B6")},
        {"exclamationmark.triangle", QStringLiteral("\u26A0")},
        {"questionmark.folder", QStringLiteral("?")},
        {"doc.text.magnifyingglass", QStringLiteral("\u2315")},
        {"checkmark.circle", QStringLiteral("\u2714")},
        {"doc.zipper", QStringLiteral("\u25A4")},
        {"scissors", QStringLiteral("\u2702")},
        {"photo.badge.exclamationmark", QStringLiteral("\u26A0")},
        {"arrow.down.right.and.arrow.up.left", QStringLiteral("\u2921")},
        {"chevron.right", QStringLiteral("\u203A")},
        {"chevron.down", QStringLiteral("\u2304")},
        {"folder", QStringLiteral("\u25A0")},
        {"doc", QStringLiteral("\u25A1")},
        {"link", QStringLiteral("\u2197")},
    };
    return map;
}

// A small icon button whose keyboard focus shows as a ring in the accent
// colour: the style's own dotted outline is hard to see around a 16-pixel
// glyph.
class SymbolButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QToolButton::paintEvent(event);
        if (!hasFocus() || focusPolicy() == Qt::NoFocus)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::Highlight), 2);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
};

} // namespace

QFont caption(const QWidget *w) { return scaled(w, -1); }
QFont caption2(const QWidget *w) { return scaled(w, -2); }
QFont callout(const QWidget *w) { return scaled(w, 0); }

QFont monospaced(QFont f)
{
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(f.pointSizeF());
    mono.setWeight(f.weight());
    return mono;
}

QIcon symbol(const QString &name, const QColor &color, int size)
{
    QStyle *st = QApplication::style();
    if (name == QLatin1String("folder"))
        return st->standardIcon(QStyle::SP_DirIcon);
    if (name == QLatin1String("doc"))
        return st->standardIcon(QStyle::SP_FileIcon);
    if (name == QLatin1String("link"))
        return st->standardIcon(QStyle::SP_FileLinkIcon);
    const QString glyph = glyphs().value(name, QStringLiteral("\u25CF"));
    const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(glyph.size() > 1 ? size * 5 / 10 : size * 8 / 10);
    p.setFont(f);
    p.setPen(color);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, glyph);
    p.end();
    return QIcon(pm);
}

namespace {
constexpr qreal kSecondary = 0.62;
constexpr qreal kTertiary = 0.38;
} // namespace

QColor secondary(const QWidget *w)
{
    return fadedInk(QPalette::WindowText, kSecondary)(w ? w->palette() : QApplication::palette());
}

QColor tertiary(const QWidget *w)
{
    return fadedInk(QPalette::WindowText, kTertiary)(w ? w->palette() : QApplication::palette());
}

void setSecondaryInk(QWidget *w)
{
    setPaletteRule(w, QPalette::WindowText, fadedInk(QPalette::WindowText, kSecondary));
}

void setTertiaryInk(QWidget *w)
{
    setPaletteRule(w, QPalette::WindowText, fadedInk(QPalette::WindowText, kTertiary));
}

QColor accent(const QWidget *w)
{
    return (w ? w->palette() : QApplication::palette()).color(QPalette::Highlight);
}

QColor orange()
{
    return QColor(255, 149, 0);
}

QToolButton *symbolButton(const QString &symbolName, const QString &help, const QString &identifier, QWidget *parent)
{
    auto *b = new SymbolButton(parent);
    b->setAutoRaise(true);
    b->setObjectName(identifier);
    b->setToolTip(help);
    b->setAccessibleName(help);
    b->setFocusPolicy(Qt::TabFocus);
    b->setCursor(Qt::PointingHandCursor);
    setButtonSymbol(b, symbolName, secondary(parent));
    return b;
}

void setButtonSymbol(QToolButton *button, const QString &symbolName, const QColor &color)
{
    button->setIcon(symbol(symbolName, color, 16));
    button->setIconSize(QSize(16, 16));
    button->setProperty("symbol", symbolName);
}

QLabel *notice(QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(caption2(parent));
    l->setContentsMargins(10, 4, 10, 4);
    l->setAutoFillBackground(true);
    QPalette p = l->palette();
    QColor bg = orange();
    bg.setAlphaF(0.12f);
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, orange().darker(110));
    l->setPalette(p);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return l;
}

QWidget *busyIndicator(QWidget *parent, bool small)
{
    auto *bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(small ? QSize(40, 6) : QSize(120, 8));
    bar->setAccessibleName(QStringLiteral("In progress"));
    return bar;
}

QWidget *emptyState(const QString &symbolName, const QString &text, QWidget *parent, int symbolSize, QLabel **textLabel)
{
    auto *box = new QWidget(parent);
    auto *col = new QVBoxLayout(box);
    col->setSpacing(10);
    col->addStretch(1);
    auto *icon = new QLabel(box);
    icon->setPixmap(symbol(symbolName, secondary(parent), symbolSize).pixmap(symbolSize, symbolSize));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    auto *label = new QLabel(text, box);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(caption(parent));
    setSecondaryInk(label);
    label->setContentsMargins(16, 0, 16, 0);
    col->addWidget(label);
    col->addStretch(1);
    if (textLabel)
        *textLabel = label;
    return box;
}

void fill(QWidget *w, const QColor &color)
{
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, color);
    p.setColor(QPalette::Base, color);
    w->setPalette(p);
}

QWidget *divider(QWidget *parent, bool vertical)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedSize(vertical ? QSize(1, QWIDGETSIZE_MAX) : QSize(QWIDGETSIZE_MAX, 1));
    if (vertical)
        line->setMinimumHeight(0);
    setTertiaryInk(line);
    return line;
}

QString byteCount(qint64 bytes)
{
    return QLocale::system().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat);
}

} // namespace kestrow::files::style
