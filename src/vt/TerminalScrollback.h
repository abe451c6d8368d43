#pragma once

#include "vt/TerminalCell.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kestrow {

// Lines that scrolled off the top of the main screen, oldest first, in a
// bounded ring. A line keeps its cells without trailing default blanks
// (unless it wraps into the next: then they are part of its text).
//
// Most scrollback is plain text, so a line whose cells all hold a character
// below U+0100 at width 1 in one rendition is kept in a compact form: one byte
// a cell and the rendition once. Other lines keep their cells as they are.
// Reading a compact line expands it into a buffer the caller owns, so what a
// reader sees is the same whichever form the line is kept in.
class TerminalScrollback {
public:
    // A line taken back out of the ring (when the screen grows).
    struct Line {
        std::vector<TerminalCell> cells;
        bool wrapsToNext = false;
        uint64_t version = 0;
    };

    explicit TerminalScrollback(int limit = 10000);

    int limit() const { return m_limit; }
    void setLimit(int limit);
    int count() const { return m_count; }
    // How many lines have been dropped from the front since creation.
    int64_t dropped() const { return m_dropped; }

    // i = 0 is the oldest line held.
    int cellCount(int i) const { return int(slot(i).count); }
    bool wrapsToNext(int i) const { return slot(i).wrapsToNext; }
    uint64_t version(int i) const { return slot(i).version; }
    bool isCompact(int i) const { return slot(i).compact; }
    // The cells of line i: its own storage for a line kept whole, `buffer`
    // (filled here) for a compact one.
    const TerminalCell *cells(int i, std::vector<TerminalCell> &buffer) const;

    // A line keeps at most MaxCells cells (a screen is narrower).
    static constexpr int MaxCells = 8191;
    void push(const TerminalCell *cells, int count, bool wrapsToNext, uint64_t version);
    // Takes the newest line back; false when empty.
    bool popNewest(Line &out);
    void clear();
    // Drops every line without counting them as dropped, and takes `dropped`
    // as the count so far: the lines that follow are the same text laid out
    // again, with the indices it had.
    void reset(int64_t dropped);
    // Heap bytes the ring holds (slots and line storage, by capacity).
    size_t heapBytes() const;

private:
    struct Slot {
        uint64_t version = 0;
        // `count` bytes (compact) or `count` cells.
        std::unique_ptr<uint8_t[]> data;
        uint16_t count = 0;
        uint16_t capacity = 0; // bytes
        uint16_t attr = 0;     // compact: the rendition of every cell
        bool compact = false;
        bool wrapsToNext = false;
    };
    static_assert(sizeof(Slot) == 24);

    const Slot &slot(int i) const { return m_ring[(m_head + size_t(i)) % m_ring.size()]; }
    static void store(Slot &slot, const TerminalCell *cells, int count);
    static void expand(const Slot &slot, TerminalCell *out);

    std::vector<Slot> m_ring;
    size_t m_head = 0;
    int m_count = 0;
    int m_limit;
    int64_t m_dropped = 0;
};

} // namespace kestrow
