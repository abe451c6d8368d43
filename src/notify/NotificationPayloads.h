#pragma once

#include "notify/AgentTransitionTracker.h"
#include "quorl/session/QuorlSnapshot.h"

#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace kestrow {

// Which agent in which pane of which host became blocked or finished: what a
// posted agent notification carries so a click finds its way back.
struct AgentNotificationPayload {
    QString hostId;  // "local:<saved connection UUID>" or a relay host id
    QString session; // quorl's server session, "default" for the default one
    QString workspaceId;
    std::optional<QString> tabId;
    QString paneId;
    QString agent;
    AgentNotifyKind kind = AgentNotifyKind::blocked;
    qint64 seq = 0;

    bool operator==(const AgentNotificationPayload &) const = default;

    QJsonObject toJson() const;
    static std::optional<AgentNotificationPayload> fromJson(const QJsonObject &object);

    // {"kestrow": {…}}, the form a posted notification carries.
    QVariantMap userInfo() const;
    // Never fails: anything unreadable gives none.
    static std::optional<AgentNotificationPayload> fromUserInfo(const QVariantMap &userInfo);

    // The position that opens the notified pane.
    QuorlSnapshot snapshot() const;
};

// A host reached its quota at the notification relay. Only ever read.
struct QuotaNotificationPayload {
    QString hostId;
    qint64 limit = 0;
    std::optional<QString> resetsAt;

    bool operator==(const QuotaNotificationPayload &) const = default;

    QJsonObject toJson() const;
    static std::optional<QuotaNotificationPayload> fromJson(const QJsonObject &object);
    static std::optional<QuotaNotificationPayload> fromUserInfo(const QVariantMap &userInfo);
};

// The "kestrow" entry of a notification's user info as a JSON object: a map,
// or JSON text of one; anything else gives none.
std::optional<QJsonObject> userInfoJSONObject(const QVariantMap &userInfo);

} // namespace kestrow
