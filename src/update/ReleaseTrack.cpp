#include "update/ReleaseTrack.h"

#include "connections/BundleInfo.h"

namespace kestrow {

QString distributionRawValue(AppDistribution distribution)
{
    switch (distribution) {
    case AppDistribution::debug:
        return QStringLiteral("debug");
    case AppDistribution::ota:
        return QStringLiteral("ota");
    case AppDistribution::developerID:
        return QStringLiteral("developer-id");
    case AppDistribution::store:
        break;
    }
    return QStringLiteral("store");
}

bool updatesItself(AppDistribution distribution)
{
    return distribution == AppDistribution::ota || distribution == AppDistribution::developerID;
}

AppDistribution distributionFromInfo(const QJsonObject &info, bool development)
{
    if (development)
        return AppDistribution::debug;
    const QJsonValue value = info.value(QStringLiteral("KestrowDistribution"));
    if (!value.isString())
        return AppDistribution::store;
    const QString text = value.toString().trimmed();
    if (text == QLatin1String("ota"))
        return AppDistribution::ota;
    if (text == QLatin1String("developer-id"))
        return AppDistribution::developerID;
    return AppDistribution::store;
}

QString ReleaseTrack::kindWord() const
{
    switch (kind) {
    case Kind::beta:
        return QStringLiteral("beta");
    case Kind::branch:
        return QStringLiteral("branch");
    case Kind::publicTrack:
        break;
    }
    return QStringLiteral("public");
}

QString ReleaseTrack::label() const
{
    return kind == Kind::branch ? QStringLiteral("branch ") + slug : kindWord();
}

std::optional<QString> validBranchSlug(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QByteArray bytes = text->toUtf8();
    if (bytes.isEmpty() || bytes.size() > 63)
        return std::nullopt;
    for (const char c : bytes) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return std::nullopt;
    }
    return *text;
}

QString channelLabel(AppDistribution distribution, const ReleaseTrack &track)
{
    static const QString sep = QStringLiteral(" \u00B7 ");
    QString label = appShortVersion() + QStringLiteral(" (") + appBuildNumber() + QStringLiteral(")");
    if (distribution == AppDistribution::ota)
        label += sep + QStringLiteral("OTA");
    else if (distribution == AppDistribution::developerID)
        label += sep + QStringLiteral("Developer ID");
    if (!updatesItself(distribution))
        return label;
    switch (track.kind) {
    case ReleaseTrack::Kind::publicTrack:
        break;
    case ReleaseTrack::Kind::beta:
        label += sep + QStringLiteral("beta");
        break;
    case ReleaseTrack::Kind::branch:
        label += sep + QStringLiteral("branch ") + track.slug;
        break;
    }
    return label;
}

ReleaseTrack TrackStore::currentTrack(const std::optional<QString> &buildSlug) const
{
    const std::optional<QString> left = defaults->stringValue(TrackKeys::leftBranch);
    const std::optional<QString> chosen = defaults->stringValue(TrackKeys::track);
    if (const auto slug = validBranchSlug(buildSlug); slug && (!left || *left != *slug))
        return ReleaseTrack::makeBranch(*slug);
    if (chosen && *chosen == QLatin1String("beta"))
        return ReleaseTrack::makeBeta();
    return ReleaseTrack::makePublic();
}

} // namespace kestrow
