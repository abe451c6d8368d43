#include "notify/NotificationRouting.h"

namespace kestrow::NotificationRouting {

std::optional<QUuid> savedConnectionIdForHost(const QString &hostId, const QList<SavedInfo> &saved)
{
    static const QString localPrefix = QStringLiteral("local:");
    if (hostId.startsWith(localPrefix)) {
        const QUuid id = QUuid::fromString(hostId.mid(localPrefix.size()));
        if (!id.isNull()) {
            for (const SavedInfo &s : saved) {
                if (s.id == id)
                    return id;
            }
            return std::nullopt;
        }
    }
    for (const SavedInfo &s : saved) {
        if (s.notifyHostId && *s.notifyHostId == hostId)
            return s.id;
    }
    return std::nullopt;
}

Route routeNotification(const QString &hostId, const QList<SavedInfo> &saved, const QList<SessionInfo> &sessions)
{
    const auto savedId = savedConnectionIdForHost(hostId, saved);
    if (!savedId)
        return {};
    QList<const SessionInfo *> matching;
    for (const SessionInfo &s : sessions) {
        if (s.savedConnectionId == savedId)
            matching.append(&s);
    }
    if (matching.isEmpty())
        return {Route::Kind::Create, *savedId};
    for (const SessionInfo *s : matching) {
        if (s->isConnected && s->quorlReady)
            return {Route::Kind::Focus, s->id};
    }
    const SessionInfo *first = matching.first();
    return {first->isConnected ? Route::Kind::Focus : Route::Kind::Reconnect, first->id};
}

} // namespace kestrow::NotificationRouting
