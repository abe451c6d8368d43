#pragma once

#include "connections/AgentForwardingConfig.h"
#include "core/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

namespace kestrow {

// One host the user keeps in the connection list. Passwords never enter the
// record: each lives in the keychain under "Kestrow.ssh." + id.
struct SavedConnection {
    enum class AuthType { Password, PrivateKey, None };
    enum class Transport { Direct, Gossway };

    QUuid id;
    QString name;
    QString host;
    int port = 22;
    QString username;
    AuthType authType = AuthType::Password;
    std::optional<QUuid> keyId;
    std::optional<QDateTime> lastUsed;
    Transport transport = Transport::Direct;
    std::optional<QUuid> gosswayKeyId;
    bool notifyEnabled = true;
    std::optional<QString> notifyHostId;
    std::optional<qint64> notifyScriptVersion;
    std::optional<QString> notifyRegisteredToken;
    bool isLocalhost = false;
    std::optional<QUuid> cloudServerId;
    bool agentForwarding = false;
    bool agentAskBeforeSigning = true;
    AgentSource agentSource = AgentSource::App;

    bool operator==(const SavedConnection &) const = default;

    // The stored texts: "Password", "Private Key", "None"; "Direct SSH", "Gossway".
    static QString authTypeText(AuthType type);
    static std::optional<AuthType> authTypeFromText(const QString &text);
    static QList<AuthType> allAuthTypes();
    static QString transportText(Transport transport);
    static std::optional<Transport> transportFromText(const QString &text);
    static QList<Transport> allTransports();

    // The forwarding a session of this entry uses; none unless forwarding is on
    // with private-key login.
    std::optional<AgentForwardingConfig> agentForwardingConfig() const;

    // The duplicate test of adding: does `incoming` describe this entry's endpoint?
    bool isSameEndpoint(const SavedConnection &incoming) const;

    // The "This Mac" entry for the given login name.
    static SavedConnection thisMacEntry(const QString &username);

    // Optional fields are written only when present.
    QJsonObject toJson() const;
    static Result<SavedConnection> fromJson(const QJsonValue &json);
};

// Dates are stored as seconds since 2001-01-01 00:00:00 UTC.
double referenceDateSeconds(const QDateTime &date);
QDateTime dateFromReferenceSeconds(double seconds);

// The canonical upper-case text of a UUID, and its strict reading (36
// characters, hyphens at their places, hexadecimal digits of either case).
QString uuidText(const QUuid &id);
std::optional<QUuid> uuidFromText(const QString &text);

} // namespace kestrow
