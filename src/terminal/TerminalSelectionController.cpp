#include "terminal/TerminalSelectionController.h"

#include "terminal/TerminalSelectionArbiter.h"
#include "vt/TerminalView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScopedValueRollback>
#include <QTimer>

#include <cmath>
#include <limits>

namespace kestrow {

namespace {

constexpr QSizeF DefaultCellSize{8, 16};

// The one place where Qt's view coordinates (y grows downwards from the top
// edge) meet the selection geometry, in which y grows upwards from the bottom
// edge (y = 0 the bottom, y = height the top): the same flip either way.
qreal flipY(qreal y, qreal height)
{
    return height - y;
}

} // namespace

TerminalSelectionController::TerminalSelectionController(TerminalView *view,
                                                         std::shared_ptr<TerminalTextSource> source,
                                                         TerminalSelectionArbiter &arbiter)
    : m_view(view), m_source(std::move(source)), m_arbiter(arbiter)
{
    writePasteboard = [](const QString &text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); };
}

TerminalSelectionController::~TerminalSelectionController()
{
    stopAutoscroll();
    m_arbiter.release(this);
}

QSizeF TerminalSelectionController::cellSize() const
{
    if (m_view) {
        const QSizeF cell = m_view->cellSize();
        if (cell.width() > 0 && cell.height() > 0)
            return cell;
    }
    return DefaultCellSize;
}

QRectF TerminalSelectionController::bounds() const
{
    return m_view ? QRectF(m_view->viewport()->rect()) : QRectF();
}

TerminalTextPoint TerminalSelectionController::textPosition(QPointF point, bool round) const
{
    const QSizeF cell = cellSize();
    qreal row = 0;
    if (m_view) {
        const qreal height = bounds().height();
        const qreal y = flipY(point.y(), height);
        row = (height - y) / cell.height() + m_view->displayOffset();
    }
    const qreal column = point.x() / cell.width();
    const int64_t line = m_source->lineForVisibleRow(int64_t(std::floor(row)));
    int64_t col = std::max<int64_t>(0, int64_t(round ? std::round(column) : std::floor(column)));
    const int64_t cols = std::max<int64_t>(m_source->cols(), 1);
    col = std::min(col, round ? cols : cols - 1);
    if (const std::optional<TerminalTextLine> text = m_source->lines().line(line))
        col = text->snapColumn(col, round);
    return {line, col};
}

std::optional<QPointF> TerminalSelectionController::viewPoint(TerminalTextPoint position) const
{
    const std::optional<int64_t> row = m_source->visibleRowForLine(position.row);
    if (!row)
        return std::nullopt;
    const QSizeF cell = cellSize();
    const qreal height = bounds().height();
    const int64_t offset = m_view ? m_view->displayOffset() : 0;
    const qreal y = height - cell.height() * (qreal(*row - offset) + 0.5);
    return QPointF(cell.width() * qreal(position.col), flipY(y, height));
}

std::optional<TerminalSelectionController::End> TerminalSelectionController::handleHit(QPointF point) const
{
    if (!hasSelection())
        return std::nullopt;
    auto distance = [&](TerminalTextPoint end) {
        const std::optional<QPointF> at = viewPoint(end);
        return at ? std::hypot(at->x() - point.x(), at->y() - point.y()) : std::numeric_limits<qreal>::infinity();
    };
    const qreal start = distance(selection->earlier());
    const qreal end = distance(selection->later());
    if (std::min(start, end) > HandleHitDistance)
        return std::nullopt;
    return start <= end ? End::start : End::end;
}

void TerminalSelectionController::mouseDown(QPointF point)
{
    if (!isEnabled)
        return;
    dragging = true;
    dragBase.reset();
    lastDragLocation = point;
    if (const std::optional<End> grabbed = handleHit(point)) {
        const TerminalTextPoint start = selection->earlier();
        const TerminalTextPoint end = selection->later();
        selection = *grabbed == End::start ? TerminalSelection{end, start} : TerminalSelection{start, end};
    } else {
        const TerminalTextPoint at = textPosition(point, true);
        selection = TerminalSelection{at, at};
    }
    mirrorSelection();
    reportState();
}

void TerminalSelectionController::mouseDragged(QPointF point)
{
    if (!selection)
        return;
    const QRectF box = bounds();
    // Inside the view, and one pixel inside its top and bottom edges so the
    // row under the pointer is a row on screen.
    const QPointF clamped(std::min(std::max(point.x(), box.left()), box.right()),
                          std::min(std::max(point.y(), box.top() + 1), box.bottom() - 1));
    const TerminalTextPoint at = textPosition(clamped, true);
    if (!dragBase) {
        selection->head = at;
    } else if (at < dragBase->start) {
        selection = TerminalSelection{dragBase->end, at};
    } else if (!(dragBase->end < at)) {
        selection = TerminalSelection{dragBase->start, dragBase->end};
    } else {
        selection = TerminalSelection{dragBase->start, at};
    }
}

