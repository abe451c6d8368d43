#include "files/HtmlResources.h"

#include "connections/TextTrim.h"
#include "files/HostReplies.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace kestrow::files {

namespace {

const QRegularExpression &tagPattern()
{
    static const QRegularExpression re(
        QStringLiteral("<(img|script|link|source|video|audio|iframe|object)\\b[^>]*?\\s(src|href|data|srcset)\\s*=\\s*"
                       "(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    return re;
}

const QRegularExpression &urlPattern()
{
    static const QRegularExpression re(QStringLiteral("url\\(\\s*(?:\"([^\"]*)\"|'([^']*)'|([^)\\s]+))\\s*\\)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &importPattern()
{
    static const QRegularExpression re(QStringLiteral("@import\\s+(?:\"([^\"]*)\"|'([^']*)')"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &markdownImagePattern()
{
    static const QRegularExpression re(QStringLiteral("!\\[[^\\]]*\\]\\(\\s*<?([^\\s)>]+)>?(?:\\s+\"[^\"]*\")?\\s*\\)"));
    return re;
}

// The first of the given groups that took part in the match, with its group number.
std::optional<int> firstGroup(const QRegularExpressionMatch &m, std::initializer_list<int> groups)
{
    for (int g : groups)
        if (m.capturedStart(g) >= 0)
            return g;
    return std::nullopt;
}

QList<QString> importValues(const QString &text)
{
    QList<QString> out;
    auto it = importPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (auto g = firstGroup(m, {1, 2}))
            out.append(m.captured(*g));
    }
    return out;
}

QList<ResourceReference> buildList(const QList<QString> &candidates, const QString &documentDirectory,
                                   const QString &root, bool markCSS)
{
    QList<ResourceReference> out;
    QSet<QString> taken;
    for (const QString &candidate : candidates) {
        if (out.size() >= kReferenceLimit)
            break;
        const std::optional<QString> path = resolveReference(candidate, documentDirectory, root);
        if (!path || !isUnderRoot(*path, root) || taken.contains(*path))
            continue;
        taken.insert(*path);
        out.append({candidate, *path, markCSS && path->toLower().endsWith(QLatin1String(".css"))});
    }
    return out;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Percent escapes decoded, or none when the text is not valid percent-encoding
// or does not decode to UTF-8.
std::optional<QString> percentDecoded(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%')
            continue;
        if (i + 2 >= utf8.size() || !isHexDigit(utf8[i + 1]) || !isHexDigit(utf8[i + 2]))
            return std::nullopt;
        i += 2;
    }
    const QByteArray decoded = QByteArray::fromPercentEncoding(utf8);
    if (!text::isValidUtf8(decoded))
        return std::nullopt;
    return QString::fromUtf8(decoded);
}

} // namespace

QList<QString> cssURLValues(const QString &text)
{
    QList<QString> out;
    auto it = urlPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        if (auto g = firstGroup(m, {1, 2, 3}))
            out.append(m.captured(*g));
    }
    return out;
}

QList<ResourceReference> htmlReferences(const QString &text, const QString &documentDirectory, const QString &root)
{
    QList<QString> candidates;
    auto it = tagPattern().globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const auto g = firstGroup(m, {3, 4, 5});
        if (!g)
            continue;
        const QString value = m.captured(*g);
        if (m.captured(2).toLower() == QLatin1String("srcset")) {
            for (const QString &piece : value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                const QStringList words = piece.split(QLatin1Char(' '), Qt::SkipEmptyParts);
                if (!words.isEmpty())
                    candidates.append(words.first());
            }
        } else {
            candidates.append(value);
        }
    }
    candidates.append(cssURLValues(text));
    return buildList(candidates, documentDirectory, root, true);
}

QList<ResourceReference> cssReferences(const QString &text, const QString &documentDirectory, const QString &root)
{
    QList<QString> candidates = cssURLValues(text);
    candidates.append(importValues(text));
    return buildList(candidates, documentDirectory, root, true);
}

QList<ResourceReference> markdownReferences(const QString &text, const QString &documentDirectory,
                                            const QString &root)
{
    QList<QString> candidates;
    auto images = markdownImagePattern().globalMatch(text);
    while (images.hasNext())
        candidates.append(images.next().captured(1));
    auto tags = tagPattern().globalMatch(text);
    while (tags.hasNext()) {
        const auto m = tags.next();
        if (auto g = firstGroup(m, {3, 4, 5}))
            candidates.append(m.captured(*g));
    }
    return buildList(candidates, documentDirectory, root, false);
}

bool isExternalReference(const QString &reference)
{
    static const char *const prefixes[] = {"//", "#", "http:", "https:", "data:", "mailto:",
                                           "javascript:", "blob:", "file:", "tel:", "about:"};
    const QString lower = reference.toLower();
    for (const char *p : prefixes)
        if (lower.startsWith(QLatin1String(p)))
            return true;
    return false;
}

std::optional<QString> resolveReference(const QString &raw, const QString &documentDirectory, const QString &root)
{
    QString text = raw.trimmed();
    if (text.isEmpty() || isExternalReference(text))
        return std::nullopt;
    const qsizetype q = text.indexOf(QLatin1Char('?'));
    const qsizetype h = text.indexOf(QLatin1Char('#'));
    qsizetype cut = -1;
    if (q >= 0 && h >= 0)
        cut = std::min(q, h);
    else
        cut = std::max(q, h);
    if (cut >= 0)
        text.truncate(cut);
    if (text.isEmpty())
        return std::nullopt;
    if (auto decoded = percentDecoded(text))
        text = *decoded;
    const QString joined = text.startsWith(QLatin1Char('/')) ? root + text
                                                             : documentDirectory + QLatin1Char('/') + text;
    return normalizeRemotePath(joined);
}

QString normalizeRemotePath(const QString &path)
{
    QStringList kept;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(segment);
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

bool isUnderRoot(const QString &path, const QString &root)
{
    const QString p = normalizeRemotePath(path);
    const QString r = normalizeRemotePath(root);
    if (r == QLatin1String("/") || p == r)
        return true;
    return p.startsWith(r + QLatin1Char('/'));
}

QString rootRelativePrefix(const QString &documentDirectory, const QString &root)
{
    const QString dir = normalizeRemotePath(documentDirectory);
    const QString r = normalizeRemotePath(root);
    QString rest;
    if (r == QLatin1String("/")) {
        if (dir == QLatin1String("/"))
            return QString();
        rest = dir.mid(1);
    } else if (dir.startsWith(r + QLatin1Char('/'))) {
        rest = dir.mid(r.size() + 1);
    } else {
        return QString();
    }
    const qsizetype depth = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts).size();
    QStringList ups;
    for (qsizetype i = 0; i < depth; ++i)
        ups.append(QStringLiteral(".."));
    return ups.join(QLatin1Char('/'));
}

QString rewriteRootRelativeReferences(const QString &text, const QString &documentDirectory, const QString &root)
{
    const QString prefix = rootRelativePrefix(documentDirectory, root);
    struct Range {
        qsizetype start;
        qsizetype length;
    };
    QList<Range> ranges;
    auto collect = [&](const QRegularExpression &re, std::initializer_list<int> groups) {
        auto it = re.globalMatch(text);
        while (it.hasNext()) {
            const auto m = it.next();
            const auto g = firstGroup(m, groups);
            if (!g)
                continue;
            const QString value = m.captured(*g);
            if (value.startsWith(QLatin1Char('/')) && !value.startsWith(QLatin1String("//")))
                ranges.append({m.capturedStart(*g), m.capturedLength(*g)});
        }
    };
    collect(tagPattern(), {3, 4, 5});
    collect(urlPattern(), {1, 2, 3});
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
    QList<Range> chosen;
    qsizetype end = -1;
    for (const Range &r : ranges) {
        if (r.start < end)
            continue; // inside a range that starts earlier
        chosen.append(r);
        end = r.start + r.length;
    }
    const bool atRoot = prefix.isEmpty() && documentDirectory == root;
    QString out = text;
    for (auto it = chosen.crbegin(); it != chosen.crend(); ++it) {
        const QString value = text.mid(it->start, it->length);
        const QString replacement = atRoot ? value.mid(1) : prefix + QLatin1Char('/') + value.mid(1);
        out.replace(it->start, it->length, replacement);
    }
    return out;
}

} // namespace kestrow::files
