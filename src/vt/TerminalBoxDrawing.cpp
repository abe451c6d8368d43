#include "vt/TerminalBoxDrawing.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrow {

namespace {

enum Weight : uint8_t { None = 0, Light = 1, Heavy = 2, Double = 3 };
enum Arm { Left, Right, Up, Down };

// The arms of U+2500–257F, as "LRUD" (0 none, 1 light, 2 heavy, 3 double);
// an empty entry is drawn by a rule of its own (dashes, arcs, diagonals).
constexpr std::array<const char *, 128> Arms = {
    "1100", "2200", "0011", "0022", "", "", "", "", "", "", "", "", // 2500–250B
    "0101", "0201", "0102", "0202", "1001", "2001", "1002", "2002", // 250C–2513
    "0110", "0210", "0120", "0220", "1010", "2010", "1020", "2020", // 2514–251B
    "0111", "0211", "0121", "0112", "0122", "0221", "0212", "0222", // 251C–2523
    "1011", "2011", "1021", "1012", "1022", "2021", "2012", "2022", // 2524–252B
    "1101", "2101", "1201", "2201", "1102", "2102", "1202", "2202", // 252C–2533
    "1110", "2110", "1210", "2210", "1120", "2120", "1220", "2220", // 2534–253B
    "1111", "2111", "1211", "2211", "1121", "1112", "1122", "2121", // 253C–2543
    "1221", "2112", "1212", "2221", "2212", "2122", "1222", "2222", // 2544–254B
    "", "", "", "", "3300", "0033", "0301", "0103", // 254C–2553
    "0303", "3001", "1003", "3003", "0310", "0130", "0330", "3010", // 2554–255B
    "1030", "3030", "0311", "0133", "0333", "3011", "1033", "3033", // 255C–2563
    "3301", "1103", "3303", "3310", "1130", "3330", "3311", "1133", // 2564–256B
    "3333", "", "", "", "", "", "", "", // 256C–2573
    "1000", "0010", "0100", "0001", "2000", "0020", "0200", "0002", // 2574–257B
    "1200", "0012", "2100", "0021", // 257C–257F
};

std::array<Weight, 4> armsOf(uint32_t code)
{
    const char *spec = Arms[code - 0x2500];
    std::array<Weight, 4> arms{None, None, None, None};
    if (spec[0] == 0)
        return arms;
    for (int i = 0; i < 4; ++i)
        arms[i] = Weight(spec[i] - '0');
    return arms;
}

// A cell in whole pixels: the edges a neighbour shares round alike.
struct Box {
    int left, top, right, bottom;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

Box pixelBox(const QRectF &cell)
{
    return Box{int(std::lround(cell.left())), int(std::lround(cell.top())), int(std::lround(cell.right())),
               int(std::lround(cell.bottom()))};
}

int lightThickness(const Box &b)
{
    return std::max(1, int(std::lround(std::min(b.width(), b.height()) / 9.0)));
}

class Painter {
public:
    Painter(QPainter &p, const Box &b, const QColor &c) : m_p(p), m_b(b), m_colour(c) {}

    void fill(int x0, int y0, int x1, int y1)
    {
        if (x1 > x0 && y1 > y0)
            m_p.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), m_colour);
    }
    void fillF(qreal x0, qreal y0, qreal x1, qreal y1)
    {
        fill(m_b.left + int(std::lround(x0 * m_b.width())), m_b.top + int(std::lround(y0 * m_b.height())),
             m_b.left + int(std::lround(x1 * m_b.width())), m_b.top + int(std::lround(y1 * m_b.height())));
    }
    QPainter &painter() { return m_p; }
    const Box &box() const { return m_b; }
    const QColor &colour() const { return m_colour; }

private:
    QPainter &m_p;
    Box m_b;
    QColor m_colour;
};

// Antialiased drawing kept to the cell, for the shapes that are not whole
// pixels (arcs, diagonals, arrowheads, icons).
class SmoothInCell {
public:
    explicit SmoothInCell(Painter &out) : m_p(out.painter())
    {
        const Box &b = out.box();
        m_p.save();
        m_p.setRenderHint(QPainter::Antialiasing, true);
        m_p.setClipRect(QRect(b.left, b.top, b.width(), b.height()));
    }
    ~SmoothInCell() { m_p.restore(); }
    SmoothInCell(const SmoothInCell &) = delete;
    SmoothInCell &operator=(const SmoothInCell &) = delete;

private:
    QPainter &m_p;
};

