#include "terminal/TerminalBufferTextSource.h"

#include "vt/TerminalView.h"

namespace kestrow {

int64_t TerminalBufferLines::firstIndex() const
{
    return m_view ? m_view->core()->firstLineIndex() : 0;
}

int64_t TerminalBufferLines::lastIndex() const
{
    if (!m_view)
        return -1;
    const auto core = m_view->core();
    return core->firstLineIndex() + core->lineCount() - 1;
}

std::optional<TerminalTextLine> TerminalBufferLines::line(int64_t index) const
{
    if (!m_view)
        return std::nullopt;
    const auto core = m_view->core();
    const std::optional<TerminalLineRef> ref = core->line(index);
    if (!ref)
        return std::nullopt;
    // The engine marks the line that wraps, not its continuation.
    const bool continues = ref->wrapsToNext && core->line(index + 1).has_value();
    return TerminalTextLine::fromEngineLine(*ref, *core, continues);
}

TerminalView *TerminalBufferTextSource::view() const
{
    return m_terminal ? m_terminal() : nullptr;
}

const TerminalTextLines &TerminalBufferTextSource::lines() const
{
    const TerminalView *terminal = view();
    m_lines = TerminalBufferLines(terminal);
    return m_lines;
}

int64_t TerminalBufferTextSource::viewportTop() const
{
    const TerminalView *terminal = view();
    return terminal ? terminal->core()->firstLineIndex() + terminal->displayOffset() : 0;
}

int64_t TerminalBufferTextSource::rows() const
{
    const TerminalView *terminal = view();
    return terminal ? terminal->rows() : 0;
}

int64_t TerminalBufferTextSource::cols() const
{
    const TerminalView *terminal = view();
    return terminal ? terminal->cols() : 0;
}

int64_t TerminalBufferTextSource::lineForVisibleRow(int64_t row) const
{
    const TerminalView *terminal = view();
    return terminal ? row + terminal->core()->firstLineIndex() : row;
}

std::optional<int64_t> TerminalBufferTextSource::visibleRowForLine(int64_t line) const
{
    const TerminalView *terminal = view();
    if (!terminal)
        return std::nullopt;
    const int64_t row = line - terminal->core()->firstLineIndex();
    if (row < 0 || row >= terminal->core()->lineCount())
        return std::nullopt;
    return row;
}

bool TerminalBufferTextSource::refresh()
{
    const TerminalView *terminal = view();
    if (!terminal)
        return false;
    const int64_t cols = terminal->cols();
    const bool alternate = terminal->core()->isAlternateScreen();
    const bool reset = (m_lastCols != 0 && m_lastCols != cols) || alternate != m_lastAlternate;
    if (reset)
        m_resetFromReflows = alternate || alternate != m_lastAlternate ? std::nullopt : std::optional(m_lastReflows);
    m_lastCols = cols;
    m_lastAlternate = alternate;
    m_lastReflows = terminal->core()->reflowCount();
    return reset;
}

std::optional<TerminalTextPoint> TerminalBufferTextSource::pointAfterReset(TerminalTextPoint point) const
{
    const TerminalView *terminal = view();
    if (!terminal || !m_resetFromReflows)
        return std::nullopt;
    const auto moved = terminal->core()->mapAcrossReflows(*m_resetFromReflows, point.row, int(point.col));
    if (!moved)
        return std::nullopt;
    return TerminalTextPoint{moved->first, moved->second};
}

} // namespace kestrow