std::pair<qreal, bool> TerminalSelectionController::autoscrollDistance(QPointF point) const
{
    const qreal top = bounds().height();
    const qreal y = flipY(point.y(), top);
    if (y > top)
        return {y - top, true};
    if (y < 0)
        return {-y, false};
    return {0, false};
}

int TerminalSelectionController::autoscrollStep(qreal distance, qreal cellHeight)
{
    if (distance <= 0)
        return 0;
    return int(std::min<qreal>(std::floor(distance / std::max<qreal>(cellHeight, 1)) + 1, 6));
}

void TerminalSelectionController::updateAutoscroll()
{
    if (!lastDragLocation)
        return;
    if (autoscrollDistance(*lastDragLocation).first > 0) {
        if (!m_autoscrollTimer) {
            m_autoscrollTimer = std::make_unique<QTimer>();
            m_autoscrollTimer->setInterval(AutoscrollIntervalMs);
            connect(m_autoscrollTimer.get(), &QTimer::timeout, this, &TerminalSelectionController::autoscrollTick);
            m_autoscrollTimer->start();
        }
    } else {
        stopAutoscroll();
    }
}

void TerminalSelectionController::autoscrollTick()
{
    if (!dragging || !lastDragLocation) {
        stopAutoscroll();
        return;
    }
    const auto [distance, up] = autoscrollDistance(*lastDragLocation);
    const int rows = autoscrollStep(distance, cellSize().height());
    if (rows <= 0) {
        stopAutoscroll();
        return;
    }
    if (scroll)
        scroll(up, rows);
    if (selection) {
        mouseDragged(*lastDragLocation);
        mirrorSelection();
        reportState();
    }
}

void TerminalSelectionController::stopAutoscroll()
{
    if (!m_autoscrollTimer)
        return;
    m_autoscrollTimer->stop();
    // A tick may be what stops it: delete the timer once its signal returned.
    m_autoscrollTimer.release()->deleteLater();
}

void TerminalSelectionController::mouseUp()
{
    dragging = false;
    dragBase.reset();
    lastDragLocation.reset();
    stopAutoscroll();
    if (selection && selection->isEmpty())
        selection.reset();
    mirrorSelection();
    reportState();
}

void TerminalSelectionController::extendSelection(QPointF point)
{
    if (!isEnabled)
        return;
    const TerminalTextPoint at = textPosition(point, true);
    if (!selection) {
        selection = TerminalSelection{at, at};
    } else {
        const TerminalTextPoint start = selection->earlier();
        const TerminalTextPoint end = selection->later();
        if (at < start)
            selection->anchor = end;
        else if (end < at)
            selection->anchor = start;
        selection->head = at;
    }
    mirrorSelection();
    reportState();
}

void TerminalSelectionController::selectRange(const std::optional<TerminalTextRange> &range, bool beginDrag,
                                              QPointF point)
{
    if (!range) {
        selection.reset();
    } else {
        selection = TerminalSelection{range->start, range->end};
        if (beginDrag) {
            dragging = true;
            dragBase = range;
            lastDragLocation = point;
        }
    }
    mirrorSelection();
    reportState();
}

void TerminalSelectionController::selectWord(bool beginDrag, QPointF point)
{
    if (!isEnabled)
        return;
    selectRange(m_source->lines().wordRange(textPosition(point, false)), beginDrag, point);
}

void TerminalSelectionController::selectLine(bool beginDrag, QPointF point)
{
    if (!isEnabled)
        return;
    const int64_t row = textPosition(point, false).row;
    const TerminalTextLines &lines = m_source->lines();
    if (!lines.line(row))
        return;
    selectRange(lines.lineRange(row), beginDrag, point);
}

void TerminalSelectionController::dropSelection()
{
    selection.reset();
    mirrorSelection();
    reportState();
}

void TerminalSelectionController::clear()
{
    stopAutoscroll();
    dragging = false;
    dragBase.reset();
    if (selection)
        dropSelection();
}

