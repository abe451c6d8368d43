#include "connections/SavedConnection.h"

#include <QJsonValue>

#include <cmath>

namespace kestrow {

namespace {

const QDateTime &referenceDate()
{
    static const QDateTime date(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return date;
}

// Why a record can't be read; the list loader only logs it.
auto badField(const char *key)
{
    return fail(QStringLiteral("The saved connection’s “%1” can’t be read.").arg(QLatin1String(key)));
}

// Reads a present, non-null member; null counts as absent.
std::optional<QJsonValue> member(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    return v;
}

std::optional<qint64> wholeNumber(const QJsonValue &v, qint64 min, qint64 max)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max))
        return std::nullopt;
    return qint64(d);
}

} // namespace

double referenceDateSeconds(const QDateTime &date)
{
    return double(date.toMSecsSinceEpoch() - referenceDate().toMSecsSinceEpoch()) / 1000.0;
}

QDateTime dateFromReferenceSeconds(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(referenceDate().toMSecsSinceEpoch() + qint64(std::llround(seconds * 1000.0)),
                                          Qt::UTC);
}

QString uuidText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> uuidFromText(const QString &text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (int i = 0; i < 36; ++i) {
        const QChar c = text.at(i);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return std::nullopt;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return std::nullopt;
        }
    }
    return QUuid::fromString(text);
}

QString SavedConnection::authTypeText(AuthType type)
{
    switch (type) {
    case AuthType::Password:
        return QStringLiteral("Password");
    case AuthType::PrivateKey:
        return QStringLiteral("Private Key");
    case AuthType::None:
        return QStringLiteral("None");
    }
    return QStringLiteral("Password");
}

std::optional<SavedConnection::AuthType> SavedConnection::authTypeFromText(const QString &text)
{
    for (AuthType t : allAuthTypes())
        if (authTypeText(t) == text)
            return t;
    return std::nullopt;
}

QList<SavedConnection::AuthType> SavedConnection::allAuthTypes()
{
    return {AuthType::Password, AuthType::PrivateKey, AuthType::None};
}

QString SavedConnection::transportText(Transport transport)
{
    return transport == Transport::Gossway ? QStringLiteral("Gossway") : QStringLiteral("Direct SSH");
}

std::optional<SavedConnection::Transport> SavedConnection::transportFromText(const QString &text)
{
    for (Transport t : allTransports())
        if (transportText(t) == text)
            return t;
    return std::nullopt;
}

QList<SavedConnection::Transport> SavedConnection::allTransports()
{
    return {Transport::Direct, Transport::Gossway};
}

std::optional<AgentForwardingConfig> SavedConnection::agentForwardingConfig() const
{
    if (!agentForwarding || authType != AuthType::PrivateKey)
        return std::nullopt;
    AgentSource source = agentSource;
    // A sandboxed build can't reach this machine's own agent.
    if (source == AgentSource::System && qEnvironmentVariableIsSet("FLATPAK_ID"))
        source = AgentSource::App;
    return AgentForwardingConfig{source, agentAskBeforeSigning, id};
}

bool SavedConnection::isSameEndpoint(const SavedConnection &incoming) const
{
    if (incoming.cloudServerId)
        return cloudServerId == incoming.cloudServerId;
    return !cloudServerId && host == incoming.host && username == incoming.username && port == incoming.port
        && transport == incoming.transport && isLocalhost == incoming.isLocalhost;
}

SavedConnection SavedConnection::thisMacEntry(const QString &username)
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = QStringLiteral("This Computer");
    c.host = QStringLiteral("127.0.0.1");
    c.port = 22;
    c.username = username;
    c.authType = AuthType::None;
    c.transport = Transport::Direct;
    c.isLocalhost = true;
    return c;
}

QJsonObject SavedConnection::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), uuidText(id));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("host"), host);
    o.insert(QStringLiteral("port"), port);
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("authType"), authTypeText(authType));
    if (keyId)
        o.insert(QStringLiteral("keyId"), uuidText(*keyId));
    if (lastUsed)
        o.insert(QStringLiteral("lastUsed"), referenceDateSeconds(*lastUsed));
    o.insert(QStringLiteral("transport"), transportText(transport));
    if (gosswayKeyId)
        o.insert(QStringLiteral("gosswayKeyId"), uuidText(*gosswayKeyId));
    o.insert(QStringLiteral("notifyEnabled"), notifyEnabled);
    if (notifyHostId)
        o.insert(QStringLiteral("notifyHostId"), *notifyHostId);
    if (notifyScriptVersion)
        o.insert(QStringLiteral("notifyScriptVersion"), *notifyScriptVersion);
    if (notifyRegisteredToken)
        o.insert(QStringLiteral("notifyRegisteredToken"), *notifyRegisteredToken);
    o.insert(QStringLiteral("isLocalhost"), isLocalhost);
    o.insert(QStringLiteral("agentForwarding"), agentForwarding);
    o.insert(QStringLiteral("agentAskBeforeSigning"), agentAskBeforeSigning);
    o.insert(QStringLiteral("agentSource"), agentSourceRawValue(agentSource));
    if (cloudServerId)
        o.insert(QStringLiteral("cloudServerId"), uuidText(*cloudServerId));
    return o;
}