void drawLines(Painter &out, const std::array<Weight, 4> &arms)
{
    const Box &b = out.box();
    const int t1 = lightThickness(b);
    const int t2 = 2 * t1;
    const int gap = t1;
    const int total = 2 * t1 + gap; // a double line's two strokes and the gap between
    auto thick = [&](Weight w) { return w == Heavy ? t2 : w == Double ? total : w == Light ? t1 : 0; };
    // Where a bar of thickness t sits, centred across a span.
    auto centred = [](int from, int span, int t) { return from + (span - t) / 2; };

    const int vThick = std::max(thick(arms[Up]), thick(arms[Down]));
    const int hThick = std::max(thick(arms[Left]), thick(arms[Right]));
    // The crossing: the span the vertical arms cover across, and the
    // horizontal ones down (an arm alone meets the crossing of its own width).
    const int vt = vThick ? vThick : hThick;
    const int ht = hThick ? hThick : vThick;
    const int vx0 = centred(b.left, b.width(), vt), vx1 = vx0 + vt;
    const int hy0 = centred(b.top, b.height(), ht), hy1 = hy0 + ht;
    // A double line's strokes.
    const int dx0 = centred(b.left, b.width(), total), dx1 = dx0 + t1 + gap;
    const int dy0 = centred(b.top, b.height(), total), dy1 = dy0 + t1 + gap;
    const bool vBothDouble = arms[Up] == Double && arms[Down] == Double;
    const bool hBothDouble = arms[Left] == Double && arms[Right] == Double;

    // A single or heavy arm meets the far stroke of a crossing double line,
    // or stops at the near one where the double line runs straight through.
    auto horizontal = [&](Arm arm) {
        const Weight w = arms[arm];
        if (w == None)
            return;
        if (w != Double) {
            const int t = thick(w);
            const int y0 = centred(b.top, b.height(), t);
            if (arm == Left)
                out.fill(b.left, y0, vBothDouble ? dx0 + t1 : vx1, y0 + t);
            else
                out.fill(vBothDouble ? dx1 : vx0, y0, b.right, y0 + t);
            return;
        }
        // Each stroke stops at the double line that turns off on its side.
        for (const Arm side : {Up, Down}) {
            const int y0 = side == Up ? dy0 : dy1;
            const bool turns = arms[side] == Double;
            if (arm == Left)
                out.fill(b.left, y0, turns ? dx0 + t1 : vx1, y0 + t1);
            else
                out.fill(turns ? dx1 : vx0, y0, b.right, y0 + t1);
        }
    };
    auto vertical = [&](Arm arm) {
        const Weight w = arms[arm];
        if (w == None)
            return;
        if (w != Double) {
            const int t = thick(w);
            const int x0 = centred(b.left, b.width(), t);
            if (arm == Up)
                out.fill(x0, b.top, x0 + t, hBothDouble ? dy0 + t1 : hy1);
            else
                out.fill(x0, hBothDouble ? dy1 : hy0, x0 + t, b.bottom);
            return;
        }
        for (const Arm side : {Left, Right}) {
            const int x0 = side == Left ? dx0 : dx1;
            const bool turns = arms[side] == Double;
            if (arm == Up)
                out.fill(x0, b.top, x0 + t1, turns ? dy0 + t1 : hy1);
            else
                out.fill(x0, turns ? dy1 : hy0, x0 + t1, b.bottom);
        }
    };
    horizontal(Left);
    horizontal(Right);
    vertical(Up);
    vertical(Down);
}

// ┄ ┅ ┆ ┇ ┈ ┉ ┊ ┋ ╌ ╍ ╎ ╏: dashes with half a gap at each end, so a row
// of them keeps an even rhythm across cells.
void drawDashes(Painter &out, bool horizontal, bool heavy, int count)
{
    const Box &b = out.box();
    const int t = heavy ? 2 * lightThickness(b) : lightThickness(b);
    const int length = horizontal ? b.width() : b.height();
    const int gap = std::max(1, int(std::lround(length / (count * 3.0))));
    for (int i = 0; i < count; ++i) {
        const int from = int(std::lround(double(i) * length / count)) + gap / 2;
        const int to = int(std::lround(double(i + 1) * length / count)) - (gap - gap / 2);
        if (horizontal) {
            const int y0 = b.top + (b.height() - t) / 2;
            out.fill(b.left + from, y0, b.left + to, y0 + t);
        } else {
            const int x0 = b.left + (b.width() - t) / 2;
            out.fill(x0, b.top + from, x0 + t, b.top + to);
        }
    }
}

