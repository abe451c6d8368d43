#include "vt/TerminalScrollback.h"

#include <algorithm>
#include <cstring>

namespace kestrow {

namespace {

// A line can be kept at one byte a cell when every cell is a character below
// U+0100 (or a never-written cell, 0) at width 1, in one rendition.
bool fitsCompact(const TerminalCell *cells, int count)
{
    if (count == 0)
        return true;
    const uint16_t attr = cells[0].attr;
    for (int c = 0; c < count; ++c) {
        const TerminalCell &cell = cells[c];
        if (cell.code > 0xff || cell.width != 1 || cell.reserved != 0 || cell.attr != attr)
            return false;
    }
    return true;
}

} // namespace

TerminalScrollback::TerminalScrollback(int limit)
    : m_limit(std::max(0, limit))
{
}

void TerminalScrollback::setLimit(int limit)
{
    limit = std::max(0, limit);
    if (limit == m_limit)
        return;
    std::vector<Slot> kept;
    const int keep = std::min(m_count, limit);
    kept.reserve(size_t(keep));
    for (int i = m_count - keep; i < m_count; ++i)
        kept.push_back(std::move(m_ring[(m_head + size_t(i)) % m_ring.size()]));
    m_dropped += m_count - keep;
    m_ring = std::move(kept);
    m_head = 0;
    m_count = keep;
    m_limit = limit;
}

void TerminalScrollback::store(Slot &slot, const TerminalCell *cells, int count)
{
    slot.compact = fitsCompact(cells, count);
    const size_t need = slot.compact ? size_t(count) : size_t(count) * sizeof(TerminalCell);
    // A slot keeps its storage when the next line fits it and does not leave
    // most of it unused; a full ring of similar lines allocates nothing.
    if (need > slot.capacity || slot.capacity > 2 * need + 64) {
        slot.data = need ? std::make_unique_for_overwrite<uint8_t[]>(need) : nullptr;
        slot.capacity = uint16_t(need);
    }
    slot.count = uint16_t(count);
    if (slot.compact) {
        slot.attr = count ? cells[0].attr : 0;
        for (int c = 0; c < count; ++c)
            slot.data[size_t(c)] = uint8_t(cells[c].code);
    } else {
        slot.attr = 0;
        std::memcpy(slot.data.get(), cells, need);
    }
}

void TerminalScrollback::expand(const Slot &slot, TerminalCell *out)
{
    if (slot.compact) {
        for (size_t c = 0; c < slot.count; ++c)
            out[c] = TerminalCell{slot.data[c], slot.attr, 1, 0};
    } else if (slot.count) {
        std::memcpy(static_cast<void *>(out), slot.data.get(), size_t(slot.count) * sizeof(TerminalCell));
    }
}

const TerminalCell *TerminalScrollback::cells(int i, std::vector<TerminalCell> &buffer) const
{
    const Slot &s = slot(i);
    if (!s.compact)
        return reinterpret_cast<const TerminalCell *>(s.data.get());
    buffer.resize(s.count);
    expand(s, buffer.data());
    return buffer.data();
}

void TerminalScrollback::push(const TerminalCell *cells, int count, bool wrapsToNext, uint64_t version)
{
    if (m_limit == 0) {
        ++m_dropped;
        return;
    }
    count = std::min(count, MaxCells);
    // Blanks before a wrap are text the line goes on after.
    while (!wrapsToNext && count > 0 && cells[count - 1].isBlank())
        --count;
    Slot *slot;
    if (m_count < m_limit) {
        if (m_ring.size() < size_t(m_limit) && m_head == 0 && size_t(m_count) == m_ring.size()) {
            // Grow towards the limit without overshooting it.
            if (m_ring.size() == m_ring.capacity())
                m_ring.reserve(std::min(size_t(m_limit), std::max<size_t>(64, m_ring.size() * 2)));
            m_ring.emplace_back();
            slot = &m_ring.back();
        } else {
            slot = &m_ring[(m_head + size_t(m_count)) % m_ring.size()];
        }
        ++m_count;
    } else {
        slot = &m_ring[m_head];
        m_head = (m_head + 1) % m_ring.size();
        ++m_dropped;
    }
    store(*slot, cells, count);
    slot->wrapsToNext = wrapsToNext;
    slot->version = version;
}

bool TerminalScrollback::popNewest(Line &out)
{
    if (m_count == 0)
        return false;
    Slot &slot = m_ring[(m_head + size_t(m_count) - 1) % m_ring.size()];
    out.cells.resize(slot.count);
    expand(slot, out.cells.data());
    out.wrapsToNext = slot.wrapsToNext;
    out.version = slot.version;
    slot.count = 0;
    --m_count;
    return true;
}

void TerminalScrollback::clear()
{
    m_dropped += m_count;
    m_count = 0;
    m_head = 0;
    for (auto &slot : m_ring) {
        slot.data.reset();
        slot.capacity = 0;
        slot.count = 0;
    }
}

void TerminalScrollback::reset(int64_t dropped)
{
    // The slots keep their storage for the lines pushed again.
    for (auto &slot : m_ring)
        slot.count = 0;
    m_count = 0;
    m_head = 0;
    m_dropped = dropped;
}

size_t TerminalScrollback::heapBytes() const
{
    size_t bytes = m_ring.capacity() * sizeof(Slot);
    for (const Slot &slot : m_ring)
        bytes += slot.capacity;
    return bytes;
}

} // namespace kestrow