void TerminalSelectionController::sourceDidChange()
{
    if (m_source->refresh()) {
        // Lines wrapped again at a new width: the selection stays on its text.
        const auto anchor = selection ? m_source->pointAfterReset(selection->anchor) : std::nullopt;
        const auto head = selection ? m_source->pointAfterReset(selection->head) : std::nullopt;
        if (anchor && head) {
            selection = TerminalSelection{*anchor, *head};
            dragBase.reset();
            mirrorSelection();
            reportState();
            return;
        }
        if (selection) {
            selection.reset();
            stopAutoscroll();
            mirrorSelection();
            reportState();
        }
        return;
    }
    if (selection) {
        const TerminalTextLines &lines = m_source->lines();
        if (selection->earlier().row < lines.firstIndex() || selection->later().row > lines.lastIndex()) {
            dropSelection();
            return;
        }
    }
    if (dragging && lastDragLocation && selection) {
        // The head follows the text now under a pointer held still.
        mouseDragged(*lastDragLocation);
        reportState();
    }
    mirrorSelection();
}

void TerminalSelectionController::scheduleSourceDidChange()
{
    if (m_sourceChangeScheduled)
        return;
    m_sourceChangeScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_sourceChangeScheduled = false;
            sourceDidChange();
        },
        Qt::QueuedConnection);
}

void TerminalSelectionController::reportState()
{
    if (onSelectionChange)
        onSelectionChange(selectedText());
    const bool active = hasSelection();
    if (active == lastReportedActive)
        return;
    lastReportedActive = active;
    if (active) {
        QPointer<TerminalSelectionController> self(this);
        m_arbiter.claim(this, [self] {
            if (self)
                self->clear();
        });
    } else {
        m_arbiter.release(this);
    }
    if (onActiveChange)
        onActiveChange(active);
}

void TerminalSelectionController::mirrorSelection()
{
    const QScopedValueRollback<bool> mirroring(isMirroring, true);
    TerminalView *view = m_view.data();
    if (!view)
        return;
    auto removeHighlight = [view] {
        if (view->selection())
            view->setSelection(std::nullopt);
    };
    if (!hasSelection()) {
        removeHighlight();
        return;
    }
    const TerminalTextPoint a = selection->earlier();
    const TerminalTextPoint b = selection->later();
    const int64_t c = std::max<int64_t>(m_source->cols(), 1);
    const int64_t top = m_source->viewportTop();
    const int64_t last = top + m_source->rows() - 1;

    int64_t startRow = 0;
    int64_t startCol = a.col;
    if (const std::optional<int64_t> row = m_source->visibleRowForLine(a.row)) {
        startRow = *row;
    } else if (a.row >= top) {
        removeHighlight(); // starts below the screen
        return;
    } else if (const std::optional<int64_t> topRow = m_source->visibleRowForLine(top)) {
        startRow = *topRow;
        startCol = 0;
    } else {
        removeHighlight();
        return;
    }

    int64_t endRow = 0;
    int64_t endCol = b.col;
    if (const std::optional<int64_t> row = m_source->visibleRowForLine(b.row)) {
        endRow = *row;
    } else if (b.row <= last) {
        removeHighlight(); // ends above the screen
        return;
    } else if (const std::optional<int64_t> lastRow = m_source->visibleRowForLine(last)) {
        endRow = *lastRow;
        endCol = c;
    } else {
        removeHighlight();
        return;
    }

    if (startCol >= c) {
        ++startRow;
        startCol = 0;
    }
    // The engine's highlight ends before its end column, so a selection up
    // to the end of a row ends at column c (not on the row's last cell).
    endCol = std::min(endCol, c);
    if (endCol == 0 && endRow > startRow) {
        --endRow;
        endCol = c;
    }
    if (startRow < endRow || (startRow == endRow && startCol < endCol)) {
        // Buffer rows of the engine are its absolute lines from its first held one.
        const int64_t first = view->core()->firstLineIndex();
        view->setSelection(TerminalSelectionRange{first + startRow, int(startCol), first + endRow, int(endCol)});
    } else {
        removeHighlight();
    }
}

void TerminalSelectionController::engineSelectionChanged(bool engineSelectionActive, bool duringKeyPress)
{
    if (engineSelectionActive || isMirroring || !hasSelection())
        return;
    // The engine dropped the highlight by itself.
    if (duringKeyPress) {
        clear();
        return;
    }
    QTimer::singleShot(0, this, [this] { mirrorSelection(); });
}

QString TerminalSelectionController::selectedText() const
{
    if (!hasSelection())
        return {};
    return m_source->lines().text(selection->earlier(), selection->later());
}

void TerminalSelectionController::copy()
{
    const QString text = selectedText();
    if (!text.isEmpty() && writePasteboard)
        writePasteboard(text);
}

} // namespace kestrow
