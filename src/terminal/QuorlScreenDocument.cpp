#include "terminal/QuorlScreenDocument.h"

#include <QSet>

#include <cstdlib>

namespace kestrow {

QuorlScreenDocument::RowKey QuorlScreenDocument::rowKey(const TerminalTextLine &line)
{
    if (line.text().isEmpty())
        return std::nullopt;
    size_t seed = qHash(line.text());
    if (line.widths())
        seed = qHashMulti(seed, QByteArrayView(reinterpret_cast<const char *>(line.widths()->constData()),
                                               line.widths()->size()));
    else
        seed = qHashMulti(seed, 1);
    return seed;
}

std::optional<TerminalTextLine> QuorlScreenDocument::line(int64_t index) const
{
    const int64_t position = index - m_firstRow;
    if (position < 0 || position >= int64_t(m_lines.size()))
        return std::nullopt;
    return m_lines[size_t(position)];
}

TerminalTextLine QuorlScreenDocument::blankLine() const
{
    return TerminalTextLine::make(QString(), std::nullopt, m_cols, false);
}

std::vector<QuorlScreenDocument::RowKey> QuorlScreenDocument::screenKeys() const
{
    if (int64_t(m_screenKeys.size()) == m_rows)
        return m_screenKeys;
    std::vector<RowKey> keys;
    keys.reserve(size_t(std::max<int64_t>(m_rows, 0)));
    for (int64_t r = 0; r < m_rows; ++r) {
        const std::optional<TerminalTextLine> row = line(m_viewportTop + r);
        keys.push_back(row ? rowKey(*row) : std::nullopt);
    }
    return keys;
}

ScreenUpdate QuorlScreenDocument::apply(const std::vector<TerminalTextLine> &screen, int64_t cols)
{
    std::vector<RowKey> keys;
    keys.reserve(screen.size());
    for (const TerminalTextLine &row : screen)
        keys.push_back(rowKey(row));

    if (m_lines.empty() || cols != m_cols) {
        m_lines.assign(screen.begin(), screen.end());
        m_firstRow = 0;
        m_viewportTop = 0;
        m_rows = int64_t(screen.size());
        m_cols = cols;
        m_screenKeys = std::move(keys);
        return ScreenUpdate::reset();
    }

    const std::optional<int64_t> shift = screenShift(screenKeys(), keys);
    const int64_t top = shift ? m_viewportTop + *shift : m_viewportTop + m_rows;
    writeScreen(screen, top);
    m_viewportTop = top;
    m_rows = int64_t(screen.size());
    m_screenKeys = std::move(keys);
    trimScrollback();
    return shift ? ScreenUpdate::shifted(*shift) : ScreenUpdate::appended();
}

std::optional<int64_t> QuorlScreenDocument::screenShift(const std::vector<RowKey> &old,
                                                        const std::vector<RowKey> &current)
{
    if (old == current)
        return 0;
    if (old.empty() || current.empty())
        return std::nullopt;
    const int64_t m = int64_t(old.size());
    const int64_t n = int64_t(current.size());
    auto keyed = [](const std::vector<RowKey> &keys) {
        int64_t count = 0;
        for (const RowKey &key : keys)
            count += key.has_value();
        return count;
    };
    const int64_t required = std::min({int64_t(2), keyed(old), keyed(current)});
    if (required == 0)
        return 0;
    // No shift can match more rows than the new screen has rows found
    // anywhere in the old one; output that scrolled a whole screen away
    // usually has none.
    QSet<size_t> oldKeys;
    oldKeys.reserve(qsizetype(m));
    for (const RowKey &key : old) {
        if (key)
            oldKeys.insert(*key);
    }
    int64_t found = 0;
    for (const RowKey &key : current)
        found += key && oldKeys.contains(*key);
    if (found < required)
        return std::nullopt;
    std::optional<int64_t> best;
    int64_t bestCount = 0;
    for (int64_t k = 1 - n; k <= m - 1; ++k) {
        int64_t count = 0;
        for (int64_t j = std::max<int64_t>(0, -k); j < n && j + k < m; ++j) {
            const RowKey &a = current[size_t(j)];
            const RowKey &b = old[size_t(j + k)];
            if (a && b && *a == *b)
                ++count;
        }
        if (count < required)
            continue;
        // Ties keep the smaller shift; of k and -k the negative, tried first.
        if (!best || count > bestCount || (count == bestCount && std::llabs(k) < std::llabs(*best))) {
            best = k;
            bestCount = count;
        }
    }
    return best;
}

void QuorlScreenDocument::writeScreen(const std::vector<TerminalTextLine> &screen, int64_t top)
{
    if (top < m_firstRow) {
        const TerminalTextLine blank = blankLine();
        m_lines.insert(m_lines.begin(), size_t(m_firstRow - top), blank);
        m_firstRow = top;
    }
    const int64_t n = int64_t(screen.size());
    const int64_t end = m_firstRow + int64_t(m_lines.size());
    if (top + n > end)
        m_lines.resize(m_lines.size() + size_t(top + n - end), blankLine());
    for (int64_t t = 0; t < n; ++t)
        m_lines[size_t(top + t - m_firstRow)] = screen[size_t(t)];
    m_screenKeys.clear();
}

void QuorlScreenDocument::trimScrollback()
{
    const int64_t keep = std::max(m_limit, m_rows);
    const int64_t count = int64_t(m_lines.size());
    if (count <= keep)
        return;
    const int64_t drop = std::min(count - keep, std::max<int64_t>(m_viewportTop - m_firstRow, 0));
    if (drop <= 0)
        return;
    m_lines.erase(m_lines.begin(), m_lines.begin() + drop);
    m_firstRow += drop;
}

} // namespace kestrow
