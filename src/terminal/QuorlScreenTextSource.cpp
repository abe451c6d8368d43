#include "terminal/QuorlScreenTextSource.h"

#include "vt/TerminalView.h"

#include <QHash>

namespace kestrow {

QuorlScreenTextSource::QuorlScreenTextSource(TerminalViewProvider terminal, int64_t limit)
    : m_terminal(std::move(terminal)), m_document(limit)
{
}

int64_t QuorlScreenTextSource::displayOffset() const
{
    const TerminalView *view = m_terminal ? m_terminal() : nullptr;
    return view ? view->displayOffset() : 0;
}

int64_t QuorlScreenTextSource::lineForVisibleRow(int64_t row) const
{
    return m_document.viewportTop() + row - displayOffset();
}

std::optional<int64_t> QuorlScreenTextSource::visibleRowForLine(int64_t line) const
{
    const int64_t d = line - m_document.viewportTop();
    if (d < 0 || d >= m_document.rows())
        return std::nullopt;
    return d + displayOffset();
}

bool QuorlScreenTextSource::refresh()
{
    const TerminalView *view = m_terminal ? m_terminal() : nullptr;
    if (!view)
        return false;
    const auto lockedCore = view->core();
    const TerminalCore &core = *lockedCore;
    const int rows = core.rows();
    const int cols = core.cols();
    if (int(m_cache.size()) != rows)
        m_cache.assign(size_t(rows), std::nullopt);

    // A scroll moves lines to other screen rows with their versions; rows
    // found under another entry are reused too, so a scroll of k rows converts
    // only the k new ones.
    QHash<uint64_t, int> byVersion;
    auto moved = [&](uint64_t version) -> const CacheEntry * {
        if (byVersion.isEmpty()) {
            byVersion.reserve(rows);
            for (int g = 0; g < rows; ++g) {
                if (m_cache[size_t(g)])
                    byVersion.insert(m_cache[size_t(g)]->version, g);
            }
        }
        const auto found = byVersion.constFind(version);
        return found == byVersion.constEnd() ? nullptr : &*m_cache[size_t(*found)];
    };

    std::vector<std::optional<CacheEntry>> cache(static_cast<size_t>(rows));
    m_screen.clear();
    m_screen.reserve(size_t(rows));
    m_lastConverted = 0;
    const int64_t top = view->viewportTop();
    for (int g = 0; g < rows; ++g) {
        const std::optional<TerminalLineRef> ref = core.line(top + g);
        if (!ref) {
            // The entry stays as it was.
            cache[size_t(g)] = m_cache[size_t(g)];
            m_screen.push_back(TerminalTextLine::make(QString(), std::nullopt, cols, false));
            continue;
        }
        const std::optional<CacheEntry> &same = m_cache[size_t(g)];
        const CacheEntry *hit = nullptr;
        if (same && same->version == ref->version)
            hit = &*same;
        else
            hit = moved(ref->version);
        if (hit && hit->line.width() == cols) {
            cache[size_t(g)] = *hit;
        } else {
            cache[size_t(g)] = CacheEntry{ref->version, TerminalTextLine::fromEngineLine(*ref, core)};
            ++m_lastConverted;
        }
        m_screen.push_back(cache[size_t(g)]->line);
    }
    m_cache = std::move(cache);
    return m_document.apply(m_screen, cols).kind == ScreenUpdate::Kind::reset;
}

} // namespace kestrow
