// The text model of TerminalCore: cells, lines and text by absolute line index.
#include "vt/TerminalCore.h"

#include <algorithm>
#include <climits>

namespace kestrow {

namespace {

void appendCodePoint(QString &out, char32_t cp)
{
    if (cp == 0) {
        out.append(QLatin1Char(' '));
    } else if (cp < 0x10000) {
        out.append(QChar(char16_t(cp)));
    } else if (cp <= 0x10FFFF) {
        out.append(QChar::highSurrogate(cp));
        out.append(QChar::lowSurrogate(cp));
    } else {
        out.append(QChar(QChar::ReplacementCharacter));
    }
}

} // namespace

TerminalCell TerminalCore::cell(int row, int col) const
{
    if (row < 0 || row >= m_rows || col < 0 || col >= activeGrid().extent(row))
        return {};
    return activeGrid().row(row)[col];
}

void TerminalCore::appendCellText(QString &out, const TerminalCell &cell) const
{
    if (cell.isCluster()) {
        const uint32_t index = cell.code & ~TerminalCell::ClusterBit;
        if (index < m_clusters.size()) {
            for (char32_t cp : m_clusters.at(index))
                appendCodePoint(out, cp);
            return;
        }
        out.append(QLatin1Char(' '));
        return;
    }
    appendCodePoint(out, cell.code);
}

QString TerminalCore::rowText(int row) const
{
    QString out;
    if (row < 0 || row >= m_rows)
        return out;
    const TerminalCell *cells = activeGrid().row(row);
    for (int c = 0, n = activeGrid().extent(row); c < n; ++c)
        if (cells[c].width != 0)
            appendCellText(out, cells[c]);
    while (out.endsWith(QLatin1Char(' ')))
        out.chop(1);
    return out;
}

void TerminalCore::forgetExpandedLines()
{
    for (ExpandedLine &e : m_expanded)
        e.scrollbackIndex = -1;
}

TerminalLineRef TerminalCore::scrollbackLine(int i) const
{
    if (i < 0 || i >= m_scrollback.count())
        return {};
    const uint64_t version = m_scrollback.version(i);
    const int count = m_scrollback.cellCount(i);
    if (!m_scrollback.isCompact(i)) {
        std::vector<TerminalCell> unused;
        return {m_scrollback.cells(i, unused), count, m_scrollback.wrapsToNext(i), version};
    }
    // A compact line is expanded into one of a few buffers, taken in turn; a
    // line read again while its expansion is still held reuses it.
    ExpandedLine *expanded = nullptr;
    for (ExpandedLine &e : m_expanded)
        if (e.version == version && e.scrollbackIndex == m_scrollback.dropped() + i)
            expanded = &e;
    if (!expanded) {
        expanded = &m_expanded[m_nextExpanded];
        m_nextExpanded = (m_nextExpanded + 1) % m_expanded.size();
        m_scrollback.cells(i, expanded->cells);
        expanded->version = version;
        expanded->scrollbackIndex = m_scrollback.dropped() + i;
    }
    return {expanded->cells.data(), count, m_scrollback.wrapsToNext(i), version};
}

int64_t TerminalCore::firstLineIndex() const
{
    return m_altScreen ? 0 : m_scrollback.dropped();
}

int64_t TerminalCore::lineCount() const
{
    return m_altScreen ? m_rows : int64_t(m_scrollback.count()) + m_rows;
}

std::optional<TerminalLineRef> TerminalCore::line(int64_t index) const
{
    const int64_t i = index - firstLineIndex();
    if (i < 0 || i >= lineCount())
        return std::nullopt;
    const int sb = m_altScreen ? 0 : m_scrollback.count();
    if (i < sb)
        return scrollbackLine(int(i));
    const int row = int(i - sb);
    const auto &grid = activeGrid();
    return TerminalLineRef{grid.row(row), grid.extent(row), grid.info(row).wrapsToNext, grid.info(row).version};
}

std::optional<TerminalLineText> TerminalCore::lineText(int64_t index) const
{
    const auto ref = line(index);
    if (!ref)
        return std::nullopt;
    TerminalLineText t;
    t.wrapsToNext = ref->wrapsToNext;
    const int n = std::min(ref->count, m_cols);
    t.text.reserve(n);
    t.charStarts.reserve(n + 1);
    t.columns.reserve(n + 1);
    int col = 0;
    for (int c = 0; c < n; ++c) {
        const TerminalCell &cell = ref->cells[c];
        if (cell.width == 0) {
            // The covered half of a wide character; an orphan counts as a blank.
            if (c > 0 && ref->cells[c - 1].width == 2)
                continue;
        }
        t.charStarts.append(int(t.text.size()));
        t.columns.append(col);
        appendCellText(t.text, cell);
        col += (cell.width == 2 && c + 1 < n) ? 2 : 1;
    }
    t.charStarts.append(int(t.text.size()));
    t.columns.append(col);
    return t;
}

QString TerminalCore::text(int64_t startLine, int startCol, int64_t endLine, int endCol) const
{
    QString out;
    if (endLine < startLine || (startLine == endLine && startCol >= endCol))
        return out;
    for (int64_t l = startLine; l <= endLine; ++l) {
        const auto t = lineText(l);
        QString part;
        const int from = l == startLine ? startCol : 0;
        const int to = l == endLine ? endCol : INT_MAX;
        if (t) {
            for (int k = 0; k < t->characterCount(); ++k) {
                const int c = t->columns[k];
                if (c >= from && c < to)
                    part.append(QStringView(t->text).sliced(t->charStarts[k], t->charStarts[k + 1] - t->charStarts[k]));
            }
        }
        if (l != endLine && t && t->wrapsToNext) {
            // Blanks before the wrap are the line's own: it goes on after them.
            out.append(part);
        } else {
            while (part.endsWith(QLatin1Char(' ')) || part.endsWith(QLatin1Char('\t')))
                part.chop(1);
            out.append(part);
            if (l != endLine)
                out.append(QLatin1Char('\n'));
        }
    }
    return out;
}

} // namespace kestrow
