// Whether this device holds a key's private part, asked of a real keyring
// (GNOME Keyring on a private session bus): present, absent, or unknown
// because the keyring is locked or missing, which never reads as absent.
#include "connections/KeychainStore.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "secretservice/SecretServiceBus.h"
#include "support/AsyncTest.h"
#include "sync/CloudSync.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::SecretServiceBus;
using kestrow::test::waitUntil;

namespace {

GosswayKey workKey()
{
    GosswayKey k;
    k.id = QUuid::fromString(QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001"));
    k.name = QStringLiteral("work");
    k.publicKey = QStringLiteral("nodekey:") + QString(64, u'a');
    k.createdAt = QDateTime::currentDateTimeUtc();
    return k;
}

} // namespace

TEST(SyncKeyring, PresenceIsAnsweredWithoutReadingTheSecretAndALockedKeyringIsNoAnswer)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto started = SecretServiceBus::start();
    ASSERT_TRUE(started) << started.error().message.toStdString();
    auto bus = std::move(*started);
    setKeychainBackend(makeSecretServiceKeychain());

    const QString account = KeychainAccount::gosswayKeyPrivate(workKey().id);
    ASSERT_TRUE(keychainContains(account));
    EXPECT_FALSE(*keychainContains(account));

    // Bytes that are not text: a read finds no text, yet the item is there.
    auto store = bus->secretTool({"store", "--label=k", "service", "Kestrow", "account", account}, "\xff\xfe");
    ASSERT_TRUE(store);
    ASSERT_EQ(store->exitCode, 0) << store->err.toStdString();
    ASSERT_TRUE(keychainRead(account));
    EXPECT_EQ(*keychainRead(account), std::nullopt);
    ASSERT_TRUE(keychainContains(account));
    EXPECT_TRUE(*keychainContains(account));

    ASSERT_TRUE(bus->lockDefaultCollection());
    const Result<bool> locked = keychainContains(account);
    ASSERT_FALSE(locked) << "a locked keyring is not a missing item";
    EXPECT_EQ(locked.error().code, int(KeychainErrorCode::Locked));
    setKeychainBackend(nullptr);
}

TEST(SyncKeyring, WithoutASecretServiceThePresenceOfAKeyIsAnError)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto started = SecretServiceBus::start({.secretService = false});
    ASSERT_TRUE(started) << started.error().message.toStdString();
    setKeychainBackend(makeSecretServiceKeychain());
    const Result<bool> answer = keychainContains(KeychainAccount::gosswayKeyPrivate(workKey().id));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, int(KeychainErrorCode::Unavailable));
    setKeychainBackend(nullptr);
}

TEST(SyncKeyring, ALockedKeyringLeavesThisDevicesSharedKeysInTheStore)
{
    KESTROW_SKIP_UNLESS_SECRETSERVICE();
    auto started = SecretServiceBus::start();
    ASSERT_TRUE(started) << started.error().message.toStdString();
    auto bus = std::move(*started);
    setKeychainBackend(makeSecretServiceKeychain());

    const GosswayKey key = workKey();
    ASSERT_TRUE(keychainWrite(QStringLiteral("private part"), KeychainAccount::gosswayKeyPrivate(key.id)));
    auto keyDefaults = UserDefaults::inMemory();
    keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), QJsonArray{key.toJson()});
    GosswayKeyManager keys(keyDefaults);

    auto store = std::make_shared<InMemoryKeyValueStore>();
    QStringList log;
    CloudSyncServices services; // the real keyring question
    services.log = [&](const QString &line) { log.append(line); };
    services.underTests = false;
    services.keyDebounce = std::chrono::milliseconds(20);
    CloudSync sync(store, UserDefaults::inMemory(), CloudDevice{"Here", "Linux"}, services);
    sync.start(&keys);
    ASSERT_EQ(sync.keysFromThisDevice().size(), 1);
    ASSERT_EQ(log, QStringList{"Sync: shared 1 key(s), removed 0"});

    ASSERT_TRUE(bus->lockDefaultCollection());
    log.clear();
    store->clearCalls();
    keys.load(); // the key list is published again
    ASSERT_TRUE(waitUntil([&] { return !log.isEmpty(); }));
    EXPECT_EQ(log, QStringList{"Sync: the keyring could not be read; this computer's shared keys stay as they are"});
    EXPECT_TRUE(store->calls().isEmpty());
    EXPECT_TRUE(store->dictionaryRepresentation().contains(cloudKeyStoreKey(key.id)));
    EXPECT_EQ(sync.keysFromThisDevice().size(), 1);
    setKeychainBackend(nullptr);
}
