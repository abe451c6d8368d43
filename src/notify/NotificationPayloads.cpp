#include "notify/NotificationPayloads.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace kestrow {

namespace {

const QString userInfoKey = QStringLiteral("kestrow");

std::optional<QString> text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// A JSON number that is an exact 64-bit integer.
std::optional<qint64> integer(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18)
        return std::nullopt;
    return v.toInteger(qint64(d));
}

} // namespace

QJsonObject AgentNotificationPayload::toJson() const
{
    QJsonObject o{{"host_id", hostId}, {"session", session}, {"workspace_id", workspaceId}, {"pane_id", paneId},
                  {"agent", agent},    {"kind", rawText(kind)}, {"seq", seq}};
    if (tabId)
        o.insert("tab_id", *tabId);
    return o;
}

std::optional<AgentNotificationPayload> AgentNotificationPayload::fromJson(const QJsonObject &o)
{
    const auto host = text(o, "host_id");
    const auto session = text(o, "session");
    const auto workspace = text(o, "workspace_id");
    const auto pane = text(o, "pane_id");
    const auto agent = text(o, "agent");
    const auto kindText = text(o, "kind");
    const auto seq = integer(o, "seq");
    if (!host || !session || !workspace || !pane || !agent || !kindText || !seq)
        return std::nullopt;
    const auto kind = agentNotifyKindFromRaw(*kindText);
    if (!kind)
        return std::nullopt;
    std::optional<QString> tab;
    if (o.contains(QLatin1String("tab_id"))) {
        // Present but not text is the wrong type; null reads as absent.
        const QJsonValue v = o.value(QLatin1String("tab_id"));
        if (v.isString())
            tab = v.toString();
        else if (!v.isNull())
            return std::nullopt;
    }
    return AgentNotificationPayload{*host, *session, *workspace, tab, *pane, *agent, *kind, *seq};
}

QVariantMap AgentNotificationPayload::userInfo() const
{
    return QVariantMap{{userInfoKey, toJson().toVariantMap()}};
}

std::optional<AgentNotificationPayload> AgentNotificationPayload::fromUserInfo(const QVariantMap &userInfo)
{
    const auto object = userInfoJSONObject(userInfo);
    return object ? fromJson(*object) : std::nullopt;
}

QuorlSnapshot AgentNotificationPayload::snapshot() const
{
    QuorlSnapshot s;
    s.workspaceId = workspaceId;
    s.tabId = tabId;
    s.paneId = paneId;
    s.inputMode = TerminalInputMode::keyboard;
    s.zoomed = false;
    return s;
}

QJsonObject QuotaNotificationPayload::toJson() const
{
    QJsonObject o{{"kind", "quota"}, {"host_id", hostId}, {"limit", limit}};
    if (resetsAt)
        o.insert("resets_at", *resetsAt);
    return o;
}

std::optional<QuotaNotificationPayload> QuotaNotificationPayload::fromJson(const QJsonObject &o)
{
    if (text(o, "kind") != QStringLiteral("quota"))
        return std::nullopt;
    const auto host = text(o, "host_id");
    const auto limit = integer(o, "limit");
    if (!host || !limit)
        return std::nullopt;
    std::optional<QString> resets;
    if (o.contains(QLatin1String("resets_at"))) {
        const QJsonValue v = o.value(QLatin1String("resets_at"));
        if (v.isString())
            resets = v.toString();
        else if (!v.isNull())
            return std::nullopt;
    }
    return QuotaNotificationPayload{*host, *limit, resets};
}

std::optional<QuotaNotificationPayload> QuotaNotificationPayload::fromUserInfo(const QVariantMap &userInfo)
{
    const auto object = userInfoJSONObject(userInfo);
    return object ? fromJson(*object) : std::nullopt;
}

std::optional<QJsonObject> userInfoJSONObject(const QVariantMap &userInfo)
{
    const auto it = userInfo.constFind(userInfoKey);
    if (it == userInfo.constEnd())
        return std::nullopt;
    const QVariant &entry = *it;
    if (entry.typeId() == QMetaType::QVariantMap) {
        const QJsonValue v = QJsonValue::fromVariant(entry);
        if (!v.isObject())
            return std::nullopt;
        return v.toObject();
    }
    if (entry.typeId() == QMetaType::QString) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(entry.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return std::nullopt;
        return doc.object();
    }
    return std::nullopt;
}

} // namespace kestrow
