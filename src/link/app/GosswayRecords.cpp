#include "link/app/GosswayRecords.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>
#include <cmath>
#include <limits>

namespace kestrow {

namespace {

// Readers that fail on a missing member or a value of the wrong type.
bool text(const QJsonObject &o, const char *key, QString &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

template <class Int>
bool integer(const QJsonValue &v, Int &out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (std::trunc(d) != d)
        return false;
    const qint64 i = v.toInteger(std::numeric_limits<qint64>::min());
    if (i < static_cast<qint64>(std::numeric_limits<Int>::min()) || i > static_cast<qint64>(std::numeric_limits<Int>::max()))
        return false;
    out = static_cast<Int>(i);
    return true;
}

template <class Int>
bool integer(const QJsonObject &o, const char *key, Int &out)
{
    return integer(o.value(QLatin1String(key)), out);
}

bool absent(const QJsonValue &v) { return v.isUndefined() || v.isNull(); }

bool optionalText(const QJsonObject &o, const char *key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

bool optionalInt(const QJsonObject &o, const char *key, std::optional<int> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return true;
    int i = 0;
    if (!integer(v, i))
        return false;
    out = i;
    return true;
}

bool optionalDouble(const QJsonObject &o, const char *key, std::optional<double> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (absent(v))
        return true;
    if (!v.isDouble())
        return false;
    out = v.toDouble();
    return true;
}

bool optionalInt64(const QJsonObject &o, const char *key, std::optional<qint64> &out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    qint64 i = 0;
    if (!integer(v, i))
        return false;
    out = i;
    return true;
}

} // namespace

QString convertFromSnakeCase(const QString &key)
{
    qsizetype first = 0;
    while (first < key.size() && key[first] == u'_')
        ++first;
    if (first == key.size())
        return key;
    qsizetype last = key.size() - 1;
    while (last > first && key[last] == u'_')
        --last;
    const QStringList parts = key.mid(first, last - first + 1).split(u'_', Qt::SkipEmptyParts);
    QString out = key.left(first);
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i == 0)
            out += parts[i];
        else
            out += parts[i].left(1).toUpper() + parts[i].mid(1).toLower();
    }
    return out + key.mid(last + 1);
}

std::optional<GosswayKeyPair> GosswayKeyPair::fromJson(const QJsonObject &o)
{
    GosswayKeyPair k;
    if (!text(o, "private", k.privateKey) || !text(o, "public", k.publicKey) || !text(o, "disco", k.discoKey)
        || !text(o, "file", k.fileJSON))
        return std::nullopt;
    return k;
}

std::optional<GosswayVersion> GosswayVersion::fromJson(const QJsonObject &o)
{
    GosswayVersion v;
    if (!text(o, "bridge", v.bridge) || !text(o, "gossway", v.gossway) || !text(o, "go", v.go) || !text(o, "os", v.os)
        || !text(o, "arch", v.arch))
        return std::nullopt;
    return v;
}

std::optional<GosswayTunnelStatus> GosswayTunnelStatus::fromJson(const QJsonObject &o)
{
    GosswayTunnelStatus s;
    const QJsonValue running = o.value(QLatin1String("running"));
    if (!running.isBool())
        return std::nullopt;
    s.running = running.toBool();
    if (!integer(o, "handle", s.handle) || !text(o, "serverAddr", s.serverAddr)
        || !text(o, "serverPublic", s.serverPublic) || !text(o, "clientPublic", s.clientPublic)
        || !integer(o, "localPort", s.localPort) || !integer(o, "remotePort", s.remotePort) || !text(o, "path", s.path)
        || !optionalText(o, "endpoint", s.endpoint) || !optionalInt(o, "derpRegionId", s.derpRegionId)
        || !optionalText(o, "derpRegionCode", s.derpRegionCode) || !optionalDouble(o, "latencyMs", s.latencyMs)
        || !optionalDouble(o, "relayLatencyMs", s.relayLatencyMs) || !integer(o, "activeConns", s.activeConns)
        || !integer(o, "totalConns", s.totalConns) || !optionalText(o, "lastError", s.lastError)
        || !integer(o, "updatedAtMs", s.updatedAtMs))
        return std::nullopt;
    return s;
}


std::optional<GosswayServerIdentity> GosswayServerIdentity::fromJson(const QJsonObject &o)
{
    GosswayServerIdentity id;
    if (!text(o, "file", id.fileJSON) || !text(o, "public", id.publicKey)
        || !text(o, "address", id.address) || !integer(o, "regionId", id.regionId))
        return std::nullopt;
    return id;
}

std::optional<GosswayServerStatus::Client> GosswayServerStatus::Client::fromJson(const QJsonObject &snake)
{
    QJsonObject o;
    for (auto it = snake.begin(); it != snake.end(); ++it)
        o.insert(convertFromSnakeCase(it.key()), it.value());
    Client c;
    if (!text(o, "public", c.publicKey) || !integer(o, "activeConns", c.activeConns)
        || !integer(o, "totalConns", c.totalConns) || !optionalInt64(o, "lastSeenMs", c.lastSeenMs)
        || !optionalText(o, "path", c.path) || !optionalText(o, "endpoint", c.endpoint))
        return std::nullopt;
    return c;
}

std::optional<GosswayServerStatus> GosswayServerStatus::fromJson(const QJsonObject &o)
{
    GosswayServerStatus s;
    const QJsonValue running = o.value(QLatin1String("running"));
    const QJsonValue allowed = o.value(QLatin1String("allowed"));
    const QJsonValue clients = o.value(QLatin1String("clients"));
    if (!running.isBool() || !allowed.isArray() || !clients.isArray())
        return std::nullopt;
    s.running = running.toBool();
    if (!integer(o, "handle", s.handle) || !text(o, "address", s.address)
        || !text(o, "public", s.publicKey) || !integer(o, "servePort", s.servePort)
        || !integer(o, "targetPort", s.targetPort) || !integer(o, "activeConns", s.activeConns)
        || !integer(o, "totalConns", s.totalConns) || !optionalText(o, "lastError", s.lastError)
        || !integer(o, "updatedAtMs", s.updatedAtMs))
        return std::nullopt;
    for (const QJsonValue &v : allowed.toArray()) {
        if (!v.isString())
            return std::nullopt;
        s.allowed.append(v.toString());
    }
    for (const QJsonValue &v : clients.toArray()) {
        auto client = v.isObject() ? Client::fromJson(v.toObject()) : std::nullopt;
        if (!client)
            return std::nullopt;
        s.clients.append(*client);
    }
    return s;
}

QSet<QString> GosswayServerStatus::connectedClientKeys() const
{
    QSet<QString> keys;
    for (const Client &c : clients) {
        if (c.activeConns > 0)
            keys.insert(c.publicKey);
    }
    return keys;
}

} // namespace kestrow
