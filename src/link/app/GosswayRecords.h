#pragma once

#include "link/app/GosswayError.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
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
