#include "KeyTestSupport.h"

#include "keys/SSHKeyManager.h"
#include "keys/SSHKeyServices.h"
#include "connections/ConnectionBlock.h"
#include "connections/KeyDirectories.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

#include "support/AsyncTest.h"

#include <QJsonArray>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::runTask;

namespace {

// An in-memory keychain that can refuse writes to one kind of account.
class SelectiveKeychain : public InMemoryKeychain {
public:
    QString failPrefix;
    Result<> write(const QString &account, const QString &value) override
    {
        if (!failPrefix.isEmpty() && account.startsWith(failPrefix))
            return fail(QStringLiteral("refused"));
        return InMemoryKeychain::write(account, value);
    }
};

class SSHKeyStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        keychain = std::make_shared<SelectiveKeychain>();
        setKeychainBackend(keychain);
        defaults = UserDefaults::inMemory();
        manager = std::make_unique<SSHKeyManager>(defaults);
    }
    void TearDown() override { setKeychainBackend(nullptr); }

    std::optional<QString> secret(const QString &account) { return *keychain->read(account); }

    std::shared_ptr<SelectiveKeychain> keychain;
    std::shared_ptr<UserDefaults> defaults;
    // What the store moved aside, from its one "sshKeys.unreadable-…" key.
    QJsonValue setAside() const
    {
        QJsonValue found(QJsonValue::Undefined);
        for (const QString &key : defaults->keys())
            if (key.startsWith("sshKeys.unreadable-")) {
                EXPECT_TRUE(found.isUndefined()) << "one key is set aside";
                found = defaults->value(key);
            }
        return found;
    }
    std::unique_ptr<SSHKeyManager> manager;
};

} // namespace

TEST_F(SSHKeyStore, StoresTheTrimmedKeyAndPassphraseInTheKeychainAndTheRecordInDefaults)
{
    const QString pub = keyData("ed25519_pass.pub");
    auto key = runTask(manager->storeKey("  Work laptop\t", "\n" + keyData("ed25519_pass") + "  \n", "correct horse", pub));
    ASSERT_TRUE(key) << key.error().message.toStdString();
    EXPECT_EQ(key->name, "Work laptop");
    EXPECT_EQ(key->keyType, "ed25519");
    EXPECT_TRUE(key->hasPassphrase);
    EXPECT_EQ(key->publicKey, pub.trimmed());
    EXPECT_EQ(key->fingerprint, SSHKey::publicKeyFingerprint(pub));
    EXPECT_EQ(secret("Kestrow.sshkey.priv." + key->id.toString(QUuid::WithoutBraces).toUpper()),
              keyData("ed25519_pass").trimmed());
    EXPECT_EQ(secret(key->passphraseAccount()), "correct horse");

    const QJsonArray stored = defaults->value("sshKeys").toArray();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_FALSE(stored[0].toObject().contains("privateKey"));
    EXPECT_EQ(stored[0].toObject().value("id").toString(), key->idText());

    SSHKeyManager reloaded(defaults);
    ASSERT_EQ(reloaded.keys().size(), 1);
    EXPECT_EQ(reloaded.keys().first(), *key);
}

TEST_F(SSHKeyStore, NamesAnUnnamedKeyByItsTypeAndLeavesABadPublicKeyWithoutFingerprint)
{
    auto key = runTask(manager->storeKey(" \t ", keyData("rsa3072"), std::nullopt, "ssh-rsa"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->name, "rsa key");
    EXPECT_EQ(key->publicKey, "ssh-rsa");
    EXPECT_EQ(key->fingerprint, std::nullopt);
    EXPECT_FALSE(key->hasPassphrase);
}

TEST_F(SSHKeyStore, RefusesBadKeysWithoutStoringAnything)
{
    auto empty = runTask(manager->storeKey("k", "  ", std::nullopt, ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "The private key is empty.");
    auto pem = runTask(manager->storeKey("k", keyData("rsa_pem"), std::nullopt, ""));
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().code, int(SSHKeyParseError::Unsupported));
    EXPECT_TRUE(pem.error().message.startsWith("This key is in the PEM format")) << pem.error().message.toStdString();
    auto wrong = runTask(manager->storeKey("k", keyData("ed25519_pass"), "nope", ""));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(manager->keys().size(), 0);
    EXPECT_EQ(keychain->itemCount(), 0);
}

TEST_F(SSHKeyStore, ReadsTheKeyOffTheMainThreadSoTheWindowKeepsRunning)
{
    // A key at a hundred bcrypt rounds, as some guides advise: a second or more to open.
    std::optional<Result<SSHKey>> stored;
    int ticksWhileReading = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!stored)
            ++ticksWhileReading;
    });
    ticker.start();
    kestrow::test::resultInto(manager->storeKey("slow", keyData("ed25519_a100"), "a hundred rounds", ""), stored);
    EXPECT_FALSE(stored.has_value()) << "storeKey gives the event loop back while the key is read";
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return stored.has_value(); }, std::chrono::minutes(2)));
    ASSERT_TRUE(*stored) << stored->error().message.toStdString();
    EXPECT_EQ((*stored)->keyType, "ed25519");
    EXPECT_GE(ticksWhileReading, 1) << "the main thread's timers ran during the import";
    EXPECT_EQ(manager->keys().size(), 1);
}

