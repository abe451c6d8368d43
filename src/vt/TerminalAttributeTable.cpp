#include "vt/TerminalAttributeTable.h"

namespace kestrow {

namespace {

constexpr size_t MaxEntries = 65536;
constexpr size_t FirstSlots = 256;

// Nearest entry of the xterm 6×6×6 colour cube.
TerminalColor foldToCube(TerminalColor c)
{
    if (c.kind() != TerminalColor::Rgb)
        return c;
    auto level = [](uint32_t v) { return v < 48 ? 0u : v < 115 ? 1u : (v - 35) / 40; };
    const uint32_t rgb = c.rgbValue();
    const uint32_t r = level(rgb >> 16), g = level((rgb >> 8) & 0xff), b = level(rgb & 0xff);
    return TerminalColor::indexed(uint8_t(16 + 36 * r + 6 * g + b));
}

} // namespace

TerminalAttributeTable::TerminalAttributeTable() : m_slots(FirstSlots)
{
    m_entries.push_back(TerminalAttributes{});
    size_t slot = 0;
    const uint64_t h = hash(m_entries[0]);
    (void)find(m_entries[0], h, slot);
    insert(m_entries[0], 0, slot);
}

int TerminalAttributeTable::find(const TerminalAttributes &attrs, uint64_t h, size_t &slot) const
{
    const size_t mask = m_slots.size() - 1;
    // At most half full, so an empty slot always ends the probe.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot &s = m_slots[i];
        if (s.flags == EmptySlot) {
            slot = i;
            return -1;
        }
        if (s.fg == attrs.fg && s.bg == attrs.bg && s.flags == attrs.flags && s.underlineColor == attrs.underlineColor)
            return s.id;
    }
}

void TerminalAttributeTable::insert(const TerminalAttributes &attrs, uint16_t id, size_t slot)
{
    m_slots[slot] = Slot{attrs.fg, attrs.bg, attrs.underlineColor, attrs.flags, id};
}

void TerminalAttributeTable::grow()
{
    m_slots.assign(m_slots.size() * 2, Slot{});
    for (size_t id = 0; id < m_entries.size(); ++id) {
        size_t slot = 0;
        (void)find(m_entries[id], hash(m_entries[id]), slot);
        insert(m_entries[id], uint16_t(id), slot);
    }
}

uint16_t TerminalAttributeTable::intern(const TerminalAttributes &attrs)
{
    const uint64_t h = hash(attrs);
    CacheEntry &slot = m_cache[h & 63];
    if (slot.attrs == attrs)
        return slot.id;
    uint16_t id = 0;
    size_t at = 0;
    if (const int found = find(attrs, h, at); found >= 0) {
        id = uint16_t(found);
    } else if (m_entries.size() < MaxEntries) {
        id = uint16_t(m_entries.size());
        m_entries.push_back(attrs);
        if (2 * m_entries.size() > m_slots.size())
            grow();
        else
            insert(attrs, id, at);
    } else {
        TerminalAttributes folded = attrs;
        folded.fg = foldToCube(attrs.fg);
        folded.bg = foldToCube(attrs.bg);
        folded.underlineColor = foldToCube(attrs.underlineColor);
        if (const int f = find(folded, hash(folded), at); f >= 0)
            id = uint16_t(f);
    }
    slot.attrs = attrs;
    slot.id = id;
    return id;
}

} // namespace kestrow
