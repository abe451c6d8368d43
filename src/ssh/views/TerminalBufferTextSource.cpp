#include "ssh/views/TerminalBufferTextSource.h"

namespace kestrow {

int64_t TerminalBufferTextSource::firstLine() const
{
    const TerminalView *view = terminal();
    return view ? view->core().firstLineIndex() : 0;
}

int64_t TerminalBufferTextSource::endLine() const
{
    const TerminalView *view = terminal();
    return view ? view->core().firstLineIndex() + view->core().lineCount() : 0;
}

int64_t TerminalBufferTextSource::viewportTop() const
{
    const TerminalView *view = terminal();
    return view ? view->viewportTop() : 0;
}

int TerminalBufferTextSource::rows() const
{
    const TerminalView *view = terminal();
    return view ? view->rows() : 0;
}

int TerminalBufferTextSource::cols() const
{
    const TerminalView *view = terminal();
    return view ? view->cols() : 0;
}

std::optional<TerminalLineText> TerminalBufferTextSource::lineText(int64_t line) const
{
    const TerminalView *view = terminal();
    return view ? view->core().lineText(line) : std::nullopt;
}

QString TerminalBufferTextSource::text(int64_t startLine, int startCol, int64_t endLine, int endCol) const
{
    const TerminalView *view = terminal();
    return view ? view->core().text(startLine, startCol, endLine, endCol) : QString();
}

bool TerminalBufferTextSource::takeLayoutReset()
{
    const TerminalView *view = terminal();
    if (!view)
        return true;
    const bool alternate = view->core().isAlternateScreen();
    const bool reset = m_lastCols >= 0
        && (view->cols() != m_lastCols || view->rows() != m_lastRows || alternate != m_lastAlternate);
    m_lastCols = view->cols();
    m_lastRows = view->rows();
    m_lastAlternate = alternate;
    return reset;
}

} // namespace kestrow