TEST_F(SSHKeyStore, RefusesAKeyAskingForTooManyBcryptRoundsAtOnceWithASentenceThatSaysWhy)
{
    for (const char *file : {"ed25519_rounds_max", "ed25519_rounds1025"}) {
        SCOPED_TRACE(file);
        auto key = runTask(manager->storeKey("k", keyData(file), "correct horse", ""));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message,
                  "Couldn't read this private key: its passphrase protection asks for more than 1024 bcrypt rounds. "
                  "Set its passphrase again with fewer rounds (for example ssh-keygen -p -a 100 -f <key file>) and "
                  "try again.");
        EXPECT_EQ(manager->keys().size(), 0);
        EXPECT_EQ(keychain->itemCount(), 0);
    }
}

TEST_F(SSHKeyStore, FailsWhenTheKeychainRefusesThePrivateKeyOrThePassphrase)
{
    for (const QString prefix : {"Kestrow.sshkey.priv.", "Kestrow.sshkey.pass."}) {
        keychain->failPrefix = prefix;
        auto key = runTask(manager->storeKey("k", keyData("ed25519_pass"), "correct horse", ""));
        ASSERT_FALSE(key) << prefix.toStdString();
        EXPECT_EQ(key.error().message,
                  "The key was valid but couldn't be saved to the login keyring. Please try again.");
        EXPECT_EQ(manager->keys().size(), 0);
        EXPECT_EQ(keychain->itemCount(), 0) << "no secret is left behind";
        EXPECT_FALSE(defaults->contains("sshKeys"));
    }
}

TEST_F(SSHKeyStore, AFailedEditKeepsTheOldSecrets)
{
    auto key = runTask(manager->storeKey("k", keyData("ed25519_pass"), "correct horse", ""));
    ASSERT_TRUE(key);
    keychain->failPrefix = "Kestrow.sshkey.pass.";
    auto edited = runTask(manager->storeKey("k", keyData("rsa3072_pass"), "rsa secret", "", *key));
    ASSERT_FALSE(edited);
    EXPECT_EQ(secret(key->privateKeyAccount()), keyData("ed25519_pass").trimmed());
    EXPECT_EQ(secret(key->passphraseAccount()), "correct horse");
    EXPECT_EQ(manager->keys().first(), *key);
}

TEST_F(SSHKeyStore, EditingKeepsIdCreationAndPlaceAndReplacesTheRest)
{
    auto older = runTask(manager->storeKey("older", keyData("ed25519_pass"), "correct horse", keyData("ed25519_pass.pub")));
    auto newer = runTask(manager->storeKey("newer", keyData("ed25519"), std::nullopt, ""));
    ASSERT_TRUE(older && newer);
    ASSERT_EQ(manager->keys().first().id, newer->id) << "a new key goes on top";

    auto edited = runTask(manager->storeKey("renamed", keyData("ed25519"), "", "", *older));
    ASSERT_TRUE(edited) << edited.error().message.toStdString();
    EXPECT_EQ(edited->id, older->id);
    EXPECT_EQ(edited->createdAt, older->createdAt);
    EXPECT_EQ(manager->keys().at(1), *edited);
    EXPECT_EQ(edited->publicKey, std::nullopt);
    EXPECT_EQ(edited->fingerprint, std::nullopt);
    EXPECT_FALSE(edited->hasPassphrase);
}

