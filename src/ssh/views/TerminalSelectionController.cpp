#include "ssh/views/TerminalSelectionController.h"

#include "ssh/views/TerminalSelectionArbiter.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>

namespace kestrow {

namespace {

constexpr qreal kGrabDistance = 24;

bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.')
        || c == QLatin1Char('/') || c == QLatin1Char('~');
}

} // namespace

TerminalSelectionController::TerminalSelectionController(TerminalView *view, TerminalBufferTextSource source,
                                                         TerminalSelectionArbiter &arbiter)
    : m_view(view), m_source(std::move(source)), m_arbiter(arbiter)
{
    writePasteboard = &TerminalSelectionController::writeToClipboard;
    m_autoscroll.setInterval(60);
    connect(&m_autoscroll, &QTimer::timeout, this, &TerminalSelectionController::autoscrollTick);
    connect(&m_arbiter, &TerminalSelectionArbiter::displaced, this, [this](QObject *previous) {
        if (previous == this)
            clearSelection();
    });
    m_source.takeLayoutReset();
}

TerminalSelectionController::~TerminalSelectionController()
{
    m_arbiter.release(this);
}

void TerminalSelectionController::writeToClipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

TerminalSelectionController::Point TerminalSelectionController::pointAt(QPointF point) const
{
    const TerminalView *view = m_source.terminal();
    if (!view)
        return {};
    const QSizeF cell = view->cellSize();
    const int rows = view->rows();
    const int row = std::clamp(int(std::floor(point.y() / cell.height())), 0, std::max(rows - 1, 0));
    const int col = std::clamp(int(std::lround(point.x() / cell.width())), 0, view->cols());
    int64_t line = view->viewportTop() + row;
    // Above or below the view the point clamps to the first or last column.
    if (point.y() < 0)
        return {line, 0};
    if (point.y() >= rows * cell.height())
        return {line, view->cols()};
    return {line, col};
}

void TerminalSelectionController::mouseDown(QPointF point)
{
    const Point p = pointAt(point);
    m_base.reset();
    dragging = true;
    lastDragLocation = point;
    if (hasSelection() && m_view) {
        const QSizeF cell = m_view->cellSize();
        auto near = [&](Point end) {
            const QPointF at((end.col) * cell.width(), (end.line - m_source.viewportTop() + 0.5) * cell.height());
            return std::hypot(at.x() - point.x(), at.y() - point.y()) <= kGrabDistance;
        };
        // Grab an end: the other end becomes the anchor.
        if (near(selection->head))
            return;
        if (near(selection->anchor)) {
            std::swap(selection->anchor, selection->head);
            return;
        }
    }
    selection = Selection{p, p};
    mirror();
}

void TerminalSelectionController::mouseDragged(QPointF point)
{
    if (!selection)
        return;
    setHead(pointAt(point));
}

void TerminalSelectionController::setHead(Point head)
{
    if (m_base) {
        // Keep the word or line the drag started from covered.
        if (head < m_base->first) {
            selection = Selection{m_base->second, head};
        } else {
            selection = Selection{m_base->first, std::max(head, m_base->second)};
        }
    } else {
        selection->head = head;
    }
    mirror();
}

void TerminalSelectionController::updateAutoscroll()
{
    const bool outside = lastDragLocation && m_view
        && (lastDragLocation->y() < 0 || lastDragLocation->y() > m_view->viewport()->height());
    if (dragging && outside) {
        if (!m_autoscroll.isActive())
            m_autoscroll.start();
    } else {
        m_autoscroll.stop();
    }
}

void TerminalSelectionController::autoscrollTick()
{
    if (!lastDragLocation || !dragging) {
        m_autoscroll.stop();
        return;
    }
    if (scroll)
        scroll(lastDragLocation->y() < 0 ? ScrollDirection::up : ScrollDirection::down, 1);
    mouseDragged(*lastDragLocation);
    updateHandles();
    reportState();
}

void TerminalSelectionController::updateHandles()
{
    std::optional<QRectF> start;
    std::optional<QRectF> end;
    if (hasSelection() && m_view) {
        const QSizeF cell = m_view->cellSize();
        const Point a = std::min(selection->anchor, selection->head);
        const Point b = std::max(selection->anchor, selection->head);
        const int64_t top = m_source.viewportTop();
        auto rectFor = [&](Point p) -> std::optional<QRectF> {
            if (p.line < top || p.line >= top + m_source.rows())
                return std::nullopt;
            return QRectF(p.col * cell.width() - 2, (p.line - top) * cell.height(), 4, cell.height());
        };
        start = rectFor(a);
        end = rectFor(b);
    }
    if (start == m_startHandle && end == m_endHandle)
        return;
    m_startHandle = start;
    m_endHandle = end;
    if (onHandlesChange)
        onHandlesChange(start, end);
}

