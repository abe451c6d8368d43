#include "workspace/PaneOverlays.h"

#include "terminal/InterfaceColors.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>

#include <cmath>

namespace kestrow {

// --- PaneStatusSymbol ---------------------------------------------------------------------

PaneStatusSymbol::PaneStatusSymbol(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void PaneStatusSymbol::setSymbol(const QString &name, const QColor &colour)
{
    // Set again on every poll of the session: only a change is drawn.
    if (name == m_name && colour == m_colour)
        return;
    m_name = name;
    m_colour = colour;
    setProperty("symbol", name);
    update();
}

QSize PaneStatusSymbol::sizeHint() const
{
    // The caption-2 line's height.
    const int side = std::max(11, fontMetrics().height() - 2);
    return {side, side};
}

void PaneStatusSymbol::paintEvent(QPaintEvent *)
{
    if (m_name.isEmpty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);
    const qreal stroke = std::max(1.2, side / 9);
    const QRectF ring = box.adjusted(stroke / 2 + 0.5, stroke / 2 + 0.5, -stroke / 2 - 0.5, -stroke / 2 - 0.5);
    const QPointF c = box.center();
    const qreal r = ring.width() / 2;
    if (m_name == QLatin1String("circle")) {
        p.setPen(QPen(m_colour, stroke));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
    } else if (m_name == QLatin1String("circle.dotted")) {
        // Dots spaced round the ring.
        p.setPen(Qt::NoPen);
        p.setBrush(m_colour);
        const int dots = 10;
        for (int i = 0; i < dots; ++i) {
            const qreal a = 2 * M_PI * i / dots;
            p.drawEllipse(QPointF(c.x() + r * std::cos(a), c.y() + r * std::sin(a)), stroke * 0.6, stroke * 0.6);
        }
    } else {
        // A filled disc with a mark cut out of it.
        QPainterPath disc;
        disc.addEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
        QPainterPath mark;
        QPainterPathStroker pen;
        pen.setWidth(stroke * 1.3);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        QPainterPath line;
        if (m_name == QLatin1String("exclamationmark.circle.fill")) {
            line.moveTo(c.x(), box.top() + side * 0.24);
            line.lineTo(c.x(), box.top() + side * 0.56);
            mark = pen.createStroke(line);
            mark.addEllipse(QPointF(c.x(), box.top() + side * 0.74), stroke * 0.8, stroke * 0.8);
        } else {
            line.moveTo(box.left() + side * 0.28, box.top() + side * 0.52);
            line.lineTo(box.left() + side * 0.44, box.top() + side * 0.68);
            line.lineTo(box.left() + side * 0.73, box.top() + side * 0.34);
            mark = pen.createStroke(line);
        }
        p.fillPath(disc.subtracted(mark), m_colour);
    }
}

// --- NoticeSymbol -------------------------------------------------------------------------

NoticeSymbol::NoticeSymbol(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NoticeSymbol::setSymbol(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    setProperty("symbol", name);
    update();
}

QSize NoticeSymbol::sizeHint() const
{
    // The title-2 font's size.
    const int side = int(std::lround(fontMetrics().height() * 1.6));
    return {side, side};
}

void NoticeSymbol::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = palette().color(QPalette::WindowText);
    ink.setAlphaF(0.6);
    const qreal s = std::min(width(), height());
    const QRectF box((width() - s) / 2, (height() - s) / 2, s, s);
    const qreal w = std::max(1.5, s / 14);
    p.setPen(QPen(ink, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * s, box.top() + y * s); };
    if (m_name == QLatin1String("rectangle.on.rectangle.slash")) {
        // A window over another.
        p.drawRoundedRect(QRectF(at(0.14, 0.22), at(0.70, 0.64)), s * 0.05, s * 0.05);
        p.drawRoundedRect(QRectF(at(0.30, 0.38), at(0.86, 0.80)), s * 0.05, s * 0.05);
    } else {
        // A lightning bolt.
        QPolygonF bolt;
        bolt << at(0.56, 0.10) << at(0.26, 0.56) << at(0.48, 0.56) << at(0.42, 0.90) << at(0.74, 0.42)
             << at(0.52, 0.42) << at(0.56, 0.10);
        p.drawPolyline(bolt);
    }
    // The slash through either.
    p.drawLine(at(0.12, 0.12), at(0.88, 0.88));
}

// --- LineCappedLabel ----------------------------------------------------------------------

LineCappedLabel::LineCappedLabel(int maxLines, QWidget *parent) : QLabel(parent), m_maxLines(maxLines)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList LineCappedLabel::shownLines(int width) const
{
    QStringList out;
    if (width <= 0)
        return out;
    QTextLayout layout(text(), font());
    QTextOption option(alignment());
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        ++lines;
        if (lines == m_maxLines) {
            // The rest of the text goes on the last line, elided.
            const QString rest = text().mid(line.textStart()).simplified();
            out << fontMetrics().elidedText(rest, Qt::ElideRight, width);
            break;
        }
        out << text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

int LineCappedLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int lines = std::max<qsizetype>(1, shownLines(width - m.left() - m.right()).size());
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize LineCappedLabel::sizeHint() const
{
    // As wide as the text wants up to a comfortable measure, as high as its
    // capped lines.
    const int w = std::min(fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().averageCharWidth() * 48);
    return {w, heightForWidth(w)};
}

QSize LineCappedLabel::minimumSizeHint() const
{
    return {fontMetrics().averageCharWidth() * 8, fontMetrics().lineSpacing()};
}

void LineCappedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect area = contentsRect();
    const QStringList lines = shownLines(area.width());
    p.setPen(palette().color(foregroundRole()));
    p.setFont(font());
    const int spacing = fontMetrics().lineSpacing();
    int y = area.top() + std::max(0, (area.height() - int(lines.size()) * spacing) / 2);
    for (const QString &line : lines) {
        p.drawText(QRect(area.left(), y, area.width(), spacing), int(alignment() & Qt::AlignHorizontal_Mask),
                   line);
        y += spacing;
    }
}

// --- OutlinedPanel ------------------------------------------------------------------------

OutlinedPanel::OutlinedPanel(qreal radius, bool capsule, QWidget *parent)
    : QWidget(parent), m_radius(radius), m_capsule(capsule)
{
}

void OutlinedPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = m_capsule ? r.height() / 2 : m_radius;
    QColor fill = surfaceColor(5).resolve();
    // A capsule over the terminal is a thin veil; the notice panel is solid.
    if (m_capsule)
        fill.setAlphaF(0.85);
    p.setBrush(fill);
    p.setPen(QPen(adaptiveInk(0.1).resolve(), 1));
    p.drawRoundedRect(r, radius, radius);
}

// --- OverlayTransition --------------------------------------------------------------------

OverlayTransition::OverlayTransition(QWidget *target) : QObject(target), m_target(target)
{
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(150);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_progress = v.toReal();
        Q_EMIT progressChanged(m_progress);
        m_target->update();
    });
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_shown)
            m_target->hide();
    });
}

