#pragma once

#include "platform/UserDefaults.h"

#include <QJsonObject>
#include <QString>
#include <memory>
#include <optional>

namespace kestrow {

// How this build was distributed; only `ota` and `developerID` update themselves.
enum class AppDistribution { debug, ota, developerID, store };

// The text feed requests carry for a distribution in their User-Agent.
QString distributionRawValue(AppDistribution distribution);
bool updatesItself(AppDistribution distribution);

// The distribution named by an information dictionary ("KestrowDistribution").
AppDistribution distributionFromInfo(const QJsonObject &info, bool development);

// The release track a self-updating build follows.
struct ReleaseTrack {
    enum class Kind { publicTrack, beta, branch };
    Kind kind = Kind::publicTrack;
    QString slug; // only for `branch`

    static ReleaseTrack makePublic() { return {}; }
    static ReleaseTrack makeBeta() { return {Kind::beta, {}}; }
    static ReleaseTrack makeBranch(QString slug) { return {Kind::branch, std::move(slug)}; }

    // "public", "beta" or "branch": the kind word of feed requests.
    QString kindWord() const;
    // "public", "beta" or "branch " + slug: the label views show.
    QString label() const;

    friend bool operator==(const ReleaseTrack &a, const ReleaseTrack &b)
    {
        return a.kind == b.kind && (a.kind != Kind::branch || a.slug == b.slug);
    }
};

// The slug when the text is 1 to 63 bytes of 'a'-'z', '0'-'9' and '-'.
std::optional<QString> validBranchSlug(const std::optional<QString> &text);

// The version line of the about window: version, build, distribution word and track.
QString channelLabel(AppDistribution distribution, const ReleaseTrack &track);

// The three user-defaults keys that remember the track.
namespace TrackKeys {
inline const QString track = QStringLiteral("UpdateTrack");
inline const QString leftBranch = QStringLiteral("UpdateLeftBranch");
inline const QString switchedAtBuild = QStringLiteral("UpdateTrackSwitchedAtBuild");
} // namespace TrackKeys

struct TrackStore {
    std::shared_ptr<UserDefaults> defaults;

    // The track to follow for a build made from `buildSlug` (or none).
    ReleaseTrack currentTrack(const std::optional<QString> &buildSlug) const;
};

} // namespace kestrow
