#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// The pure rules that decide which saved connection and tab a tapped agent
// notification is for, and what to do about it.
namespace NotificationRouting {

struct SavedInfo {
    QUuid id;
    std::optional<QString> notifyHostId;
};

struct SessionInfo {
    QUuid id;
    std::optional<QUuid> savedConnectionId;
    bool isConnected = false;
    bool quorlReady = false;
};

struct Route {
    enum class Kind { Focus, Reconnect, Create, None };
    Kind kind = Kind::None;
    QUuid id; // a tab id for Focus and Reconnect, a saved connection id for Create

    bool operator==(const Route &) const = default;
};

// "local:<UUID>" names a saved connection by id; any other host id is matched
// against the connections' notification host ids.
std::optional<QUuid> savedConnectionIdForHost(const QString &hostId, const QList<SavedInfo> &saved);

Route routeNotification(const QString &hostId, const QList<SavedInfo> &saved, const QList<SessionInfo> &sessions);

} // namespace NotificationRouting
} // namespace kestrow
