#include "connections/TextTrim.h"

namespace kestrow::text {

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

bool isBlank(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

namespace {
template <class Pred>
QString trimWhere(const QString &s, Pred drop)
{
    qsizetype begin = 0, end = s.size();
    while (begin < end && drop(s.at(begin)))
        ++begin;
    while (end > begin && drop(s.at(end - 1)))
        --end;
    return s.mid(begin, end - begin);
}
} // namespace

QString trimBlanks(const QString &s)
{
    return trimWhere(s, isBlank);
}

QString trimBlanksAndLineBreaks(const QString &s)
{
    return trimWhere(s, [](QChar c) { return isBlank(c) || isLineBreak(c); });
}

QString trimSpacesAndTabs(const QString &s)
{
    return trimWhere(s, [](QChar c) { return c == u' ' || c == u'\t'; });
}

QString removeBlanksAndLineBreaks(const QString &s)
{
    QString out;
    out.reserve(s.size());
    for (QChar c : s)
        if (!isBlank(c) && !isLineBreak(c))
            out.append(c);
    return out;
}

std::optional<qint64> decimalInteger(const QString &s)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s.at(i) == u'+' || s.at(i) == u'-')) {
        negative = s.at(i) == u'-';
        ++i;
    }
    if (i == s.size() || s.size() - i > 18)
        return std::nullopt;
    qint64 value = 0;
    for (; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    return negative ? -value : value;
}

} // namespace kestrow::text
