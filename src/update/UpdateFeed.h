#pragma once

#include "update/ReleaseTrack.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <expected>
#include <optional>

namespace kestrow {

// The two feed hosts: HTTPS base URLs that end with "/" (build settings).
struct UpdateHosts {
    QString updateHostURL;
    QString downloadHostURL;

    static UpdateHosts builtIn();
};

// The validated feed document of one distribution and track.
struct UpdateFeed {
    QString version = QStringLiteral("?");
    QString build;
    std::optional<QDateTime> date;
    std::optional<qint64> bytes;
    std::optional<QUrl> url;
    std::optional<QUrl> install;
    std::optional<QUrl> page;

    // "version (build)", the label the update bands show.
    QString label() const { return version + QStringLiteral(" (") + build + QStringLiteral(")"); }

    friend bool operator==(const UpdateFeed &, const UpdateFeed &) = default;
};

struct FeedDecodeError {
    enum class Kind { invalidJSON, buildNotNumeric, disallowedURL };
    Kind kind = Kind::invalidJSON;
    QString text;

    // `invalidJSON`, or the case name followed by ("text").
    QString describe() const;
    friend bool operator==(const FeedDecodeError &, const FeedDecodeError &) = default;
};

enum class BuildOrder { feedNewer, same, feedOlder, notComparable };

// The feed folder of a distribution and track, ending with "/".
QString feedBaseURL(const UpdateHosts &hosts, AppDistribution distribution, const ReleaseTrack &track);
QUrl feedURL(const UpdateHosts &hosts, AppDistribution distribution, const ReleaseTrack &track);

std::expected<UpdateFeed, FeedDecodeError> decodeFeed(const QByteArray &body, const QString &feedFolder);

// True when the link lies inside the feed folder. Both are compared in one
// normal form (scheme and host in lower case, default port dropped), and a
// link with a dot segment, raw or percent-encoded, or an encoded slash in its
// path is refused, so nothing can climb out of the folder after the check.
bool isAllowedFeedURL(const QUrl &url, const QString &feedFolder);

// Signed 64-bit decimal builds: optional sign, ASCII digits, no overflow.
std::optional<qint64> parseBuildNumber(const QString &text);
BuildOrder compareBuilds(const QString &installed, const QString &feed);

} // namespace kestrow
