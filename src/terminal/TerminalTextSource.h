#pragma once

#include "terminal/TerminalTextLines.h"

#include <functional>
#include <optional>

namespace kestrow {

class TerminalView;

// Gives the engine view a source reads, or none once that view is gone.
// Sources capture the view weakly (a QPointer).
using TerminalViewProvider = std::function<TerminalView *()>;

// What a selection reads of one terminal: its rows by absolute line index,
// and the mapping between those indices and the rows on screen. A visible row
// is a row of the engine's current buffer as the view counts it: the top row
// on screen is the buffer's display offset. Main thread only.
class TerminalTextSource {
public:
    virtual ~TerminalTextSource() = default;

    // The rows; valid until the next refresh().
    virtual const TerminalTextLines &lines() const = 0;
    // Absolute index of the top row on screen.
    virtual int64_t viewportTop() const = 0;
    virtual int64_t rows() const = 0;
    virtual int64_t cols() const = 0;
    virtual int64_t lineForVisibleRow(int64_t row) const = 0;
    // None when the source cannot place the line.
    virtual std::optional<int64_t> visibleRowForLine(int64_t line) const = 0;
    // Catches up with the terminal; true when the layout was reset, which
    // makes every earlier point and index meaningless, unless
    // pointAfterReset() can follow them.
    virtual bool refresh() = 0;
    // Where the text at a point from before the last reset is now, when that
    // reset only laid the same text out again (lines wrapped at a new width);
    // none when the text is gone or the source cannot tell.
    virtual std::optional<TerminalTextPoint> pointAfterReset(TerminalTextPoint) const { return std::nullopt; }
};

} // namespace kestrow
