// Notification payloads: their JSON and user-info forms, and the readers that
// never fail.
#include "notify/NotificationPayloads.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

AgentNotificationPayload sample(std::optional<QString> tab = QStringLiteral("t1"))
{
    return {QStringLiteral("local:6F9619FF-8B86-D011-B42D-00C04FC964FF"), QStringLiteral("default"),
            QStringLiteral("w1"), tab, QStringLiteral("p1"), QStringLiteral("claude"), AgentNotifyKind::finished, 42};
}

QVariantMap withEntry(const QVariant &entry) { return QVariantMap{{"kestrow", entry}}; }

TEST(NotificationPayloads, anAgentPayloadRoundTripsAsAMapAndAsJsonText)
{
    for (const auto &tab : {std::optional<QString>("t1"), std::optional<QString>()}) {
        const AgentNotificationPayload p = sample(tab);
        const QVariantMap info = p.userInfo();
        ASSERT_EQ(info.keys(), QStringList{"kestrow"});
        const QVariantMap inner = info.value("kestrow").toMap();
        EXPECT_EQ(inner.contains("tab_id"), tab.has_value());
        EXPECT_EQ(inner.value("kind").toString(), "finished");
        EXPECT_EQ(AgentNotificationPayload::fromUserInfo(info), p);

        const QString json = QString::fromUtf8(QJsonDocument(p.toJson()).toJson(QJsonDocument::Compact));
        EXPECT_EQ(AgentNotificationPayload::fromUserInfo(withEntry(json)), p);
        EXPECT_FALSE(QuotaNotificationPayload::fromUserInfo(info).has_value());
    }
}

TEST(NotificationPayloads, readersGiveNoneForAnythingUnreadable)
{
    QJsonObject stringSeq = sample().toJson();
    stringSeq["seq"] = "42";
    QJsonObject badKind = sample().toJson();
    badKind["kind"] = "quota";
    QJsonObject missing = sample().toJson();
    missing.remove("agent");
    QJsonObject fractional = sample().toJson();
    fractional["seq"] = 4.5;
    const QList<std::pair<const char *, QVariantMap>> cases = {
        {"no kestrow key", QVariantMap{{"other", sample().toJson().toVariantMap()}}},
        {"a list", withEntry(QVariantList{1, 2})},
        {"a number", withEntry(7)},
        {"text that is not JSON", withEntry(QStringLiteral("{not json"))},
        {"JSON text of a list", withEntry(QStringLiteral("[1]"))},
        {"seq as a string", withEntry(stringSeq.toVariantMap())},
        {"seq not whole", withEntry(fractional.toVariantMap())},
        {"kind quota", withEntry(badKind.toVariantMap())},
        {"a required key missing", withEntry(missing.toVariantMap())},
    };
    for (const auto &[name, info] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(AgentNotificationPayload::fromUserInfo(info).has_value());
    }
}

TEST(NotificationPayloads, aQuotaNoticeReadsOnlyAsAQuotaNotice)
{
    const QJsonObject quota{{"kind", "quota"}, {"host_id", "h-1"}, {"limit", 50}, {"resets_at", "tomorrow"}};
    const auto read = QuotaNotificationPayload::fromUserInfo(withEntry(quota.toVariantMap()));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, (QuotaNotificationPayload{"h-1", 50, QStringLiteral("tomorrow")}));
    EXPECT_EQ(read->toJson(), quota);
    EXPECT_FALSE(AgentNotificationPayload::fromUserInfo(withEntry(quota.toVariantMap())).has_value());

    QJsonObject other = quota;
    other["kind"] = "limit";
    EXPECT_FALSE(QuotaNotificationPayload::fromUserInfo(withEntry(other.toVariantMap())).has_value());
    other.remove("kind");
    EXPECT_FALSE(QuotaNotificationPayload::fromUserInfo(withEntry(other.toVariantMap())).has_value());
}

TEST(NotificationPayloads, theSnapshotOpensThePaneInKeyboardModeUnzoomed)
{
    const QuorlSnapshot s = sample().snapshot();
    EXPECT_EQ(s.workspaceId, std::optional<QString>("w1"));
    EXPECT_EQ(s.tabId, std::optional<QString>("t1"));
    EXPECT_EQ(s.paneId, std::optional<QString>("p1"));
    EXPECT_EQ(s.inputMode, TerminalInputMode::keyboard);
    EXPECT_FALSE(s.zoomed);
    EXPECT_TRUE(s.webPreviews.isEmpty());
    EXPECT_FALSE(sample(std::nullopt).snapshot().tabId.has_value());
}

} // namespace
