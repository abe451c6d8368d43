#pragma once

#include "remotedesktop/Messages.h"

#include <QDateTime>
#include <QString>
#include <QUuid>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrow {

// Why a viewer connection ended; each reason's text is what the viewer is shown.
enum class ScreenHostReason {
    wrongPassword, tooManyWrongPasswords, needsScreenRecording, noCommonCodec, tooManyViewers, busy,
    signInTimedOut, stoppedAtMac, couldNotStart, sharingTurnedOff, serverModeTurnedOff, endedAtMac,
    settingsChanged, screenRecordingStopped, stoppedByPersonAtMac, appQuit, couldNotKeepSharing, viewerSilent,
};
QString text(ScreenHostReason reason);
std::optional<ScreenHostReason> screenHostReasonFromText(const QString &text);
const std::vector<ScreenHostReason> &allScreenHostReasons();

// Cleans a text a viewer supplied: no control, separator or format
// characters, at most maxBytes of UTF-8, cut between code points.
QString sanitizeViewerText(const QString &text, int maxBytes);

// One watching viewer as the host's owner lists it.
struct ScreenViewer {
    QUuid id;
    QString name, platform, myId;
    QDateTime since;
    RustDesk::VideoCodec codec = RustDesk::VideoCodec::h264;
    int width = 0, height = 0;
    bool operator==(const ScreenViewer &) const = default;
    // "H.264 1920×1080"
    QString videoLabel() const;
};

struct ScreenHostEvent {
    enum class Kind { viewerJoined, viewerLeft, wrongPassword, rateLimited, captureFailed, permissionLost };
    Kind kind = Kind::viewerJoined;
    ScreenViewer viewer;          // viewerJoined
    QUuid id;                     // viewerLeft
    std::optional<QString> text;  // viewerLeft reason, wrongPassword/rateLimited myId, captureFailed text
    bool operator==(const ScreenHostEvent &) const = default;

    static ScreenHostEvent joined(ScreenViewer v) { return {Kind::viewerJoined, std::move(v), {}, {}}; }
    static ScreenHostEvent left(QUuid id, std::optional<QString> reason) { return {Kind::viewerLeft, {}, id, std::move(reason)}; }
    static ScreenHostEvent wrongPasswordFrom(QString myId) { return {Kind::wrongPassword, {}, {}, std::move(myId)}; }
    static ScreenHostEvent rateLimited(std::optional<QString> myId) { return {Kind::rateLimited, {}, {}, std::move(myId)}; }
    static ScreenHostEvent captureFailed(QString t) { return {Kind::captureFailed, {}, {}, std::move(t)}; }
    static ScreenHostEvent of(Kind k) { return {k, {}, {}, {}}; }
};

// What the host's owner hands it at start.
struct ScreenHostConfiguration {
    QString password;
    std::optional<int> preferredPort;
    QString macName;
    QString username;
    std::function<void(const ScreenHostEvent &)> onEvent;
};

} // namespace kestrow
