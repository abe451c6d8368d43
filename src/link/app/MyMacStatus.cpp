#include "link/app/MyMacStatus.h"

namespace kestrow {

MyMacStatus MyMacStatus::evaluate(const std::optional<CloudMacRecord> &record, const std::optional<QString> &publicKey,
                                  const QSet<QString> &blockedKeys)
{
    if (!record)
        return {Kind::missing, {}};
    if (!record->serving)
        return {Kind::serverOff, {}};
    if (record->remoteLogin == false)
        return {Kind::remoteLoginOff, {}};
    if (!publicKey)
        return {Kind::needsKey, {}};
    if (blockedKeys.contains(*publicKey))
        return {Kind::blocked, {}};
    if (!record->allowed.contains(*publicKey))
        return {Kind::waiting, {}};
    return {Kind::ready, record->username};
}

QString MyMacStatus::caption() const
{
    switch (kind) {
    case Kind::ready:
        return username.isEmpty() ? QStringLiteral("Ready") : QStringLiteral("Ready \u00B7 ") + username;
    case Kind::missing: return QStringLiteral("No longer in Sync");
    case Kind::serverOff: return QStringLiteral("Server Mode is off");
    case Kind::remoteLoginOff: return QStringLiteral("The SSH server is off on that computer");
    case Kind::needsKey: return QStringLiteral("Click to connect \u00B7 sets up this device");
    case Kind::blocked: return QStringLiteral("This device is blocked on that computer");
    case Kind::waiting: return QStringLiteral("Waiting for that computer to allow this device\u2026");
    }
    return {};
}

} // namespace kestrow
