#include "update/UpdateFeed.h"

#include "update/UpdateBuildSettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QVariant>

namespace kestrow {

UpdateHosts UpdateHosts::builtIn()
{
    return {QString::fromUtf8(UpdateBuildSettings::kUpdateHostURL), QString::fromUtf8(UpdateBuildSettings::kDownloadHostURL)};
}

QString FeedDecodeError::describe() const
{
    switch (kind) {
    case Kind::buildNotNumeric:
        return QStringLiteral("buildNotNumeric(\"%1\")").arg(text);
    case Kind::disallowedURL:
        return QStringLiteral("disallowedURL(\"%1\")").arg(text);
    case Kind::invalidJSON:
        break;
    }
    return QStringLiteral("invalidJSON");
}

QString feedBaseURL(const UpdateHosts &hosts, AppDistribution distribution, const ReleaseTrack &track)
{
    if (distribution == AppDistribution::ota) {
        if (track.kind == ReleaseTrack::Kind::branch)
            return hosts.updateHostURL + QStringLiteral("branch/") + track.slug + QLatin1Char('/');
        return hosts.updateHostURL;
    }
    if (distribution == AppDistribution::developerID) {
        switch (track.kind) {
        case ReleaseTrack::Kind::publicTrack:
            return hosts.downloadHostURL + QStringLiteral("kestrow/");
        case ReleaseTrack::Kind::beta:
            return hosts.updateHostURL + QStringLiteral("Kestrow/beta/");
        case ReleaseTrack::Kind::branch:
            return hosts.updateHostURL + QStringLiteral("Kestrow/branch/") + track.slug + QLatin1Char('/');
        }
    }
    return hosts.updateHostURL;
}

QUrl feedURL(const UpdateHosts &hosts, AppDistribution distribution, const ReleaseTrack &track)
{
    switch (distribution) {
    case AppDistribution::ota:
        return QUrl(feedBaseURL(hosts, distribution, track) + QStringLiteral("ios.json"));
    case AppDistribution::developerID:
        return QUrl(feedBaseURL(hosts, distribution, track) + QStringLiteral("mac.json"));
    default:
        return QUrl(hosts.updateHostURL);
    }
}

namespace {

// Space separators and tabs, but not line breaks.
bool isTrimmedSpace(char32_t c)
{
    if (c == U'\t')
        return true;
    return QChar::category(c) == QChar::Separator_Space;
}

QString trimBuild(const QString &text)
{
    const std::u32string scalars = text.toStdU32String();
    size_t begin = 0;
    size_t end = scalars.size();
    while (begin < end && isTrimmedSpace(scalars[begin]))
        ++begin;
    while (end > begin && isTrimmedSpace(scalars[end - 1]))
        --end;
    return QString::fromStdU32String(scalars.substr(begin, end - begin));
}

bool allNumeric(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        finder.setPosition(start);
        qsizetype next = finder.toNextBoundary();
        if (next <= start)
            next = text.size();
        const QStringView cluster = QStringView(text).mid(start, next - start);
        const QList<uint> scalars = cluster.toUcs4();
        if (scalars.isEmpty() || !QChar::isNumber(char32_t(scalars.first())))
            return false;
        start = next;
    }
    return true;
}

std::optional<QDateTime> parseInternetDate(const QString &text)
{
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"));
    if (!shape.match(text).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

// One optional text field: absent and null are none; any other type fails.
bool readText(const QJsonObject &object, const char *key, std::optional<QString> &out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}

bool readInteger(const QJsonObject &object, const char *key, std::optional<qint64> &out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isDouble())
        return false;
    // Qt keeps integers written without fraction or exponent as 64-bit integers.
    const QVariant variant = value.toVariant();
    if (variant.typeId() != QMetaType::LongLong)
        return false;
    out = variant.toLongLong();
    return true;
}

// Percent-decodes one path segment once.
QString decodedSegment(QStringView segment)
{
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

bool hasDotSegmentOrEncodedSlash(const QString &encodedPath)
{
    const auto segments = QStringView(encodedPath).split(QLatin1Char('/'));
    for (const QStringView raw : segments) {
        const QString segment = decodedSegment(raw);
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
        if (segment.contains(QLatin1Char('/')) || segment.contains(QLatin1Char('\\')))
            return true;
    }
    return false;
}

// The normal form links and folders are compared in; empty when the text is no
// usable absolute URL or holds a dot segment.
QString normalForm(const QUrl &url)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return {};
    if (!url.userInfo().isEmpty())
        return {};
    const QString path = url.path(QUrl::FullyEncoded);
    if (hasDotSegmentOrEncodedSlash(path))
        return {};
    QUrl normal = url;
    normal.setScheme(url.scheme().toLower());
    normal.setHost(url.host().toLower());
    if ((normal.scheme() == QLatin1String("https") && normal.port() == 443)
        || (normal.scheme() == QLatin1String("http") && normal.port() == 80))
        normal.setPort(-1);
    return normal.toString(QUrl::FullyEncoded);
}

} // namespace

bool isAllowedFeedURL(const QUrl &url, const QString &feedFolder)
{
    const QString folder = normalForm(QUrl(feedFolder));
    if (folder.isEmpty() || !folder.endsWith(QLatin1Char('/')))
        return false;
    const QString text = url.toString(QUrl::FullyEncoded);
    static const QString manifestPrefix = QStringLiteral("itms-services://?action=download-manifest&url=");
    if (text.startsWith(manifestPrefix)) {
        // The manifest link is compared literally, as sent; it is never fetched here.
        const QString rest = text.mid(manifestPrefix.size());
        if (!rest.startsWith(folder))
            return false;
        const QUrl inner(rest, QUrl::StrictMode);
        return !normalForm(inner).isEmpty();
    }
    const QString normal = normalForm(url);
    return !normal.isEmpty() && normal.startsWith(folder);
}

std::expected<UpdateFeed, FeedDecodeError> decodeFeed(const QByteArray &body, const QString &feedFolder)
{
    const auto invalid = std::unexpected(FeedDecodeError{FeedDecodeError::Kind::invalidJSON, {}});
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalid;
    const QJsonObject object = document.object();

    std::optional<QString> version, build, date, url, install, page;
    std::optional<qint64> bytes;
    if (!readText(object, "version", version) || !readText(object, "build", build)
        || !readText(object, "date", date) || !readInteger(object, "bytes", bytes)
        || !readText(object, "url", url) || !readText(object, "install", install)
        || !readText(object, "page", page))
        return invalid;

    if (!build)
        return invalid;
    const QString trimmed = trimBuild(*build);
    if (trimmed.isEmpty())
        return invalid;
    if (!allNumeric(trimmed))
        return std::unexpected(FeedDecodeError{FeedDecodeError::Kind::buildNotNumeric, trimmed});

    UpdateFeed feed;
    feed.build = trimmed;
    if (version)
        feed.version = *version;
    if (date)
        feed.date = parseInternetDate(*date);
    feed.bytes = bytes;

    for (auto [text, target] : {std::pair{&url, &feed.url}, {&install, &feed.install}, {&page, &feed.page}}) {
        if (!*text || (*text)->isEmpty())
            continue;
        const QUrl parsed(**text, QUrl::StrictMode);
        if (!parsed.isValid() || !isAllowedFeedURL(parsed, feedFolder))
            return std::unexpected(FeedDecodeError{FeedDecodeError::Kind::disallowedURL, **text});
        *target = parsed;
    }
    return feed;
}

std::optional<qint64> parseBuildNumber(const QString &text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulated as a negative number so the smallest value parses too.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

BuildOrder compareBuilds(const QString &installed, const QString &feed)
{
    const auto a = parseBuildNumber(installed);
    const auto b = parseBuildNumber(feed);
    if (!a || !b)
        return BuildOrder::notComparable;
    if (*a < *b)
        return BuildOrder::feedNewer;
    if (*a > *b)
        return BuildOrder::feedOlder;
    return BuildOrder::same;
}

} // namespace kestrow
