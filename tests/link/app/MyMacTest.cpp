#include "link/app/MyMacKeys.h"
#include "link/app/MyMacRow.h"
#include "link/app/MyMacStatus.h"

#include "connections/KeychainStore.h"
#include "platform/Keychain.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

CloudMacRecord mac(QString name)
{
    CloudMacRecord r;
    r.id = QUuid::createUuid();
    r.name = std::move(name);
    r.address = "qvaddress";
    r.port = 2222;
    r.username = "ana";
    r.serving = true;
    r.remoteLogin = true;
    r.allowed = {"nodekey:ok"};
    return r;
}

SavedConnection linkedTo(const QUuid &id, QString name)
{
    SavedConnection s;
    s.id = QUuid::createUuid();
    s.name = std::move(name);
    s.cloudServerId = id;
    return s;
}

struct StatusCase {
    const char *name;
    std::function<void(CloudMacRecord &)> change;
    std::optional<QString> key;
    MyMacStatus::Kind kind;
};

class MyMacStatuses : public testing::TestWithParam<StatusCase> {};

TEST_P(MyMacStatuses, followTheFirstRuleThatApplies)
{
    CloudMacRecord record = mac("m");
    GetParam().change(record);
    const auto status = MyMacStatus::evaluate(record, GetParam().key, {"nodekey:blocked"});
    EXPECT_EQ(status.kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MyMacStatuses,
    testing::Values(
        StatusCase{"serverOffBeforeRemoteLogin", [](auto &r) { r.serving = false; r.remoteLogin = false; }, "nodekey:ok",
                   MyMacStatus::Kind::serverOff},
        StatusCase{"remoteLoginOff", [](auto &r) { r.remoteLogin = false; }, "nodekey:ok", MyMacStatus::Kind::remoteLoginOff},
        StatusCase{"remoteLoginAbsentIsReady", [](auto &r) { r.remoteLogin.reset(); }, "nodekey:ok", MyMacStatus::Kind::ready},
        StatusCase{"noKey", [](auto &) {}, std::nullopt, MyMacStatus::Kind::needsKey},
        StatusCase{"blockedBeforeWaiting", [](auto &) {}, "nodekey:blocked", MyMacStatus::Kind::blocked},
        StatusCase{"notAllowedYet", [](auto &) {}, "nodekey:new", MyMacStatus::Kind::waiting}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MyMacStatusCaptions, readTheWayTheListShowsThem)
{
    EXPECT_EQ(MyMacStatus::evaluate(std::nullopt, "k", {}).caption(), "No longer in Sync");
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::ready, ""}).caption(), "Ready");
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::ready, "ana"}).caption(), QStringLiteral("Ready \u00B7 ana"));
    // The status is shown here about the other computer: it is "that" one.
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::waiting, {}}).caption(),
              QStringLiteral("Waiting for that computer to allow this device\u2026"));
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::blocked, {}}).caption(),
              QStringLiteral("This device is blocked on that computer"));
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::remoteLoginOff, {}}).caption(),
              QStringLiteral("The SSH server is off on that computer"));
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::needsKey, {}}).caption(),
              QStringLiteral("Click to connect \u00B7 sets up this device"));
    EXPECT_NE((MyMacStatus{MyMacStatus::Kind::ready, "a"}), (MyMacStatus{MyMacStatus::Kind::ready, "b"}));
    EXPECT_EQ((MyMacStatus{MyMacStatus::Kind::blocked, "a"}), (MyMacStatus{MyMacStatus::Kind::blocked, "b"}));
}

TEST(MyMacRows, listRecordsThenVanishedMacsOnce)
{
    const CloudMacRecord a = mac("a");
    const CloudMacRecord b = mac("b");
    const QUuid gone = QUuid::createUuid();
    const SavedConnection toB = linkedTo(b.id, "to b");
    const SavedConnection toGone1 = linkedTo(gone, "gone 1");
    const SavedConnection toGone2 = linkedTo(gone, "gone 2");
    SavedConnection plain;
    plain.name = "plain";
    const auto rows = MyMacRow::rows({a, b}, {plain, toGone1, toB, toGone2});
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0], (MyMacRow{a.id, a, std::nullopt}));
    EXPECT_EQ(rows[1], (MyMacRow{b.id, b, toB}));
    EXPECT_EQ(rows[2], (MyMacRow{gone, std::nullopt, toGone1}));
}

class MyMacKeyPick : public testing::Test {
protected:
    MyMacKeyPick() { setKeychainBackend(keychain); }
    ~MyMacKeyPick() override { setKeychainBackend(nullptr); }

    GosswayKey key(const char *name, bool isDefault, bool withPrivate)
    {
        GosswayKey k{QUuid::createUuid(), name, QStringLiteral("nodekey:") + name, isDefault, QDateTime::currentDateTimeUtc()};
        if (withPrivate) {
            EXPECT_TRUE(keychainWrite("privkey:x", KeychainAccount::gosswayKeyPrivate(k.id)));
        }
        return k;
    }

    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
};

TEST_F(MyMacKeyPick, skipsKeysWhosePrivatePartIsGone)
{
    const GosswayKey a = key("a", true, false);
    const GosswayKey b = key("b", false, true);
    EXPECT_EQ(pickMyMacKey(std::nullopt, {a, b}), b);
    EXPECT_EQ(pickMyMacKey(std::nullopt, {a}), std::nullopt);
}

TEST_F(MyMacKeyPick, prefersTheSavedConnectionsKeyThenTheDefault)
{
    const GosswayKey d = key("d", true, true);
    const GosswayKey c = key("c", false, true);
    SavedConnection saved = linkedTo(QUuid::createUuid(), "s");
    saved.gosswayKeyId = c.id;
    EXPECT_EQ(pickMyMacKey(saved, {c, d}), c);
    saved.gosswayKeyId = QUuid::createUuid();
    EXPECT_EQ(pickMyMacKey(saved, {c, d}), d);
}

TEST(MyMacEntry, isAGosswayPasswordConnectionLinkedToTheRecord)
{
    const CloudMacRecord record = mac("Studio");
    const SavedConnection entry = myMacEntry(record, std::nullopt);
    EXPECT_EQ(entry.name, "Studio");
    EXPECT_EQ(entry.host, "qvaddress");
    EXPECT_EQ(entry.port, 2222);
    EXPECT_EQ(entry.username, "ana");
    EXPECT_EQ(entry.transport, SavedConnection::Transport::Gossway);
    EXPECT_EQ(entry.authType, SavedConnection::AuthType::Password);
    EXPECT_FALSE(entry.gosswayKeyId);
    EXPECT_EQ(entry.cloudServerId, record.id);
    EXPECT_TRUE(entry.notifyEnabled);
    EXPECT_FALSE(entry.agentForwarding);
    EXPECT_TRUE(entry.agentAskBeforeSigning);
    EXPECT_FALSE(entry.id.isNull());
}

} // namespace