Result<SavedConnection> SavedConnection::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return fail(QStringLiteral("A saved connection isn’t a JSON object."));
    const QJsonObject o = json.toObject();
    SavedConnection c;

    auto readUuid = [&](const char *key, bool required) -> Result<std::optional<QUuid>> {
        const auto v = member(o, key);
        if (!v)
            return required ? std::unexpected(badField(key).error()) : Result<std::optional<QUuid>>(std::nullopt);
        const auto id = v->isString() ? uuidFromText(v->toString()) : std::nullopt;
        if (!id)
            return std::unexpected(badField(key).error());
        return std::optional<QUuid>(*id);
    };
    auto readText = [&](const char *key, bool required) -> Result<std::optional<QString>> {
        const auto v = member(o, key);
        if (!v)
            return required ? std::unexpected(badField(key).error()) : Result<std::optional<QString>>(std::nullopt);
        if (!v->isString())
            return std::unexpected(badField(key).error());
        return std::optional<QString>(v->toString());
    };
    auto readBool = [&](const char *key, bool fallback) -> Result<bool> {
        const auto v = member(o, key);
        if (!v)
            return fallback;
        if (!v->isBool())
            return std::unexpected(badField(key).error());
        return v->toBool();
    };

    auto id = readUuid("id", true);
    if (!id)
        return std::unexpected(id.error());
    c.id = **id;
    auto name = readText("name", true);
    if (!name)
        return std::unexpected(name.error());
    c.name = **name;
    auto host = readText("host", true);
    if (!host)
        return std::unexpected(host.error());
    c.host = **host;
    if (const auto v = member(o, "port")) {
        const auto port = wholeNumber(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (!port)
            return badField("port");
        c.port = int(*port);
    }
    auto username = readText("username", true);
    if (!username)
        return std::unexpected(username.error());
    c.username = **username;
    if (const auto v = member(o, "authType")) {
        const auto t = v->isString() ? authTypeFromText(v->toString()) : std::nullopt;
        if (!t)
            return badField("authType");
        c.authType = *t;
    }
    auto keyId = readUuid("keyId", false);
    if (!keyId)
        return std::unexpected(keyId.error());
    c.keyId = *keyId;
    if (const auto v = member(o, "lastUsed")) {
        if (!v->isDouble() || !std::isfinite(v->toDouble()))
            return badField("lastUsed");
        c.lastUsed = dateFromReferenceSeconds(v->toDouble());
    }
    if (const auto v = member(o, "transport")) {
        const auto t = v->isString() ? transportFromText(v->toString()) : std::nullopt;
        if (!t)
            return badField("transport");
        c.transport = *t;
    }
    auto gosswayKeyId = readUuid("gosswayKeyId", false);
    if (!gosswayKeyId)
        return std::unexpected(gosswayKeyId.error());
    c.gosswayKeyId = *gosswayKeyId;
    auto notifyEnabled = readBool("notifyEnabled", true);
    if (!notifyEnabled)
        return std::unexpected(notifyEnabled.error());
    c.notifyEnabled = *notifyEnabled;
    auto notifyHostId = readText("notifyHostId", false);
    if (!notifyHostId)
        return std::unexpected(notifyHostId.error());
    c.notifyHostId = *notifyHostId;
    if (const auto v = member(o, "notifyScriptVersion")) {
        const auto n = wholeNumber(*v, std::numeric_limits<qint64>::min() / 2, std::numeric_limits<qint64>::max() / 2);
        if (!n)
            return badField("notifyScriptVersion");
        c.notifyScriptVersion = *n;
    }
    auto token = readText("notifyRegisteredToken", false);
    if (!token)
        return std::unexpected(token.error());
    c.notifyRegisteredToken = *token;
    auto isLocalhost = readBool("isLocalhost", false);
    if (!isLocalhost)
        return std::unexpected(isLocalhost.error());
    c.isLocalhost = *isLocalhost;
    auto cloudServerId = readUuid("cloudServerId", false);
    if (!cloudServerId)
        return std::unexpected(cloudServerId.error());
    c.cloudServerId = *cloudServerId;
    auto agentForwarding = readBool("agentForwarding", false);
    if (!agentForwarding)
        return std::unexpected(agentForwarding.error());
    c.agentForwarding = *agentForwarding;
    auto ask = readBool("agentAskBeforeSigning", true);
    if (!ask)
        return std::unexpected(ask.error());
    c.agentAskBeforeSigning = *ask;
    // Read leniently: an unknown or mistyped source falls back to the app's keys.
    if (const auto v = member(o, "agentSource"))
        c.agentSource = agentSourceFromRawValue(v->toString()).value_or(AgentSource::App);

    if (c.authType != AuthType::PrivateKey)
        c.agentForwarding = false;
    return c;
}

} // namespace kestrow