void TerminalSelectionController::reportState()
{
    const QString text = selectedText();
    if (text != m_reportedText) {
        m_reportedText = text;
        if (onTextChange)
            onTextChange(text);
    }
    const bool active = hasSelection();
    if (active == m_reportedActive)
        return;
    m_reportedActive = active;
    if (active)
        m_arbiter.claim(this);
    else
        m_arbiter.release(this);
    if (onActiveChange)
        onActiveChange(active);
}

void TerminalSelectionController::mouseUp()
{
    dragging = false;
    m_autoscroll.stop();
    if (selection && selection->isEmpty()) {
        selection.reset();
        mirror();
    }
    updateHandles();
    reportState();
}

void TerminalSelectionController::extendSelection(QPointF point)
{
    const Point p = pointAt(point);
    if (!selection) {
        selection = Selection{p, p};
    } else {
        const Point a = std::min(selection->anchor, selection->head);
        const Point b = std::max(selection->anchor, selection->head);
        // The end farther from the point stays put.
        selection = (p < a) ? Selection{b, p} : (p > b ? Selection{a, p} : Selection{a, p});
    }
    m_base.reset();
    dragging = true;
    lastDragLocation = point;
    mirror();
}

std::optional<std::pair<TerminalSelectionController::Point, TerminalSelectionController::Point>>
TerminalSelectionController::wordAt(Point p) const
{
    const std::optional<TerminalLineText> line = m_source.lineText(p.line);
    if (!line)
        return std::nullopt;
    int k = -1;
    for (int i = 0; i < line->characterCount(); ++i) {
        if (line->columns[i] <= p.col && p.col < line->columns[i + 1]) {
            k = i;
            break;
        }
    }
    auto charAt = [&](int i) { return line->text.at(line->charStarts[i]); };
    if (k < 0 || !isWordCharacter(charAt(k)))
        return std::nullopt;
    int first = k;
    int last = k;
    while (first > 0 && isWordCharacter(charAt(first - 1)))
        --first;
    while (last + 1 < line->characterCount() && isWordCharacter(charAt(last + 1)))
        ++last;
    return std::make_pair(Point{p.line, line->columns[first]}, Point{p.line, line->columns[last + 1]});
}

void TerminalSelectionController::selectWord(QPointF point)
{
    const auto word = wordAt(pointAt(point));
    if (!word) {
        clearSelection();
        return;
    }
    m_base = word;
    selection = Selection{word->first, word->second};
    dragging = true;
    lastDragLocation = point;
    mirror();
}

void TerminalSelectionController::selectLine(QPointF point)
{
    const Point p = pointAt(point);
    int64_t first = p.line;
    int64_t last = p.line;
    while (first > m_source.firstLine()) {
        const auto previous = m_source.lineText(first - 1);
        if (!previous || !previous->wrapsToNext)
            break;
        --first;
    }
    for (;;) {
        const auto line = m_source.lineText(last);
        if (!line || !line->wrapsToNext || last + 1 >= m_source.endLine())
            break;
        ++last;
    }
    m_base = std::make_pair(Point{first, 0}, Point{last, m_source.cols()});
    selection = Selection{m_base->first, m_base->second};
    dragging = true;
    lastDragLocation = point;
    mirror();
}

QString TerminalSelectionController::selectedText() const
{
    if (!hasSelection())
        return {};
    const Point a = std::min(selection->anchor, selection->head);
    const Point b = std::max(selection->anchor, selection->head);
    return m_source.text(a.line, a.col, b.line, b.col);
}

void TerminalSelectionController::sourceDidChange()
{
    const bool reset = m_source.takeLayoutReset();
    if (selection
        && (reset || std::min(selection->anchor, selection->head).line < m_source.firstLine()
            || std::max(selection->anchor, selection->head).line >= m_source.endLine())) {
        selection.reset();
        m_base.reset();
        mirror();
    } else if (dragging && lastDragLocation) {
        mouseDragged(*lastDragLocation);
    }
    updateHandles();
    reportState();
}

void TerminalSelectionController::engineSelectionChanged(bool engineSelectionActive, bool currentEventIsKeyPress)
{
    if (engineSelectionActive || mirroring || !hasSelection())
        return;
    if (currentEventIsKeyPress) {
        clearSelection();
        return;
    }
    QPointer<TerminalSelectionController> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->updateHandles();
    });
}

void TerminalSelectionController::clearSelection()
{
    if (!selection && !dragging)
        return;
    selection.reset();
    m_base.reset();
    dragging = false;
    m_autoscroll.stop();
    mirror();
    updateHandles();
    reportState();
}

void TerminalSelectionController::mirror()
{
    if (!m_view)
        return;
    mirroring = true;
    if (hasSelection()) {
        const Point a = std::min(selection->anchor, selection->head);
        const Point b = std::max(selection->anchor, selection->head);
        m_view->setSelection(TerminalSelectionRange{a.line, a.col, b.line, b.col});
    } else {
        m_view->setSelection(std::nullopt);
    }
    mirroring = false;
}

} // namespace kestrow
