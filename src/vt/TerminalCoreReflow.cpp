// Re-wrapping the main screen and its scrollback when the column count
// changes: soft-wrapped lines are joined into the lines the program wrote and
// wrapped again at the new width, as alacritty, kitty and VTE do.
#include "vt/TerminalCore.h"

#include <algorithm>

namespace kestrow {

namespace {

constexpr size_t HeldReflowMaps = 4;

} // namespace

bool TerminalCore::needsReflow(int cols) const
{
    // Nothing to do when no line wraps and none is wider than the new width.
    const int oldCols = m_main.cols();
    for (int i = 0; i < m_scrollback.count(); ++i)
        if (m_scrollback.wrapsToNext(i) || (cols < oldCols && m_scrollback.cellCount(i) > cols))
            return true;
    for (int r = 0; r < m_main.rows(); ++r) {
        if (m_main.info(r).wrapsToNext)
            return true;
        if (cols < oldCols) {
            const TerminalCell *cells = m_main.row(r);
            for (int c = cols; c < m_main.extent(r); ++c)
                if (!cells[c].isBlank())
                    return true;
        }
    }
    return false;
}

// Re-wraps the main screen at `rows` × `cols`. The cursor (`cursorRow`,
// `cursorCol` on the old screen) stays on the same text and comes back in
// the new screen's terms; the return value is how far the screen's rows moved
// down (the delta libvterm moves its cursor by).
int TerminalCore::reflowMain(int rows, int cols, int &cursorRow, int &cursorCol, bool cursorLive)
{
    const TerminalGrid &old = m_main;
    const int oldRows = old.rows();
    const int oldCols = old.cols();
    const int sb = m_scrollback.count();
    cursorRow = std::clamp(cursorRow, 0, oldRows - 1);
    cursorCol = std::clamp(cursorCol, 0, oldCols - 1);
    // A wrap pending after a glyph at the right margin: the cursor is past it.
    int cursorAt = cursorCol;
    if (cursorLive && m_wrapRow == cursorRow && m_wrapEnd >= oldCols && cursorCol == m_wrapCol)
        cursorAt = m_wrapEnd;

    // Blank rows under the cursor hold nothing to keep.
    int lastRow = cursorRow;
    for (int r = oldRows - 1; r > cursorRow; --r) {
        const TerminalCell *cells = old.row(r);
        if (!std::all_of(cells, cells + old.extent(r), [](const TerminalCell &c) { return c.isBlank(); })) {
            lastRow = r;
            break;
        }
    }
    const int oldLines = sb + lastRow + 1;

    ReflowMap map;
    map.newCols = cols;
    map.oldFirst = m_scrollback.dropped();
    map.newFirst = map.oldFirst;
    map.oldLogical.resize(size_t(oldLines));
    map.oldOffset.resize(size_t(oldLines));

    // The new rows go straight into a new scrollback as they are made; the
    // screen's take themselves back out at the end.
    // It holds a screen more than the limit until then.
    TerminalScrollback oldScrollback = std::move(m_scrollback);
    m_scrollback = TerminalScrollback(oldScrollback.limit() + rows);
    m_scrollback.reset(oldScrollback.dropped());
    map.rowStart.reserve(size_t(oldLines));
    map.logicalFirstRow.reserve(size_t(oldLines) + 1);
    int total = 0;
    std::vector<TerminalCell> line;
    std::vector<TerminalCell> buffer;
    int cursorNewRow = 0;
    int cursorNewCol = 0;

    int i = 0;
    while (i < oldLines) {
        // One line as the program wrote it: old rows up to one that doesn't wrap.
        line.clear();
        const int first = i;
        const int logical = int(map.logicalFirstRow.size());
        int cursorOffset = -1;
        uint64_t onlyVersion = 0;
        for (bool wraps = true; wraps && i < oldLines; ++i) {
            const TerminalCell *rowCells;
            int count;
            uint64_t version;
            if (i < sb) {
                rowCells = oldScrollback.cells(i, buffer);
                count = oldScrollback.cellCount(i);
                wraps = oldScrollback.wrapsToNext(i);
                version = oldScrollback.version(i);
            } else {
                const int r = i - sb;
                rowCells = old.row(r);
                count = std::min(old.extent(r), oldCols);
                wraps = old.info(r).wrapsToNext;
                version = old.info(r).version;
                if (r == cursorRow)
                    cursorOffset = int(line.size()) + cursorAt;
            }
            onlyVersion = i == first ? version : 0;
            map.oldLogical[size_t(i)] = logical;
            map.oldOffset[size_t(i)] = int(line.size());
            line.insert(line.end(), rowCells, rowCells + count);
        }
        // The line's trailing blanks are not text; up to the cursor they are kept.
        size_t length = line.size();
        while (length > 0 && line[length - 1].isBlank())
            --length;
        line.resize(std::max(length, size_t(std::max(cursorOffset, 0))), TerminalCell{});
        if (cols < 2) {
            // A wide character has no room: it becomes a blank.
            std::erase_if(line, [](const TerminalCell &c) { return c.width == 0; });
            for (TerminalCell &c : line)
                if (c.width == 2)
                    c = TerminalCell{0, c.attr, 1, 0};
        }

        map.logicalFirstRow.push_back(total);
        const size_t n = line.size();
        const bool unchanged = i - first == 1 && n <= size_t(cols);
        size_t pos = 0;
        do {
            size_t end = std::min(pos + size_t(cols), n);
            // A wide character that would be cut goes to the next row whole.
            if (end < n && end > pos + 1 && line[end].width == 0)
                --end;
            map.rowStart.push_back(int(pos));
            m_scrollback.push(line.data() + pos, int(end - pos), end < n, unchanged ? onlyVersion : nextVersion());
            ++total;
            if (cursorOffset >= 0 && size_t(cursorOffset) >= pos && (size_t(cursorOffset) < end || end == n)) {
                cursorNewRow = total - 1;
                cursorNewCol = std::min(cursorOffset - int(pos), cols - 1);
                cursorOffset = -1;
            }
            pos = end;
        } while (pos < n);
    }
    map.logicalFirstRow.push_back(total);

    // The text at the screen's top stays there while the lines above the
    // cursor take more rows (the cursor moves down into blank rows before
    // lines go to the scrollback); when they take fewer, the cursor keeps its
    // row and lines come back from the scrollback. A screen that grew takes
    // in as many lines from the scrollback, and the text under the cursor
    // stays on the screen.
    const int grown = std::max(0, rows - oldRows);
    int top = std::min(cursorNewRow - cursorRow, map.rowOf(sb, 0)) - grown;
    top = std::max(top, total - rows);
    top = std::clamp(top, cursorNewRow - rows + 1, cursorNewRow);
    top = std::max(top, 0);

    m_main = TerminalGrid(rows, cols);
    TerminalScrollback::Line row;
    for (int k = total - 1; k >= top; --k) {
        if (!m_scrollback.popNewest(row))
            break;
        const int r = k - top;
        if (r >= rows)
            continue;
        const int count = std::min(int(row.cells.size()), cols);
        std::copy_n(row.cells.begin(), count, m_main.row(r));
        m_main.noteWritten(r, count);
        m_main.info(r).wrapsToNext = row.wrapsToNext;
        m_main.info(r).version = row.version;
    }
    for (int r = 0; r < rows; ++r)
        if (m_main.info(r).version == 0)
            m_main.info(r).version = nextVersion();
    m_scrollback.setLimit(oldScrollback.limit());
    map.screenEnd = top + rows;
    map.oldLines = oldLines;
    m_reflowMaps.push_back(std::move(map));
    if (m_reflowMaps.size() > HeldReflowMaps)
        m_reflowMaps.pop_front();
    ++m_reflowCount;

    cursorRow = cursorNewRow - top;
    cursorCol = cursorNewCol;
    return sb - top;
}

int TerminalCore::ReflowMap::rowOf(int oldLine, int col) const
{
    // The new row (from the first held before the reflow) holding the text at
    // a point of an old line.
    const int logical = oldLogical[size_t(oldLine)];
    const int offset = oldOffset[size_t(oldLine)] + col;
    const auto first = rowStart.begin() + logicalFirstRow[size_t(logical)];
    const auto last = rowStart.begin() + logicalFirstRow[size_t(logical) + 1];
    const auto it = std::upper_bound(first, last, offset);
    return int((it == first ? first : it - 1) - rowStart.begin());
}

std::optional<std::pair<int64_t, int>> TerminalCore::ReflowMap::map(int64_t line, int col, int cols) const
{
    const int64_t i = line - oldFirst;
    if (i < 0)
        return std::nullopt;
    if (i >= oldLines) {
        // Blank rows under the text: they follow it.
        const int64_t k = int64_t(logicalFirstRow.back()) + (i - oldLines);
        if (k >= screenEnd)
            return std::nullopt;
        return std::pair{newFirst + k, std::min(col, cols)};
    }
    const int k = rowOf(int(i), col);
    if (k >= screenEnd)
        return std::nullopt;
    const int offset = oldOffset[size_t(i)] + col;
    return std::pair{newFirst + k, std::min(offset - rowStart[size_t(k)], cols)};
}

std::optional<std::pair<int64_t, int>> TerminalCore::mapAcrossReflows(uint64_t since, int64_t line, int col) const
{
    if (since > m_reflowCount || m_reflowCount - since > m_reflowMaps.size())
        return std::nullopt;
    std::optional<std::pair<int64_t, int>> point{{line, col}};
    for (size_t k = m_reflowMaps.size() - size_t(m_reflowCount - since); k < m_reflowMaps.size() && point; ++k)
        point = m_reflowMaps[k].map(point->first, point->second, m_reflowMaps[k].newCols);
    if (point && !m_altScreen && point->first < firstLineIndex())
        return std::nullopt;
    return point;
}

} // namespace kestrow
