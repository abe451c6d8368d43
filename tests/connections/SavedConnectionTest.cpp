#include "connections/SavedConnection.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {
const QString kId = QStringLiteral("6F1C2B3A-1D2E-4F50-9A8B-7C6D5E4F3A2B");

QJsonObject minimal()
{
    return QJsonObject{{"id", kId}, {"name", "web"}, {"host", "web.example"}, {"username", "ann"}};
}

QJsonObject with(QJsonObject o, const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        o.remove(key);
    else
        o.insert(key, value);
    return o;
}
} // namespace

TEST(SavedConnectionRecord, AMinimalRecordLoadsWithTheDefaults)
{
    auto c = SavedConnection::fromJson(minimal());
    ASSERT_TRUE(c) << c.error().message.toStdString();
    EXPECT_EQ(c->id, QUuid::fromString(kId));
    EXPECT_EQ(c->port, 22);
    EXPECT_EQ(c->authType, SavedConnection::AuthType::Password);
    EXPECT_EQ(c->transport, SavedConnection::Transport::Direct);
    EXPECT_TRUE(c->notifyEnabled);
    EXPECT_TRUE(c->agentAskBeforeSigning);
    EXPECT_EQ(c->agentSource, AgentSource::App);
    EXPECT_FALSE(c->isLocalhost);
    EXPECT_FALSE(c->lastUsed || c->keyId || c->cloudServerId || c->notifyScriptVersion);
}

TEST(SavedConnectionRecord, DecodingFollowsItsRules)
{
    struct Row {
        const char *what;
        QJsonObject json;
        bool ok;
    };
    const Row rows[] = {
        {"missing host", with(minimal(), "host", QJsonValue::Undefined), false},
        {"null host", with(minimal(), "host", QJsonValue::Null), false},
        {"missing id", with(minimal(), "id", QJsonValue::Undefined), false},
        {"lower-case id", with(minimal(), "id", kId.toLower()), true},
        {"id in braces", with(minimal(), "id", "{" + kId + "}"), false},
        {"port as text", with(minimal(), "port", "22"), false},
        {"port with fraction", with(minimal(), "port", 22.5), false},
        {"null port", with(minimal(), "port", QJsonValue::Null), true},
        {"unknown authType", with(minimal(), "authType", "Certificate"), false},
        {"unknown transport", with(minimal(), "transport", "Carrier Pigeon"), false},
        {"flag as number", with(minimal(), "notifyEnabled", 1), false},
        {"lastUsed as text", with(minimal(), "lastUsed", "yesterday"), false},
        {"bad keyId", with(minimal(), "keyId", "nope"), false},
        {"unknown agentSource", with(minimal(), "agentSource", "elsewhere"), true},
        {"agentSource of another type", with(minimal(), "agentSource", 7), true},
        {"unknown member", with(minimal(), "colour", "blue"), true},
    };
    for (const auto &row : rows) {
        auto c = SavedConnection::fromJson(row.json);
        EXPECT_EQ(bool(c), row.ok) << row.what;
        if (c) {
            EXPECT_EQ(c->agentSource, AgentSource::App) << row.what;
        }
    }
    EXPECT_FALSE(SavedConnection::fromJson(QJsonValue("text")));
}

TEST(SavedConnectionRecord, AgentForwardingStaysOnlyWithPrivateKeyLogin)
{
    auto json = with(with(minimal(), "agentForwarding", true), "agentSource", "system");
    auto password = SavedConnection::fromJson(json);
    ASSERT_TRUE(password);
    EXPECT_FALSE(password->agentForwarding);
    EXPECT_FALSE(password->agentForwardingConfig());

    auto key = SavedConnection::fromJson(with(json, "authType", "Private Key"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->agentForwarding);
    qunsetenv("FLATPAK_ID");
    EXPECT_EQ(key->agentForwardingConfig(), (AgentForwardingConfig{AgentSource::System, true, key->id}));
    qputenv("FLATPAK_ID", "x");
    EXPECT_EQ(key->agentForwardingConfig()->source, AgentSource::App);
    qunsetenv("FLATPAK_ID");
}

TEST(SavedConnectionRecord, EveryFieldSurvivesARoundTripAndOptionalFieldsAreWrittenOnlyWhenPresent)
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = "n";
    c.host = "h";
    c.port = 2222;
    c.username = "u";
    c.authType = SavedConnection::AuthType::PrivateKey;
    c.keyId = QUuid::createUuid();
    c.lastUsed = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC);
    c.transport = SavedConnection::Transport::Gossway;
    c.gosswayKeyId = QUuid::createUuid();
    c.notifyEnabled = false;
    c.notifyHostId = "host-1";
    c.notifyScriptVersion = 3;
    c.notifyRegisteredToken = "tok";
    c.cloudServerId = QUuid::createUuid();
    c.agentForwarding = true;
    c.agentAskBeforeSigning = false;
    c.agentSource = AgentSource::System;
    const QJsonObject json = c.toJson();
    EXPECT_EQ(json.value("keyId").toString(), uuidText(*c.keyId));
    EXPECT_EQ(json.value("authType").toString(), "Private Key");
    EXPECT_EQ(json.value("transport").toString(), "Gossway");
    EXPECT_EQ(SavedConnection::fromJson(json), c);

    SavedConnection bare = SavedConnection::thisMacEntry("ann");
    const QJsonObject bareJson = bare.toJson();
    for (const char *key : {"keyId", "lastUsed", "gosswayKeyId", "notifyHostId", "notifyScriptVersion",
                            "notifyRegisteredToken", "cloudServerId"})
        EXPECT_FALSE(bareJson.contains(key)) << key;
    EXPECT_EQ(bareJson.size(), 12);
    EXPECT_EQ(SavedConnection::fromJson(bareJson), bare);
}

TEST(SavedConnectionRecord, DatesCountSecondsSinceTheStartOf2001)
{
    const QDateTime day2(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC);
    EXPECT_DOUBLE_EQ(referenceDateSeconds(day2), 86400.5);
    EXPECT_EQ(dateFromReferenceSeconds(86400.5), day2);
    EXPECT_EQ(dateFromReferenceSeconds(-31622400.0), QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
}

TEST(SavedConnectionRecord, EndpointsMatchExactlyOrByTheirCloudMac)
{
    SavedConnection a;
    a.host = "Web.example";
    a.username = "ann";
    SavedConnection b = a;
    EXPECT_TRUE(a.isSameEndpoint(b));
    b.host = "web.example";
    EXPECT_FALSE(a.isSameEndpoint(b));
    b = a;
    b.transport = SavedConnection::Transport::Gossway;
    EXPECT_FALSE(a.isSameEndpoint(b));

    SavedConnection mac = a;
    mac.cloudServerId = QUuid::createUuid();
    EXPECT_FALSE(mac.isSameEndpoint(a)); // an entry of a Mac isn't a plain host's endpoint
    SavedConnection incoming;
    incoming.cloudServerId = mac.cloudServerId;
    incoming.host = "elsewhere";
    EXPECT_TRUE(mac.isSameEndpoint(incoming));
    EXPECT_FALSE(a.isSameEndpoint(incoming));
}
