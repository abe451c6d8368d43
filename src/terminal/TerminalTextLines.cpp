#include "terminal/TerminalTextLines.h"

#include <QChar>

#include <limits>
#include <vector>

namespace kestrow {

WordCharacterClass wordCharacterClass(QStringView character)
{
    if (character.isEmpty())
        return WordCharacterClass::other;
    const char32_t first = character.toUcs4().value(0);
    if (first == U' ' || first == U'\t')
        return WordCharacterClass::blank;
    if (QChar::isLetterOrNumber(first) || (first < 0x80 && wordPunctuation.contains(QChar(char16_t(first)))))
        return WordCharacterClass::word;
    return WordCharacterClass::other;
}

std::pair<int64_t, int64_t> TerminalTextLines::logicalLineBounds(int64_t index) const
{
    int64_t first = index;
    while (first - 1 >= firstIndex()) {
        const std::optional<TerminalTextLine> above = line(first - 1);
        if (!above || !above->continues)
            break;
        --first;
    }
    int64_t last = index;
    while (last < lastIndex()) {
        const std::optional<TerminalTextLine> current = line(last);
        if (!current || !current->continues)
            break;
        ++last;
    }
    return {first, last};
}

TerminalTextRange TerminalTextLines::lineRange(int64_t index) const
{
    const auto [first, last] = logicalLineBounds(index);
    const std::optional<TerminalTextLine> lastLine = line(last);
    TerminalTextPoint start{first, 0};
    TerminalTextPoint end{last, lastLine ? lastLine->width() : 0};
    return {std::min(start, end), std::max(start, end)};
}

std::optional<TerminalTextRange> TerminalTextLines::wordRange(TerminalTextPoint point) const
{
    if (!line(point.row))
        return std::nullopt;
    struct Character {
        int64_t row;
        int64_t start;
        int64_t end;
        WordCharacterClass kind;
    };
    std::vector<Character> characters;
    std::optional<size_t> hit;
    const auto [first, last] = logicalLineBounds(point.row);
    for (int64_t row = first; row <= last; ++row) {
        const std::optional<TerminalTextLine> current = line(row);
        if (!current)
            continue;
        const QList<int64_t> offsets = current->columnOffsets();
        for (int i = 0; i < current->characterCount(); ++i) {
            characters.push_back({row, offsets[i], offsets[i + 1], wordCharacterClass(current->character(i))});
            if (row == point.row && offsets[i] <= point.col && point.col < offsets[i + 1])
                hit = characters.size() - 1;
        }
    }
    if (!hit)
        return std::nullopt;
    const WordCharacterClass kind = characters[*hit].kind;
    size_t from = *hit;
    size_t to = *hit;
    if (kind != WordCharacterClass::other) {
        while (from > 0 && characters[from - 1].kind == kind)
            --from;
        while (to + 1 < characters.size() && characters[to + 1].kind == kind)
            ++to;
    }
    const TerminalTextPoint start{characters[from].row, characters[from].start};
    const TerminalTextPoint end{characters[to].row, characters[to].end};
    return TerminalTextRange{std::min(start, end), std::max(start, end)};
}

QString TerminalTextLines::text(TerminalTextPoint from, TerminalTextPoint to) const
{
    QString out;
    if (from == to || to.row < from.row)
        return out;
    for (int64_t row = from.row; row <= to.row; ++row) {
        const std::optional<TerminalTextLine> current = line(row);
        const bool isLast = row == to.row;
        QString part;
        if (current) {
            part = current->textInColumns(row == from.row ? from.col : 0,
                                          isLast ? to.col : std::numeric_limits<int64_t>::max());
        }
        if (!isLast && current && current->continues) {
            out += part;
            continue;
        }
        qsizetype end = part.size();
        while (end > 0 && (part.at(end - 1) == QLatin1Char(' ') || part.at(end - 1) == QLatin1Char('\t')))
            --end;
        out += QStringView(part).first(end);
        if (!isLast)
            out += QLatin1Char('\n');
    }
    return out;
}

} // namespace kestrow
