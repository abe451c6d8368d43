#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrow {

struct TerminalLineRef;
class TerminalCore;

// A position between cells of terminal text: `row` is an absolute line index
// of one collection of rows, `col` a cell column; the point lies before the
// cell of that column. Ordered by row, then column.
struct TerminalTextPoint {
    int64_t row = 0;
    int64_t col = 0;
    auto operator<=>(const TerminalTextPoint &) const = default;
};
size_t qHash(const TerminalTextPoint &point, size_t seed = 0) noexcept;

// Two points; every range handed out is ordered (start not after end).
struct TerminalTextRange {
    TerminalTextPoint start;
    TerminalTextPoint end;
    bool operator==(const TerminalTextRange &) const = default;
};

// The fixed end (`anchor`) and the end that follows the pointer (`head`), in
// either order.
struct TerminalSelection {
    TerminalTextPoint anchor;
    TerminalTextPoint head;
    bool isEmpty() const { return anchor == head; }
    TerminalTextPoint earlier() const { return std::min(anchor, head); }
    TerminalTextPoint later() const { return std::max(anchor, head); }
    bool operator==(const TerminalSelection &) const = default;
};

// One row of terminal text. Its characters are extended grapheme clusters
// (for a row read from the engine: the contents of its cells), trailing spaces
// removed. `widths` holds one cell width per character and is present only
// when some character is not exactly one cell wide. `width` is the terminal's
// column count when the row was read.
class TerminalTextLine {
public:
    using Widths = QList<uint8_t>;

    TerminalTextLine() = default;

    // A row from raw text (split into grapheme clusters), an optional list of
    // cell widths (one per character), the column count and, optionally,
    // whether the row goes on in the next one (by default: when it reaches
    // its last column).
    static TerminalTextLine make(const QString &text, const std::optional<Widths> &widths, int64_t cols,
                                 std::optional<bool> continues = std::nullopt);
    // A row of the engine: every cell but the covered halves of wide
    // characters, a cell never written read as a space.
    static TerminalTextLine fromEngineLine(const TerminalLineRef &line, const TerminalCore &terminal,
                                           std::optional<bool> continues = std::nullopt);

    const QString &text() const { return m_text; }
    const std::optional<Widths> &widths() const { return m_widths; }
    int64_t width() const { return m_width; }
    bool reachesEnd() const { return m_reachesEnd; }
    // The row is soft-wrapped: its text goes on in the next row.
    bool continues = false;

    int characterCount() const { return m_starts.isEmpty() ? int(m_text.size()) : int(m_starts.size()) - 1; }
    QStringView character(int i) const;
    int characterWidth(int i) const { return m_widths ? int((*m_widths)[i]) : 1; }
    // One entry more than there are characters: character i covers the
    // columns from entry i up to, not including, entry i + 1.
    QList<int64_t> columnOffsets() const;
    // The characters that start in the columns [from, to).
    QString textInColumns(int64_t from, int64_t to) const;
    // A column inside a wide character moved to one of its edges: its start,
    // or with `round` the nearer edge (a tie goes to the start).
    int64_t snapColumn(int64_t column, bool round) const;

    bool operator==(const TerminalTextLine &other) const;

private:
    // Characters by their starts in `text` (one entry more than characters),
    // or, when empty, one UTF-16 unit per character.
    static TerminalTextLine build(QString text, QList<int> starts, std::optional<std::span<const uint8_t>> widths,
                                  int64_t cols, std::optional<bool> continues);

    QString m_text;
    QList<int> m_starts;
    std::optional<Widths> m_widths;
    int64_t m_width = 0;
    bool m_reachesEnd = false;
};

} // namespace kestrow
