#pragma once

#include "link/app/GosswayError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace kestrow {

// The key information of one link identity.
struct GosswayKeyPair {
    QString privateKey;
    QString publicKey;
    QString discoKey;
    QString fileJSON;

    static std::optional<GosswayKeyPair> fromJson(const QJsonObject &o);
    bool operator==(const GosswayKeyPair &) const = default;
};

struct GosswayVersion {
    QString bridge;
    QString gossway;
    QString go;
    QString os;
    QString arch;

    static std::optional<GosswayVersion> fromJson(const QJsonObject &o);
    bool operator==(const GosswayVersion &) const = default;
};

struct GosswayTunnelStatus {
    qint64 handle = 0;
    QString serverAddr;
    QString serverPublic;
    QString clientPublic;
    int localPort = 0;
    int remotePort = 0;
    QString path;
    std::optional<QString> endpoint;
    std::optional<int> derpRegionId;
    std::optional<QString> derpRegionCode;
    std::optional<double> latencyMs;
    std::optional<double> relayLatencyMs;
    int activeConns = 0;
    qint64 totalConns = 0;
    std::optional<QString> lastError;
    bool running = false;
    qint64 updatedAtMs = 0;

    static std::optional<GosswayTunnelStatus> fromJson(const QJsonObject &o);
    bool operator==(const GosswayTunnelStatus &) const = default;
};

// "derp_region_id" -> "derpRegionId"; leading and trailing underscores stay.
QString convertFromSnakeCase(const QString &key);

// Decodes one library result whose members are in snake_case into a record
// whose fields are camelCase; any failure is invalidResponse.
template <class T>
GosswayResult<T> decodeGosswayJSON(const QString &json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::unexpected(GosswayError::invalidResponse());
    QJsonObject converted;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        converted.insert(convertFromSnakeCase(it.key()), it.value());
    auto record = T::fromJson(converted);
    if (!record)
        return std::unexpected(GosswayError::invalidResponse());
    return *record;
}

} // namespace kestrow

namespace kestrow {

// A new bridge-server identity as the library makes it.
struct GosswayServerIdentity {
    QString fileJSON;  // "file": the key-file text every start is given
    QString publicKey; // "public"
    QString address;   // "address": the short link address
    int regionId = 0;  // "region_id"

    static std::optional<GosswayServerIdentity> fromJson(const QJsonObject &o);
    bool operator==(const GosswayServerIdentity &) const = default;
};

// One running bridge server's status.
struct GosswayServerStatus {
    struct Client {
        QString publicKey;
        int activeConns = 0;
        qint64 totalConns = 0;
        std::optional<qint64> lastSeenMs;
        std::optional<QString> path;
        std::optional<QString> endpoint;

        // Members in the library's snake_case.
        static std::optional<Client> fromJson(const QJsonObject &o);
        bool operator==(const Client &) const = default;
    };

    qint64 handle = 0;
    QString address;
    QString publicKey;
    int servePort = 0;
    int targetPort = 0;
    bool running = false;
    QStringList allowed;
    QList<Client> clients;
    int activeConns = 0;
    qint64 totalConns = 0;
    std::optional<QString> lastError;
    qint64 updatedAtMs = 0;

    static std::optional<GosswayServerStatus> fromJson(const QJsonObject &o);
    bool operator==(const GosswayServerStatus &) const = default;

    // The keys of the clients with at least one open connection.
    QSet<QString> connectedClientKeys() const;
};

} // namespace kestrow