TEST_F(SSHKeyStore, AnEmptyPassphraseClearsTheStoredOne)
{
    auto key = runTask(manager->storeKey("k", keyData("ed25519"), "not needed", ""));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->hasPassphrase);
    auto edited = runTask(manager->storeKey("k", keyData("ed25519"), QString(), "", *key));
    ASSERT_TRUE(edited);
    EXPECT_FALSE(edited->hasPassphrase);
    EXPECT_EQ(secret(key->passphraseAccount()), std::nullopt);
}

TEST_F(SSHKeyStore, RemovingKeysDeletesTheirSecrets)
{
    auto a = runTask(manager->storeKey("a", keyData("ed25519_pass"), "correct horse", ""));
    auto b = runTask(manager->storeKey("b", keyData("ed25519"), std::nullopt, ""));
    ASSERT_TRUE(a && b);
    manager->remove({1});
    ASSERT_EQ(manager->keys().size(), 1);
    EXPECT_EQ(manager->keys().first().id, b->id);
    EXPECT_EQ(secret(a->privateKeyAccount()), std::nullopt);
    EXPECT_EQ(secret(a->passphraseAccount()), std::nullopt);
    EXPECT_EQ(SSHKeyManager(defaults).keys().size(), 1);
}

TEST_F(SSHKeyStore, LoadsNewestFirstAndSetsOnlyUnreadableRecordsAside)
{
    auto record = [](const char *id, const char *name, double createdAt) {
        return QJsonObject{{"id", id}, {"name", name}, {"keyType", "ed25519"}, {"hasPassphrase", false},
                           {"createdAt", createdAt}};
    };
    QJsonArray list{record("11111111-1111-1111-1111-111111111111", "old", 100.5),
                    QJsonObject{{"id", "bad"}},
                    record("22222222-2222-2222-2222-222222222222", "new", 900.25),
                    record("33333333-3333-3333-3333-333333333333", "also old", 100.5),
                    QJsonValue("text")};
    defaults->setValue("sshKeys", list);
    SSHKeyManager loaded(defaults);
    ASSERT_EQ(loaded.keys().size(), 3);
    EXPECT_EQ(loaded.keys()[0].name, "new");
    EXPECT_EQ(loaded.keys()[1].name, "old");
    EXPECT_EQ(loaded.keys()[2].name, "also old");
    EXPECT_EQ(loaded.keys()[0].toJson().value("createdAt").toDouble(), 900.25);
    EXPECT_EQ(loaded.key(QUuid("{22222222-2222-2222-2222-222222222222}"))->name, "new");
    // The two unreadable records are kept under a key of their own, not lost.
    EXPECT_EQ(defaults->value("sshKeys").toArray().size(), 3);
    EXPECT_EQ(setAside(), (QJsonArray{QJsonObject{{"id", "bad"}}, QJsonValue("text")}));
}

TEST_F(SSHKeyStore, AStoredValueThatIsNotAListIsKeptAndNotOverwrittenByTheNextSave)
{
    defaults->setValue("sshKeys", QJsonObject{{"written", "by a newer version"}});
    SSHKeyManager loaded(defaults);
    EXPECT_TRUE(loaded.keys().isEmpty());
    auto key = runTask(loaded.storeKey("a", keyData("ed25519"), std::nullopt, ""));
    ASSERT_TRUE(key);
    EXPECT_EQ(defaults->value("sshKeys").toArray().size(), 1);
    EXPECT_EQ(setAside(), (QJsonObject{{"written", "by a newer version"}}));
}

TEST_F(SSHKeyStore, IsWhatConnectionsFindKeysInAndCheckPastedKeysWith)
{
    auto key = runTask(manager->storeKey("laptop", keyData("ed25519"), std::nullopt, ""));
    ASSERT_TRUE(key);
    installSSHKeyServices(*manager);
    EXPECT_EQ(sshKeyDirectory().sshKey(key->id), (SSHKeyRef{key->id, "laptop"}));
    EXPECT_EQ(sshKeyDirectory().sshKey(QUuid::createUuid()), std::nullopt);
    const auto checks = ConnectionBlockChecks::defaults();
    EXPECT_TRUE(checks.checkSSHKey(keyData("ed25519"), std::nullopt));
    auto pem = checks.checkSSHKey(keyData("rsa_pem"), std::nullopt);
    ASSERT_FALSE(pem);
    EXPECT_EQ(pem.error().code, int(SSHKeyParseError::Unsupported));
    setSSHKeyDirectory(nullptr);
    setDefaultSSHKeyCheck({});
}
