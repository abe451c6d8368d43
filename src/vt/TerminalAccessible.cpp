#include "vt/TerminalAccessible.h"

#include "vt/TerminalView.h"

#include <QAccessible>
#include <QCoreApplication>

#include <algorithm>
#include <utility>

namespace kestrow {

TerminalScreenText TerminalScreenText::of(const TerminalView &view)
{
    TerminalScreenText out;
    const auto lockedCore = view.core();
    const TerminalCore &core = *lockedCore;
    const int64_t top = view.viewportTop();
    const TerminalCursor cursor = core.cursor();
    const int64_t cursorLine = core.screenTopIndex() + cursor.row;
    for (int r = 0; r < view.rows(); ++r) {
        Line line;
        line.index = top + r;
        line.offset = int(out.text.size());
        const auto t = core.lineText(line.index);
        int keep = t ? t->characterCount() : 0;
        if (t && !t->wrapsToNext) {
            while (keep > 0
                   && QStringView(t->text).sliced(t->charStarts[keep - 1], t->charStarts[keep] - t->charStarts[keep - 1])
                          .trimmed()
                          .isEmpty())
                --keep;
        }
        if (t && line.index == cursorLine) {
            while (keep < t->characterCount() && t->columns[keep] < cursor.col)
                ++keep;
        }
        for (int k = 0; k < keep; ++k) {
            line.starts.append(int(out.text.size()) - line.offset);
            line.columns.append(t->columns[k]);
            out.text.append(QStringView(t->text).sliced(t->charStarts[k], t->charStarts[k + 1] - t->charStarts[k]));
        }
        line.endColumn = t ? t->columns[keep] : 0;
        // The cursor past the end of what is written still counts: a prompt's
        // trailing space is where the typing goes.
        if (line.index == cursorLine) {
            for (; line.endColumn < cursor.col; ++line.endColumn) {
                line.starts.append(int(out.text.size()) - line.offset);
                line.columns.append(line.endColumn);
                out.text.append(QLatin1Char(' '));
            }
        }
        line.length = int(out.text.size()) - line.offset;
        out.lines.append(std::move(line));
        if (r + 1 < view.rows() && !(t && t->wrapsToNext))
            out.text.append(QLatin1Char('\n'));
    }
    return out;
}

int TerminalScreenText::offsetOf(TerminalTextPosition position) const
{
    if (lines.isEmpty() || position.first < lines.first().index)
        return 0;
    if (position.first > lines.last().index)
        return int(text.size());
    const Line &line = lines.at(int(position.first - lines.first().index));
    for (int k = 0; k < line.columns.size(); ++k) {
        if (line.columns[k] >= position.second)
            return line.offset + line.starts[k];
    }
    return line.offset + line.length;
}

std::optional<TerminalTextPosition> TerminalScreenText::positionOf(int offset) const
{
    if (lines.isEmpty())
        return std::nullopt;
    offset = std::clamp(offset, 0, int(text.size()));
    for (const Line &line : lines) {
        if (offset > line.offset + line.length)
            continue;
        const int rel = offset - line.offset;
        for (int k = int(line.starts.size()) - 1; k >= 0; --k) {
            if (line.starts[k] <= rel && rel < line.length)
                return TerminalTextPosition{line.index, line.columns[k]};
        }
        return TerminalTextPosition{line.index, line.endColumn};
    }
    return TerminalTextPosition{lines.last().index, lines.last().endColumn};
}

TerminalAccessible::TerminalAccessible(TerminalView *view)
    : QAccessibleWidget(view, QAccessible::Terminal)
{
}

TerminalView *TerminalAccessible::view() const
{
    return static_cast<TerminalView *>(widget());
}

QAccessible::Role TerminalAccessible::role() const
{
    return QAccessible::Terminal;
}

QAccessible::State TerminalAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.multiLine = true;
    s.selectableText = true;
    s.focusable = true;
    return s;
}

QString TerminalAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Name) {
        const QString name = widget()->accessibleName();
        return name.isEmpty() ? QCoreApplication::translate("TerminalView", "Terminal") : name;
    }
    return QAccessibleWidget::text(t);
}

// The text is the content; the viewport and scroll bars of the scroll area
// would only be empty objects around it.
int TerminalAccessible::childCount() const
{
    return 0;
}

QAccessibleInterface *TerminalAccessible::child(int) const
{
    return nullptr;
}

int TerminalAccessible::indexOfChild(const QAccessibleInterface *) const
{
    return -1;
}

QAccessibleInterface *TerminalAccessible::childAt(int, int) const
{
    return nullptr;
}

void *TerminalAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(type);
}

void TerminalAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const auto sel = view()->selection();
    if (selectionIndex != 0 || !sel)
        return;
    const TerminalScreenText screen = TerminalScreenText::of(*view());
    *startOffset = screen.offsetOf({sel->startLine, sel->startCol});
    *endOffset = screen.offsetOf({sel->endLine, sel->endCol});
}

int TerminalAccessible::selectionCount() const
{
    const auto sel = view()->selection();
    return sel && (sel->startLine != sel->endLine || sel->startCol != sel->endCol) ? 1 : 0;
}

void TerminalAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TerminalAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0)
        view()->setSelection(std::nullopt);
}

void TerminalAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex != 0)
        return;
    const TerminalScreenText screen = TerminalScreenText::of(*view());
    const auto from = screen.positionOf(std::min(startOffset, endOffset));
    const auto to = screen.positionOf(std::max(startOffset, endOffset));
    if (!from || !to)
        return;
    view()->setSelection(TerminalSelectionRange{from->first, from->second, to->first, to->second});
}

int TerminalAccessible::cursorPosition() const
{
    const auto lockedCore = view()->core();
    const TerminalCore &core = *lockedCore;
    const TerminalCursor cursor = core.cursor();
    return TerminalScreenText::of(*view()).offsetOf({core.screenTopIndex() + cursor.row, cursor.col});
}

// The cursor belongs to the program in the terminal.
void TerminalAccessible::setCursorPosition(int) {}

QString TerminalAccessible::text(int startOffset, int endOffset) const
{
    const QString all = TerminalScreenText::of(*view()).text;
    startOffset = std::clamp(startOffset, 0, int(all.size()));
    endOffset = std::clamp(endOffset, startOffset, int(all.size()));
    return all.mid(startOffset, endOffset - startOffset);
}

int TerminalAccessible::characterCount() const
{
    return int(TerminalScreenText::of(*view()).text.size());
}

QRect TerminalAccessible::characterRect(int offset) const
{
    const auto at = TerminalScreenText::of(*view()).positionOf(offset);
    if (!at)
        return {};
    const QSizeF cell = view()->cellSize();
    const QPointF topLeft(at->second * cell.width(), double(at->first - view()->viewportTop()) * cell.height());
    const QRect local = QRectF(topLeft, cell).toAlignedRect();
    return QRect(view()->viewport()->mapToGlobal(local.topLeft()), local.size());
}

int TerminalAccessible::offsetAtPoint(const QPoint &point) const
{
    const QPoint local = view()->viewport()->mapFromGlobal(point);
    if (!view()->viewport()->rect().contains(local))
        return -1;
    const QPoint cell = view()->cellAt(local);
    return TerminalScreenText::of(*view()).offsetOf({view()->viewportTop() + cell.y(), cell.x()});
}

void TerminalAccessible::scrollToSubstring(int, int) {}

QString TerminalAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    // No attributes are reported; one run covers the text.
    *startOffset = 0;
    *endOffset = offset < 0 ? 0 : characterCount();
    return {};
}

void announceTerminalOutput(TerminalView &view, TerminalAnnouncement &mark)
{
    const auto lockedCore = view.core();
    const TerminalCore &core = *lockedCore;
    const TerminalCursor cursor = core.cursor();
    const TerminalTextPosition now{core.screenTopIndex() + cursor.row, cursor.col};
    auto previous = mark.position;
    bool sameScreen = mark.alternateScreen == core.isAlternateScreen();
    if (!sameScreen && core.isAlternateScreen()) {
        mark.mainScreenPosition = previous;
    } else if (!sameScreen) {
        previous = std::exchange(mark.mainScreenPosition, std::nullopt);
        sameScreen = previous.has_value();
    }
    mark.position = now;
    mark.alternateScreen = core.isAlternateScreen();
    if (previous == now && sameScreen)
        return;
    const TerminalScreenText screen = TerminalScreenText::of(view);
    if (previous && sameScreen && !core.isAlternateScreen() && *previous < now
        && previous->first >= core.firstLineIndex()) {
        const QString added = core.text(previous->first, previous->second, now.first, now.second);
        if (!added.isEmpty()) {
            QAccessibleTextInsertEvent event(&view, screen.offsetOf(*previous), added);
            QAccessible::updateAccessibility(&event);
        }
    }
    if (view.hasFocus()) {
        QAccessibleTextCursorEvent event(&view, screen.offsetOf(now));
        QAccessible::updateAccessibility(&event);
    }
}

namespace {

QAccessibleInterface *terminalFactory(const QString &key, QObject *object)
{
    if (key == QLatin1String("kestrow::TerminalView") && object && object->isWidgetType())
        return new TerminalAccessible(static_cast<TerminalView *>(object));
    return nullptr;
}

} // namespace

void installTerminalAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(terminalFactory);
        return true;
    }();
    (void)installed;
}

} // namespace kestrow
