#pragma once

#include "terminal/TerminalTextLines.h"

#include <deque>
#include <optional>
#include <vector>

namespace kestrow {

// What feeding one screen did to the history: the content moved by `shift`
// rows (positive: up, as output scrolls), the history was rebuilt, or the
// screen went below the old one.
struct ScreenUpdate {
    enum class Kind { shifted, reset, appended };
    Kind kind = Kind::reset;
    int64_t shift = 0;

    static ScreenUpdate shifted(int64_t rows) { return {Kind::shifted, rows}; }
    static ScreenUpdate reset() { return {Kind::reset, 0}; }
    static ScreenUpdate appended() { return {Kind::appended, 0}; }
    bool operator==(const ScreenUpdate &) const = default;
};

// A quorl pane's history, rebuilt on this side from the successive screens
// the pane shows: each new screen is lined up against the previous one by
// content, so every row keeps its absolute index while the screen moves over
// it (output scrolling it up, the user scrolling the pane back). The history
// keeps about `limit` lines, never dropping a row of the current screen.
class QuorlScreenDocument : public TerminalTextLines {
public:
    // The key of a row for lining screens up: a hash of its text and widths,
    // none for a row without text (which never matches).
    using RowKey = std::optional<size_t>;

    explicit QuorlScreenDocument(int64_t limit) : m_limit(limit) {}

    const std::deque<TerminalTextLine> &lines() const { return m_lines; }
    int64_t firstRow() const { return m_firstRow; }
    // Index of the top row of the screen fed last, its row and column count.
    int64_t viewportTop() const { return m_viewportTop; }
    int64_t rows() const { return m_rows; }
    int64_t cols() const { return m_cols; }
    int64_t limit() const { return m_limit; }

    // Takes one full screen, top row first, with its column count.
    ScreenUpdate apply(const std::vector<TerminalTextLine> &screen, int64_t cols);

    // The shift that lines the new keys up best with the old ones: 0 for
    // equal screens; otherwise the shift matching the most keyed rows (at
    // least two, or one when a screen has a single keyed row), the smaller
    // shift on a tie and the negative one between k and -k; none when no
    // shift matches enough rows.
    static std::optional<int64_t> screenShift(const std::vector<RowKey> &old, const std::vector<RowKey> &current);
    static RowKey rowKey(const TerminalTextLine &line);

    // Writes a screen with its top row at `top`, growing the history with
    // blank rows at either end as needed.
    void writeScreen(const std::vector<TerminalTextLine> &screen, int64_t top);
    // Drops the oldest rows beyond max(limit, rows), never one of the screen.
    void trimScrollback();

    int64_t firstIndex() const override { return m_firstRow; }
    int64_t lastIndex() const override { return m_firstRow + int64_t(m_lines.size()) - 1; }
    std::optional<TerminalTextLine> line(int64_t index) const override;

private:
    TerminalTextLine blankLine() const;
    std::vector<RowKey> screenKeys() const;

    std::deque<TerminalTextLine> m_lines;
    int64_t m_firstRow = 0;
    int64_t m_viewportTop = 0;
    int64_t m_rows = 0;
    int64_t m_cols = 0;
    int64_t m_limit = 0;
    // The keys of the screen rows as last written, so each row is hashed
    // once per update.
    std::vector<RowKey> m_screenKeys;
};

} // namespace kestrow