// ╭ ╮ ╯ ╰: a quarter circle joining the middles of two edges, with the
// straight ends on the same pixels as ─ and │.
void drawArc(Painter &out, uint32_t code)
{
    const Box &b = out.box();
    const int t = lightThickness(b);
    const qreal cx = b.left + (b.width() - t) / 2 + t / 2.0;
    const qreal cy = b.top + (b.height() - t) / 2 + t / 2.0;
    const qreal r = std::min(b.width(), b.height()) / 2.0;
    const bool right = code == 0x256D || code == 0x2570;
    const bool down = code == 0x256D || code == 0x256E;
    const qreal hx = right ? b.right : b.left; // where the horizontal end meets the edge
    const qreal vy = down ? b.bottom : b.top;
    const qreal sx = right ? 1 : -1, sy = down ? 1 : -1;
    QPainterPath path(QPointF(hx, cy));
    path.lineTo(QPointF(cx + sx * r, cy));
    path.quadTo(QPointF(cx, cy), QPointF(cx, cy + sy * r));
    path.lineTo(QPointF(cx, vy));
    QPainter &p = out.painter();
    const SmoothInCell smooth(out);
    p.setPen(QPen(out.colour(), t, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

void drawDiagonals(Painter &out, uint32_t code)
{
    const Box &b = out.box();
    QPainter &p = out.painter();
    const SmoothInCell smooth(out);
    p.setPen(QPen(out.colour(), lightThickness(b), Qt::SolidLine, Qt::FlatCap));
    // Past the corners a little, so diagonals meet their neighbours'.
    const QLineF rising(QPointF(b.left - 0.5, b.bottom + 0.5), QPointF(b.right + 0.5, b.top - 0.5));
    const QLineF falling(QPointF(b.left - 0.5, b.top - 0.5), QPointF(b.right + 0.5, b.bottom + 0.5));
    if (code != 0x2572)
        p.drawLine(rising);
    if (code != 0x2571)
        p.drawLine(falling);
}

void drawBoxCharacter(Painter &out, uint32_t code)
{
    switch (code) {
    case 0x2504: case 0x2505: drawDashes(out, true, code == 0x2505, 3); return;
    case 0x2506: case 0x2507: drawDashes(out, false, code == 0x2507, 3); return;
    case 0x2508: case 0x2509: drawDashes(out, true, code == 0x2509, 4); return;
    case 0x250A: case 0x250B: drawDashes(out, false, code == 0x250B, 4); return;
    case 0x254C: case 0x254D: drawDashes(out, true, code == 0x254D, 2); return;
    case 0x254E: case 0x254F: drawDashes(out, false, code == 0x254F, 2); return;
    case 0x256D: case 0x256E: case 0x256F: case 0x2570: drawArc(out, code); return;
    case 0x2571: case 0x2572: case 0x2573: drawDiagonals(out, code); return;
    default: drawLines(out, armsOf(code)); return;
    }
}

void drawShade(Painter &out, int quarters)
{
    QColor c = out.colour();
    c.setAlphaF(c.alphaF() * quarters / 4.0);
    const Box &b = out.box();
    out.painter().fillRect(QRect(b.left, b.top, b.width(), b.height()), c);
}

void drawBlock(Painter &out, uint32_t code)
{
    // Eighths from the top or the left.
    if (code == 0x2580)
        return out.fillF(0, 0, 1, 0.5);
    if (code >= 0x2581 && code <= 0x2588)
        return out.fillF(0, 1 - (code - 0x2580) / 8.0, 1, 1);
    if (code >= 0x2589 && code <= 0x258F)
        return out.fillF(0, 0, (0x2590 - code) / 8.0, 1);
    switch (code) {
    case 0x2590: return out.fillF(0.5, 0, 1, 1);
    case 0x2591: return drawShade(out, 1);
    case 0x2592: return drawShade(out, 2);
    case 0x2593: return drawShade(out, 3);
    case 0x2594: return out.fillF(0, 0, 1, 1 / 8.0);
    case 0x2595: return out.fillF(7 / 8.0, 0, 1, 1);
    default: break;
    }
    // Quadrants ▖ ▗ ▘ ▙ ▚ ▛ ▜ ▝ ▞ ▟, as bits: upper left, upper right,
    // lower left, lower right.
    static constexpr uint8_t Quadrants[] = {0b0010, 0b0001, 0b1000, 0b1011, 0b1001,
                                            0b1110, 0b1101, 0b0100, 0b0110, 0b0111};
    const uint8_t q = Quadrants[code - 0x2596];
    if (q & 0b1000)
        out.fillF(0, 0, 0.5, 0.5);
    if (q & 0b0100)
        out.fillF(0.5, 0, 1, 0.5);
    if (q & 0b0010)
        out.fillF(0, 0.5, 0.5, 1);
    if (q & 0b0001)
        out.fillF(0.5, 0.5, 1, 1);
}

// The Powerline separators   : solid and outlined arrowheads filling
// the cell's height, so a status line's segments butt against each other.
void drawSeparator(Painter &out, uint32_t code)
{
    const Box &b = out.box();
    const bool pointsRight = code == 0xE0B0 || code == 0xE0B1;
    const qreal tipX = pointsRight ? b.right : b.left;
    const qreal baseX = pointsRight ? b.left : b.right;
    const qreal midY = (b.top + b.bottom) / 2.0;
    QPainter &p = out.painter();
    const SmoothInCell smooth(out);
    if (code == 0xE0B0 || code == 0xE0B2) {
        QPainterPath path(QPointF(baseX, b.top));
        path.lineTo(QPointF(tipX, midY));
        path.lineTo(QPointF(baseX, b.bottom));
        path.closeSubpath();
        p.fillPath(path, out.colour());
    } else {
        const int t = lightThickness(b);
        p.setPen(QPen(out.colour(), t, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        const qreal inset = t / 2.0;
        const qreal from = pointsRight ? baseX + inset : baseX - inset;
        const qreal tip = pointsRight ? tipX - inset : tipX + inset;
        QPainterPath path(QPointF(from, b.top));
        path.lineTo(QPointF(tip, midY));
        path.lineTo(QPointF(from, b.bottom));
        p.drawPath(path);
    }
}

// The Powerline icons: a branch, a padlock, and the "LN" and "CN" labels.
void drawIcon(Painter &out, uint32_t code)
{
    const Box &b = out.box();
    QPainter &p = out.painter();
    const SmoothInCell smooth(out);
    const qreal w = b.width(), h = b.height();
    const qreal t = std::max<qreal>(1, lightThickness(b));
    auto at = [&](qreal x, qreal y) { return QPointF(b.left + x * w, b.top + y * h); };
    switch (code) {
    case 0xE0A0: { // branch: a trunk, and a limb curving off it
        p.setPen(QPen(out.colour(), t, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawLine(at(0.3, 0.15), at(0.3, 0.85));
        QPainterPath limb(at(0.75, 0.3));
        limb.cubicTo(at(0.75, 0.55), at(0.3, 0.5), at(0.3, 0.7));
        p.drawPath(limb);
        p.setBrush(out.colour());
        const qreal r = std::max<qreal>(1.5, w * 0.12);
        p.drawEllipse(at(0.3, 0.15), r, r);
        p.drawEllipse(at(0.3, 0.85), r, r);
        p.drawEllipse(at(0.75, 0.3), r, r);
        break;
    }
    case 0xE0A2: { // padlock: a shackle over a body
        p.setPen(QPen(out.colour(), t));
        p.setBrush(Qt::NoBrush);
        const QRectF shackle(at(0.28, 0.2), at(0.72, 0.6));
        p.drawArc(shackle, 0, 180 * 16);
        p.drawLine(at(0.28, 0.4), at(0.28, 0.5));
        p.drawLine(at(0.72, 0.4), at(0.72, 0.5));
        p.fillRect(QRectF(at(0.15, 0.5), at(0.85, 0.88)), out.colour());
        break;
    }
    default: { // LN, CN: two small letters stacked
        QFont font = p.font();
        font.setPixelSize(std::max(4, int(h * 0.4)));
        font.setBold(true);
        p.setFont(font);
        p.setPen(out.colour());
        const QString top = code == 0xE0A1 ? QStringLiteral("L") : QStringLiteral("C");
        p.drawText(QRectF(at(0, 0.05), at(1, 0.5)), Qt::AlignCenter, top);
        p.drawText(QRectF(at(0, 0.5), at(1, 0.95)), Qt::AlignCenter, QStringLiteral("N"));
        break;
    }
    }
}

} // namespace

bool isTerminalDrawnGlyph(uint32_t code)
{
    return (code >= 0x2500 && code <= 0x259F) || (code >= 0xE0A0 && code <= 0xE0A3)
        || (code >= 0xE0B0 && code <= 0xE0B3);
}

void drawTerminalGlyph(QPainter &painter, uint32_t code, const QRectF &cell, const QColor &colour)
{
    Painter out(painter, pixelBox(cell), colour);
    if (code <= 0x257F)
        drawBoxCharacter(out, code);
    else if (code <= 0x259F)
        drawBlock(out, code);
    else if (code <= 0xE0A3)
        drawIcon(out, code);
    else
        drawSeparator(out, code);
}

} // namespace kestrow
