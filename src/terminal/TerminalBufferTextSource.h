#pragma once

#include "terminal/TerminalTextSource.h"

#include <cstdint>

namespace kestrow {

class TerminalView;

// The rows a terminal engine holds, scrollback and screen, by the engine's
// own absolute line indices (fixed while lines scroll into the scrollback,
// gone once the engine drops its oldest lines). Without a terminal it holds
// no rows.
class TerminalBufferLines : public TerminalTextLines {
public:
    // Each call reads the engine under its view's lock.
    explicit TerminalBufferLines(const TerminalView *view = nullptr) : m_view(view) {}

    int64_t firstIndex() const override;
    int64_t lastIndex() const override;
    // A line continues when the engine marks it as wrapping into the next
    // line and that line is held.
    std::optional<TerminalTextLine> line(int64_t index) const override;

private:
    const TerminalView *m_view = nullptr;
};

// The text of a plain terminal, where the engine keeps the scrollback: read
// straight from its buffer. A change of column count or of the screen in use
// (main or alternate) resets the layout. Without its view it answers as an
// empty terminal.
class TerminalBufferTextSource : public TerminalTextSource {
public:
    explicit TerminalBufferTextSource(TerminalViewProvider terminal) : m_terminal(std::move(terminal)) {}

    const TerminalTextLines &lines() const override;
    int64_t viewportTop() const override;
    int64_t rows() const override;
    int64_t cols() const override;
    int64_t lineForVisibleRow(int64_t row) const override;
    std::optional<int64_t> visibleRowForLine(int64_t line) const override;
    bool refresh() override;
    // A change of column count re-wraps the main screen's lines: points
    // follow their text (TerminalCore::mapAcrossReflows).
    std::optional<TerminalTextPoint> pointAfterReset(TerminalTextPoint point) const override;

private:
    TerminalView *view() const;

    TerminalViewProvider m_terminal;
    int64_t m_lastCols = 0;
    bool m_lastAlternate = false;
    uint64_t m_lastReflows = 0;
    // The engine's reflow count before the last reset, when only the main
    // screen's width changed.
    std::optional<uint64_t> m_resetFromReflows;
    mutable TerminalBufferLines m_lines;
};

} // namespace kestrow
