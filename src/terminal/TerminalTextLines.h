#pragma once

#include "terminal/TerminalTextLine.h"

#include <QStringView>

#include <optional>
#include <utility>

namespace kestrow {

// How word selection groups characters: a run of blanks, a run of word
// characters, or a single other character.
enum class WordCharacterClass { blank, word, other };

// Besides letters and numbers, these belong to words: paths, addresses,
// options and URLs select whole.
inline constexpr QStringView wordPunctuation = u"_-./~:@%+=?&#";

// Blank: a space or a tab; word: a letter or a number (by Unicode category)
// or one of `wordPunctuation`; other: anything else. A character is judged by
// its first code point.
WordCharacterClass wordCharacterClass(QStringView character);

// Read access to a collection of rows by absolute index, and what selection
// needs of it. Indices grow downwards and need not start at 0.
class TerminalTextLines {
public:
    virtual ~TerminalTextLines() = default;

    virtual int64_t firstIndex() const = 0;
    // firstIndex() - 1 when there are no rows.
    virtual int64_t lastIndex() const = 0;
    // None outside the rows held.
    virtual std::optional<TerminalTextLine> line(int64_t index) const = 0;

    // The first and last row of the logical line (soft-wrapped rows joined)
    // that holds the row.
    std::pair<int64_t, int64_t> logicalLineBounds(int64_t index) const;
    // That logical line from column 0 of its first row to the width of its last.
    TerminalTextRange lineRange(int64_t index) const;
    // The run of word characters or blanks at a point, across soft wraps, or
    // the single other character there; none past a row's text.
    std::optional<TerminalTextRange> wordRange(TerminalTextPoint point) const;
    // The text between two ordered points: soft-wrapped rows join as they
    // are, other rows lose trailing spaces and tabs and end with "\n".
    QString text(TerminalTextPoint from, TerminalTextPoint to) const;
};

} // namespace kestrow
