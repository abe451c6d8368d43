#pragma once

#include "terminal/engine/TerminalView.h"

#include <functional>

namespace kestrow {

// Stand-in for the terminal surface's text source until that area lands: the
// lines, viewport top, rows and columns of the terminal a closure gives (none
// once the view is gone).
class TerminalBufferTextSource {
public:
    explicit TerminalBufferTextSource(std::function<TerminalView *()> terminal) : m_terminal(std::move(terminal)) {}

    TerminalView *terminal() const { return m_terminal ? m_terminal() : nullptr; }
    bool isAvailable() const { return terminal() != nullptr; }
    int64_t firstLine() const;
    int64_t endLine() const; // one past the last line held
    int64_t viewportTop() const;
    int rows() const;
    int cols() const;
    std::optional<TerminalLineText> lineText(int64_t line) const;
    QString text(int64_t startLine, int startCol, int64_t endLine, int endCol) const;

    // A layout reset since the last call (resize, alternate screen switch).
    bool takeLayoutReset();

private:
    std::function<TerminalView *()> m_terminal;
    int m_lastCols = -1;
    int m_lastRows = -1;
    bool m_lastAlternate = false;
};

} // namespace kestrow
