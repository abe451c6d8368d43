#include "ConnectionsTestSupport.h"
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/UserDefaults.h"

using namespace kestrow;
using ResolveKind = ConnectionResolveError::Kind;

class ConnectionResolutionTest : public test::KeychainFixture {
protected:
    void SetUp() override
    {
        test::KeychainFixture::SetUp();
        manager = std::make_unique<SavedConnectionsManager>(UserDefaults::inMemory());
        manager->loginName = [] { return QStringLiteral("me"); };
        manager->bundledQuorlPath = [] { return std::optional<QString>(); };
        manager->cloudMac = [this](const QUuid &id) -> std::optional<CloudMacRecord> {
            if (record && record->id == id)
                return record;
            return std::nullopt;
        };
        manager->load();
    }

    SavedConnection entry(SavedConnection::AuthType auth = SavedConnection::AuthType::None)
    {
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = "web";
        c.host = "web.example";
        c.port = 2222;
        c.username = "ann";
        c.authType = auth;
        return c;
    }

    SSHKeyRef addSSHKey(bool withPrivate = true)
    {
        SSHKeyRef key{QUuid::createUuid(), "laptop"};
        sshKeys->keys.insert(key.id, key);
        if (withPrivate) {
            EXPECT_TRUE(keychainWrite("PRIVATE", KeychainAccount::sshKeyPrivate(key.id)));
        }
        return key;
    }

    GosswayKeyRef addGosswayKey(bool withPrivate = true)
    {
        GosswayKeyRef key{QUuid::createUuid(), "ident", "nodekey:abc"};
        gosswayKeys->keys.insert(key.id, key);
        if (withPrivate) {
            EXPECT_TRUE(keychainWrite("privkey:123", KeychainAccount::gosswayKeyPrivate(key.id)));
        }
        return key;
    }

    std::unique_ptr<SavedConnectionsManager> manager;
    std::optional<CloudMacRecord> record;
};

TEST_F(ConnectionResolutionTest, ThisMacResolvesToTheLocalTransportWhateverItsStoredLogin)
{
    auto local = SavedConnection::thisMacEntry("stored-user");
    local.authType = SavedConnection::AuthType::Password;
    local.keyId = QUuid::createUuid();
    local.transport = SavedConnection::Transport::Gossway;
    keychain->setLocked(true); // nothing is read
    auto info = manager->resolveConnection(local);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->host, "127.0.0.1");
    EXPECT_EQ(info->port, 22);
    EXPECT_EQ(info->username, "me");
    EXPECT_EQ(info->authMethod.kind(), SSHConnectionInfo::AuthMethod::Kind::None);
    EXPECT_EQ(info->transport.kind(), SSHConnectionInfo::Transport::Kind::Local);
    EXPECT_EQ(info->displayName, "This Computer");
    EXPECT_FALSE(info->quorlPath);
    EXPECT_FALSE(info->agentForwarding);
}

TEST_F(ConnectionResolutionTest, OnlyAnAbsoluteBuiltInQuorlPathReachesThisMac)
{
    const std::pair<std::optional<QString>, std::optional<QString>> rows[] = {
        {std::nullopt, std::nullopt}, {"/", std::nullopt}, {"bin/quorl", std::nullopt}, {"/q", "/q"}};
    for (const auto &[given, expected] : rows) {
        manager->bundledQuorlPath = [given] { return given; };
        EXPECT_EQ(manager->resolveConnection(SavedConnection::thisMacEntry("x"))->quorlPath, expected);
    }
}

TEST_F(ConnectionResolutionTest, APasswordEntryResolvesWithItsStoredTextEvenWhenEmpty)
{
    auto e = entry(SavedConnection::AuthType::Password);
    EXPECT_EQ(manager->resolveConnection(e).error().message(), "Its password is no longer stored.");
    EXPECT_EQ(credentialNeed(e), (CredentialNeed{CredentialNeed::Kind::item, KeychainAccount::savedConnectionPassword(e.id)}));
    ASSERT_TRUE(keychainWrite("", KeychainAccount::savedConnectionPassword(e.id)));
    auto info = manager->resolveConnection(e);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->authMethod.asPassword()->password, "");
    EXPECT_EQ(info->host, "web.example");
    EXPECT_EQ(info->port, 2222);
    EXPECT_EQ(info->username, "ann");
    EXPECT_EQ(info->transport.kind(), SSHConnectionInfo::Transport::Kind::Direct);
}

TEST_F(ConnectionResolutionTest, ALockedKeyringIsReportedAsSuchNotAsAMissingSecret)
{
    auto e = entry(SavedConnection::AuthType::Password);
    ASSERT_TRUE(keychainWrite("pw", KeychainAccount::savedConnectionPassword(e.id)));
    auto key = addSSHKey();
    auto k = entry(SavedConnection::AuthType::PrivateKey);
    k.keyId = key.id;
    auto g = entry();
    g.transport = SavedConnection::Transport::Gossway;
    g.gosswayKeyId = addGosswayKey().id;
    keychain->setLocked(true);
    for (const auto &c : {e, k, g}) {
        auto info = manager->resolveConnection(c);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().kind, ResolveKind::KeychainUnavailable);
        EXPECT_EQ(info.error().message(), "The keyring is locked.");
    }
}