void OverlayTransition::setShown(bool shown)
{
    if (shown == m_shown)
        return;
    m_shown = shown;
    m_animation->stop();
    if (shown)
        m_target->show();
    m_animation->setStartValue(m_progress);
    m_animation->setEndValue(shown ? 1.0 : 0.0);
    m_animation->start();
}

// --- ScrollToBottomButton -----------------------------------------------------------------

ScrollToBottomButton::ScrollToBottomButton(QWidget *parent) : QAbstractButton(parent)
{
    setFixedSize(36, 36);
    setCursor(Qt::PointingHandCursor);
    m_transition = new OverlayTransition(this);
}

qreal ScrollToBottomButton::scale() const
{
    return 0.8 + 0.2 * m_transition->progress();
}

void ScrollToBottomButton::paintEvent(QPaintEvent *)
{
    const qreal progress = m_transition->progress();
    if (progress <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(progress);
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    p.scale(scale(), scale());
    p.translate(-c);
    const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor veil = surfaceColor(isDown() ? 7 : 5).resolve();
    veil.setAlphaF(0.85);
    p.setBrush(veil);
    p.setPen(QPen(adaptiveInk(0.1).resolve(), 1));
    p.drawEllipse(circle);
    // The arrow, pointing down.
    const qreal s = circle.width();
    p.setPen(QPen(palette().color(QPalette::WindowText), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(c.x(), c.y() - s * 0.22), QPointF(c.x(), c.y() + s * 0.2));
    p.drawPolyline(QPolygonF{QPointF(c.x() - s * 0.17, c.y() + s * 0.03), QPointF(c.x(), c.y() + s * 0.2),
                             QPointF(c.x() + s * 0.17, c.y() + s * 0.03)});
}

// --- EmptyTabSymbol -----------------------------------------------------------------------

EmptyTabSymbol::EmptyTabSymbol(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void EmptyTabSymbol::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = palette().color(QPalette::WindowText);
    ink.setAlphaF(0.55);
    p.setPen(QPen(ink, 2.5));
    p.setBrush(Qt::NoBrush);
    const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
    p.drawRoundedRect(r, 5, 5);
    p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
}

// --- PanePlaceholder ----------------------------------------------------------------------

PanePlaceholder::PanePlaceholder(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("quorl.pane.placeholder"));
    setAccessibleName(tr("Loading"));
    m_spin = new QVariantAnimation(this);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1000);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_angle = v.toReal();
        update();
    });
    m_spin->start();
}

void PanePlaceholder::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(shape, surfaceColor(1).resolve());
    // The indicator: a turning arc in the middle.
    const qreal side = std::min<qreal>(24, std::min(width(), height()) - 4);
    if (side <= 4)
        return;
    const QRectF arc(QPointF(width() / 2.0 - side / 2, height() / 2.0 - side / 2), QSizeF(side, side));
    QColor ink = adaptiveInk(0.6).resolve();
    p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(arc, int(-m_angle * 16), 270 * 16);
}

} // namespace kestrow
