#pragma once

#include "vt/TerminalCell.h"

#include <QList>
#include <QString>

#include <cstdint>

namespace kestrow {

// Read access to one line the terminal holds (a screen row or a scrollback
// line). `count` may be below the terminal's width: cells past it are
// default blanks that were never stored. Valid until the next feed or resize,
// and for a scrollback line until seven more lines have been read after it
// (a compact scrollback line is read through a small set of buffers).
struct TerminalLineRef {
    const TerminalCell *cells = nullptr;
    int count = 0;
    // The line is soft-wrapped: its text goes on in the next line.
    bool wrapsToNext = false;
    // Changes whenever the line's content changes; unique across lines, so
    // it serves as identity and generation for caches.
    uint64_t version = 0;
};

// A line as text, for selection, copying and snapshots. Character k (one
// cell's content: a character with its combining marks, or a wide character)
// is text[charStarts[k], charStarts[k + 1]) and covers the columns
// [columns[k], columns[k + 1]). Both lists have one entry more than there are
// characters. A cell never written reads as a blank; trailing blanks are kept.
struct TerminalLineText {
    QString text;
    QList<int> charStarts;
    QList<int> columns;
    bool wrapsToNext = false;

    int characterCount() const { return int(columns.size()) - 1; }
    int width(int k) const { return columns[k + 1] - columns[k]; }
};

} // namespace kestrow