TEST_F(ConnectionResolutionTest, PrivateKeyLoginNeedsTheKeyAndItsPrivateItemButNotAPassphrase)
{
    auto key = addSSHKey();
    auto e = entry(SavedConnection::AuthType::PrivateKey);
    EXPECT_EQ(manager->resolveConnection(e).error().kind, ResolveKind::SSHKeyMissing); // no key id
    e.keyId = key.id;
    auto info = manager->resolveConnection(e);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->authMethod.asPrivateKey()->privateKey, "PRIVATE");
    EXPECT_FALSE(info->authMethod.asPrivateKey()->passphrase);
    ASSERT_TRUE(keychainWrite("phrase", KeychainAccount::sshKeyPassphrase(key.id)));
    EXPECT_EQ(manager->resolveConnection(e)->authMethod.asPrivateKey()->passphrase, "phrase");
    EXPECT_EQ(credentialNeed(e), (CredentialNeed{CredentialNeed::Kind::item, KeychainAccount::sshKeyPrivate(key.id)}));

    sshKeys->keys.clear();
    EXPECT_EQ(manager->resolveConnection(e).error().message(), "Its SSH key was removed.");
    EXPECT_EQ(credentialNeed(e).kind, CredentialNeed::Kind::missing);
    auto orphan = addSSHKey(false);
    e.keyId = orphan.id;
    EXPECT_EQ(manager->resolveConnection(e).error().kind, ResolveKind::SSHKeyMissing);
}

TEST_F(ConnectionResolutionTest, GosswayTransportTakesItsKeyOrNone)
{
    auto e = entry();
    e.transport = SavedConnection::Transport::Gossway;
    auto info = manager->resolveConnection(e);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->transport.asGossway());
    EXPECT_FALSE(info->transport.asGossway()->privateKey);
    EXPECT_FALSE(info->transport.asGossway()->keyName);

    e.gosswayKeyId = addGosswayKey().id;
    info = manager->resolveConnection(e);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->transport.asGossway()->privateKey, "privkey:123");
    EXPECT_EQ(info->transport.asGossway()->keyName, "ident");

    e.gosswayKeyId = addGosswayKey(false).id;
    EXPECT_EQ(manager->resolveConnection(e).error().message(), "Its Gossway key was removed.");
    e.authType = SavedConnection::AuthType::Password; // the login problem is reported first
    EXPECT_EQ(manager->resolveConnection(e).error().kind, ResolveKind::PasswordMissing);
}

TEST_F(ConnectionResolutionTest, MyMacEntriesCarryTheirContext)
{
    auto gkey = addGosswayKey();
    auto e = entry();
    e.transport = SavedConnection::Transport::Gossway;
    e.gosswayKeyId = gkey.id;
    e.cloudServerId = QUuid::createUuid();

    // Without a record: the entry's own values, key allowed, no screen sharing.
    auto info = manager->resolveConnection(e);
    ASSERT_TRUE(info && info->myMac);
    EXPECT_EQ(info->host, "web.example");
    EXPECT_EQ(info->myMac->name, "web");
    EXPECT_TRUE(info->myMac->keyAllowed);
    EXPECT_EQ(info->myMac->serverId, *e.cloudServerId);
    EXPECT_FALSE(info->myMac->screenSharing);
    EXPECT_FALSE(info->quorlPath);

    record = CloudMacRecord{};
    record->id = *e.cloudServerId;
    record->name = "Studio";
    record->username = "bob";
    record->address = "qvaddress";
    record->allowed = {"nodekey:abc"};
    record->screenSharing = true;
    record->rustDeskPort = 21118;
    record->rustDeskPassword = "";
    record->quorlPath = "/opt/quorl";
    info = manager->resolveConnection(e);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->host, "qvaddress");
    EXPECT_EQ(info->username, "ann"); // the record's user name goes only into the context
    EXPECT_EQ(info->myMac->username, "bob");
    EXPECT_TRUE(info->myMac->keyAllowed);
    EXPECT_FALSE(info->myMac->screenSharing); // an empty password offers no sharing
    EXPECT_FALSE(info->myMac->rustDeskPort);
    EXPECT_EQ(info->quorlPath, "/opt/quorl");

    record->rustDeskPassword = "pw";
    record->address.clear();
    record->quorlPath = "/";
    info = manager->resolveConnection(e);
    EXPECT_EQ(info->host, "web.example");
    EXPECT_TRUE(info->myMac->screenSharing);
    EXPECT_EQ(info->myMac->rustDeskPort, 21118);
    EXPECT_EQ(info->myMac->rustDeskPassword, "pw");
    EXPECT_EQ(info->myMac->quorlPath, "/");
    EXPECT_FALSE(info->quorlPath);

    record->allowed = {"nodekey:other"};
    EXPECT_FALSE(manager->resolveConnection(e)->myMac->keyAllowed);
    e.transport = SavedConnection::Transport::Direct;
    record->allowed = {"nodekey:abc"};
    EXPECT_FALSE(manager->resolveConnection(e)->myMac->keyAllowed);
}

TEST_F(ConnectionResolutionTest, ResolvingByAnUnknownIdReportsTheDeletedEntry)
{
    EXPECT_EQ(manager->resolveById(QUuid::createUuid()).error().message(), "Its saved connection was deleted.");
}

TEST_F(ConnectionResolutionTest, TwoResolutionsOfOneEntryAreDifferentRecords)
{
    auto key = addSSHKey();
    auto e = entry(SavedConnection::AuthType::PrivateKey);
    e.keyId = key.id;
    e.agentForwarding = true;
    auto a = manager->resolveConnection(e);
    auto b = manager->resolveConnection(e);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->agentForwarding, (AgentForwardingConfig{AgentSource::App, true, e.id}));
}
