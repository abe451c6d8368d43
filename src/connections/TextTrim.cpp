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

bool isValidUtf8(QByteArrayView bytes)
{
    auto p = reinterpret_cast<const uint8_t *>(bytes.data());
    const uint8_t *end = p + bytes.size();
    while (p < end) {
        uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

} // namespace kestrow::text
