#pragma once

#include "vt/TerminalCell.h"

#include <vector>

namespace kestrow {

// Interns cell renditions. Id 0 is always the default rendition. The table
// holds at most 65536 entries; past that a 24-bit colour is first folded into
// the 256-colour cube, and when even that finds no room the default rendition
// stands in (a program painting more distinct renditions than that is rare).
class TerminalAttributeTable {
public:
    TerminalAttributeTable();

    uint16_t intern(const TerminalAttributes &attrs);
    const TerminalAttributes &at(uint16_t id) const { return m_entries[id]; }
    size_t size() const { return m_entries.size(); }

private:
    static uint64_t hash(const TerminalAttributes &a) noexcept
    {
        uint64_t h = (uint64_t(a.fg.value) << 32) ^ a.bg.value ^ (uint64_t(a.flags) << 17)
            ^ (uint64_t(a.underlineColor.value) << 7);
        h ^= h >> 29;
        h *= 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 32);
    }
    // The id of `attrs`, or -1 when it is not in the table; `slot` is where
    // it goes.
    int find(const TerminalAttributes &attrs, uint64_t h, size_t &slot) const;
    void insert(const TerminalAttributes &attrs, uint16_t id, size_t slot);
    void grow();

    std::vector<TerminalAttributes> m_entries;
    // Open addressing, probed in order, each slot holding its rendition and
    // id (16 bytes, four to a cache line), so a lookup reads one line.
    // Output in many 24-bit colours (a coloured `cat`) asks for tens of
    // thousands of renditions at random; a slot that held only the id made
    // each lookup a second cache miss in the entries, and those misses were
    // a fifth of the parser's time.
    struct Slot {
        TerminalColor fg;
        TerminalColor bg;
        TerminalColor underlineColor;
        uint16_t flags = EmptySlot; // no rendition has these flags
        uint16_t id = 0;
    };
    static constexpr uint16_t EmptySlot = 0xffff;
    static_assert(sizeof(Slot) == 16 && (TerminalAttributes::UnderlineMask | 0x7f) < EmptySlot);
    std::vector<Slot> m_slots;
    // Recent lookups, direct-mapped: coloured output switches between a few
    // renditions all the time.
    struct CacheEntry {
        TerminalAttributes attrs;
        uint16_t id = 0;
    };
    CacheEntry m_cache[64];
};

} // namespace kestrow
