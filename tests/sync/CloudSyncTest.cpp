// The sync controller over an in-memory store: what it writes, removes, logs
// and publishes.
#include "sync/CloudSync.h"

#include "link/app/GosswayKeyManager.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

QString nodeKey(char digit)
{
    return QStringLiteral("nodekey:") + QString(64, QChar::fromLatin1(digit));
}

GosswayKey gosswayKey(const char *id, const char *name, char digit)
{
    GosswayKey k;
    k.id = QUuid::fromString(QLatin1String(id));
    k.name = QString::fromLatin1(name);
    k.publicKey = nodeKey(digit);
    k.createdAt = QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6, 789), Qt::UTC);
    return k;
}

const GosswayKey kWork = gosswayKey("AAAAAAAA-0000-0000-0000-000000000001", "work", 'a');
const GosswayKey kHome = gosswayKey("BBBBBBBB-0000-0000-0000-000000000002", "home", 'b');

class CloudSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = std::make_shared<InMemoryKeyValueStore>();
        defaults = UserDefaults::inMemory();
        keyDefaults = UserDefaults::inMemory();
        keys = std::make_unique<GosswayKeyManager>(keyDefaults);
    }

    std::unique_ptr<CloudSync> makeSync(bool underTests = false)
    {
        CloudSyncServices services;
        services.hasPrivateKey = [this](const QUuid &id) -> Result<bool> {
            if (keyringFails)
                return fail(QStringLiteral("The keyring is locked."));
            return held.contains(id);
        };
        services.log = [this](const QString &line) { logLines.append(line); };
        services.underTests = underTests;
        services.keyDebounce = std::chrono::milliseconds(30);
        return std::make_unique<CloudSync>(store, defaults, CloudDevice{"Studio", "Linux"}, services);
    }

    void setKeys(const QList<GosswayKey> &list)
    {
        QJsonArray array;
        for (const GosswayKey &k : list)
            array.append(k.toJson());
        keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), array);
        keys->load();
    }

    std::shared_ptr<InMemoryKeyValueStore> store;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<UserDefaults> keyDefaults;
    std::unique_ptr<GosswayKeyManager> keys;
    QSet<QUuid> held;
    bool keyringFails = false;
    QStringList logLines;
};

CloudMacRecord macRecord(const QUuid &deviceId)
{
    CloudMacRecord m;
    m.id = QUuid::fromString(QStringLiteral("CCCCCCCC-0000-0000-0000-000000000003"));
    m.name = QStringLiteral("Studio");
    m.address = QStringLiteral("100.64.0.7");
    m.serving = true;
    m.deviceId = deviceId;
    m.updatedAt = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    m.screenSharing = true;
    m.rustDeskPort = 21118;
    m.rustDeskPassword = QStringLiteral("abcdefghij0123456789");
    return m;
}

} // namespace

TEST_F(CloudSyncTest, FirstLaunchStoresANewDeviceIdAndSyncIsOn)
{
    auto sync = makeSync();
    EXPECT_TRUE(sync->isEnabled());
    EXPECT_FALSE(sync->deviceId().isNull());
    EXPECT_EQ(defaults->stringValue("iCloudDeviceId"), sync->deviceId().toString(QUuid::WithoutBraces).toUpper());
    EXPECT_EQ(makeSync()->deviceId(), sync->deviceId()) << "the id is kept across launches";

    defaults->setValue("iCloudDeviceId", "not a uuid");
    EXPECT_NE(makeSync()->deviceId(), sync->deviceId()) << "an unreadable id is replaced";
}

TEST_F(CloudSyncTest, AStoredSwitchOffKeepsSyncOffAcrossLaunches)
{
    defaults->setValue("iCloudSyncEnabled", false);
    EXPECT_FALSE(makeSync()->isEnabled());
}

TEST_F(CloudSyncTest, StartDoesNothingUnderTheTestRunnerAndRunsOnlyOnce)
{
    setKeys({kWork});
    held = {kWork.id};
    auto quiet = makeSync(true);
    quiet->start(keys.get());
    EXPECT_FALSE(quiet->isStarted());
    EXPECT_TRUE(store->calls().isEmpty());

    auto sync = makeSync();
    sync->start(keys.get());
    EXPECT_TRUE(sync->isStarted());
    store->clearCalls();
    sync->start(keys.get());
    EXPECT_TRUE(store->calls().isEmpty());
}

TEST_F(CloudSyncTest, TheTestRunnersVariableKeepsAControllerWithStandardServicesFromStarting)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("KESTROW_UNDER_TEST")) << "the test runner sets it";
    EXPECT_TRUE(cloudSyncUnderTests());
    CloudSync sync(store, defaults);
    sync.start(keys.get());
    EXPECT_FALSE(sync.isStarted());
    EXPECT_TRUE(store->calls().isEmpty());
}

TEST_F(CloudSyncTest, StartSharesTheKeysWhosePrivatePartIsHere)
{
    setKeys({kWork, kHome});
    held = {kWork.id};
    auto sync = makeSync();
    sync->start(keys.get());

    const QString storeKey = "v1.key." + kWork.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(store->calls(), (QStringList{"synchronize", "set " + storeKey, "synchronize"}));
    const QString deviceId = sync->deviceId().toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(store->dictionaryRepresentation().value(storeKey).toString(),
              "{\"createdAt\":\"2026-02-03T04:05:06Z\",\"device\":\"Studio\",\"deviceId\":\"" + deviceId
                  + "\",\"id\":\"AAAAAAAA-0000-0000-0000-000000000001\",\"name\":\"work\",\"platform\":\"Linux\","
                    "\"publicKey\":\""
                  + nodeKey('a') + "\",\"v\":1}");
    EXPECT_EQ(logLines, QStringList{"Sync: shared 1 key(s), removed 0"});
    ASSERT_EQ(sync->keysFromThisDevice().size(), 1);
    EXPECT_EQ(sync->keysFromThisDevice()[0].displayLabel(), QStringLiteral("Studio \u00B7 work"));

    store->clearCalls();
    logLines.clear();
    sync->publishLocalKeys(*sync->localKeys());
    EXPECT_TRUE(store->calls().isEmpty()) << "unchanged records call nothing";
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(CloudSyncTest, KeyListChangesSettleIntoOnePublishOfTheLaterList)
{
    setKeys({kWork});
    held = {kWork.id, kHome.id};
    auto sync = makeSync();
    sync->start(keys.get());
    logLines.clear();

    setKeys({kWork, kHome});
    setKeys({kHome});
    ASSERT_TRUE(waitUntil([&] { return !logLines.isEmpty(); }));
    EXPECT_EQ(logLines, QStringList{"Sync: shared 1 key(s), removed 1"});
    ASSERT_EQ(sync->keysFromThisDevice().size(), 1);
    EXPECT_EQ(sync->keysFromThisDevice()[0].id, kHome.id);
}

TEST_F(CloudSyncTest, WithoutAnyHeldKeyThisDevicesRecordsAreWithdrawn)
{
    setKeys({kWork, kHome});
    held = {kWork.id, kHome.id};
    auto sync = makeSync();
    sync->start(keys.get());
    ASSERT_EQ(sync->keysFromThisDevice().size(), 2);
    logLines.clear();

    held.clear();
    setKeys({kWork, kHome});
    ASSERT_TRUE(waitUntil([&] { return !logLines.isEmpty(); }));
    EXPECT_EQ(logLines, QStringList{"Sync: shared 0 key(s), removed 2"});
    EXPECT_TRUE(sync->keysFromThisDevice().isEmpty());
    EXPECT_EQ(sync->localKeys(), QList<CloudKeyRecord>());
}

TEST_F(CloudSyncTest, AKeyringThatCannotBeAskedLeavesThePublishedKeysAlone)
{
    setKeys({kWork, kHome});
    held = {kWork.id, kHome.id};
    auto sync = makeSync();
    sync->start(keys.get());
    const QVariantMap before = store->dictionaryRepresentation();
    ASSERT_EQ(before.size(), 2);
    store->clearCalls();
    logLines.clear();

    keyringFails = true;
    setKeys({kWork, kHome});
    ASSERT_TRUE(waitUntil([&] { return !logLines.isEmpty(); }));
    EXPECT_EQ(logLines,
              QStringList{"Sync: the keyring could not be read; this computer's shared keys stay as they are"});
    EXPECT_TRUE(store->calls().isEmpty());
    EXPECT_EQ(store->dictionaryRepresentation(), before);
    EXPECT_EQ(sync->keysFromThisDevice().size(), 2);
}

TEST_F(CloudSyncTest, AComputerRecordIsWrittenOnlyWhenMoreThanItsDateChanged)
{
    auto sync = makeSync();
    const CloudMacRecord mac = macRecord(sync->deviceId());
    sync->publishMac(mac);
    const QString storeKey = "v1.mac." + mac.id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(store->calls(), (QStringList{"set " + storeKey, "synchronize"}));
    EXPECT_EQ(sync->macRecord(mac.id), mac);

    store->clearCalls();
    CloudMacRecord later = mac;
    later.updatedAt = mac.updatedAt.addSecs(60);
    sync->publishMac(later);
    EXPECT_TRUE(store->calls().isEmpty());

    later.serving = false;
    sync->publishMac(later);
    EXPECT_EQ(store->calls(), (QStringList{"set " + storeKey, "synchronize"}));
    EXPECT_FALSE(sync->macRecord(mac.id)->serving);
    EXPECT_TRUE(logLines.isEmpty()) << "no log line carries a record, nor its password";
}

TEST_F(CloudSyncTest, BlockingWritesAnEntryOnlyForAValidKeyWhileSyncIsOn)
{
    auto sync = makeSync();
    sync->block(QStringLiteral("nodekey:") + QString(64, u'A'), "x", "Studio");
    EXPECT_TRUE(store->calls().isEmpty());

    sync->block(nodeKey('c'), QStringLiteral("Laptop \u00B7 work"), "Studio");
    EXPECT_EQ(store->calls(), (QStringList{"set v1.block." + QString(40, u'c'), "synchronize"}));
    EXPECT_EQ(sync->blockedKeys(), QSet<QString>{nodeKey('c')});
    EXPECT_EQ(sync->snapshot().blocks[0].by, "Studio");

    sync->setEnabled(false);
    store->clearCalls();
    sync->block(nodeKey('d'), "y", "Studio");
    EXPECT_TRUE(store->calls().isEmpty());
}

TEST_F(CloudSyncTest, SwitchingOffRemovesThisDevicesEntriesButNoBlockAndOnWritesTheKeysBack)
{
    setKeys({kWork});
    held = {kWork.id};
    auto sync = makeSync();
    QList<bool> switches;
    sync->addEnabledObserver([&](bool on) { switches.append(on); });
    sync->start(keys.get());
    sync->publishMac(macRecord(sync->deviceId()));
    sync->block(nodeKey('c'), "x", "Studio");
    ASSERT_EQ(store->dictionaryRepresentation().size(), 3);

    store->clearCalls();
    sync->setEnabled(sync->isEnabled());
    EXPECT_TRUE(store->calls().isEmpty());
    EXPECT_TRUE(switches.isEmpty());

    sync->setEnabled(false);
    EXPECT_EQ(switches, QList<bool>{false});
    EXPECT_EQ(defaults->boolValue("iCloudSyncEnabled"), false);
    EXPECT_EQ(store->dictionaryRepresentation().keys(), QStringList{"v1.block." + QString(40, u'c')});
    EXPECT_TRUE(sync->otherMacs().isEmpty());
    EXPECT_TRUE(sync->blockedKeys().isEmpty());
    EXPECT_EQ(sync->snapshot().blocks.size(), 1) << "the snapshot still follows the store";

    sync->setEnabled(true);
    EXPECT_EQ(sync->keysFromThisDevice().size(), 1) << "the key records come back at once";
    EXPECT_TRUE(sync->otherMacs().isEmpty()) << "the computer record waits for Server Mode";
}

TEST_F(CloudSyncTest, WithSyncOffThisDevicesRecordsStillCountAndExternalChangesStillLoad)
{
    defaults->setValue("iCloudSyncEnabled", false);
    auto sync = makeSync();
    CloudKeyRecord mine;
    mine.id = kWork.id;
    mine.publicKey = nodeKey('a');
    mine.deviceId = sync->deviceId();
    store->setValue(cloudKeyStoreKey(mine.id), QString::fromUtf8(*encodeCloudRecord(mine)));
    CloudMacRecord mac = macRecord(QUuid());
    store->setValue(cloudMacStoreKey(mac.id), QString::fromUtf8(*encodeCloudRecord(mac)));
    sync->handleExternalChange();
    EXPECT_EQ(sync->keysFromThisDevice().size(), 1);
    EXPECT_TRUE(sync->otherMacs().isEmpty());
    EXPECT_EQ(sync->macRecord(mac.id), std::nullopt);
    EXPECT_EQ(logLines, QStringList{"Sync: from other devices \u2014 1 computer(s), 1 key(s), 0 blocked"});
}

TEST_F(CloudSyncTest, ExternalChangesLogTheirReasonAndOnlyChangedSnapshotsReachObservers)
{
    auto sync = makeSync();
    int snapshots = 0;
    sync->addSnapshotObserver([&](const CloudSnapshot &) { ++snapshots; });
    const std::pair<std::optional<int>, QStringList> cases[] = {
        {1, {"Sync: first sync \u2014 0 computer(s), 0 key(s), 0 blocked"}},
        {2, {"Sync: the key-value store is over its quota", "Sync: from other devices \u2014 0 computer(s), 0 key(s), 0 blocked"}},
        {3, {"Sync: account changed \u2014 0 computer(s), 0 key(s), 0 blocked"}},
        {std::nullopt, {"Sync: from other devices \u2014 0 computer(s), 0 key(s), 0 blocked"}},
        {0, {"Sync: from other devices \u2014 0 computer(s), 0 key(s), 0 blocked"}},
    };
    for (const auto &[reason, lines] : cases) {
        logLines.clear();
        sync->handleExternalChange(reason);
        EXPECT_EQ(logLines, lines);
    }
    EXPECT_EQ(snapshots, 0) << "a reload that finds the same records calls no observer";

    store->setValue("v1.block." + QString(40, u'c'),
                    QString::fromUtf8(*encodeCloudRecord(CloudBlockRecord{1, nodeKey('c'), "x", "y", {}})));
    store->setValue("v1.block.notext", 42);
    sync->reloadSnapshot();
    EXPECT_EQ(snapshots, 1);
    sync->reloadSnapshot();
    EXPECT_EQ(snapshots, 1);
}

TEST(CloudAllowedKeys, DropsInvalidBlockedAndRepeatedKeysAndSortsTheRest)
{
    auto record = [](const QString &key) {
        CloudKeyRecord r;
        r.publicKey = key;
        return r;
    };
    const QString a = QStringLiteral("nodekey:") + QString(64, u'a');
    const QString b = QStringLiteral("nodekey:") + QString(64, u'b');
    const QString c = QStringLiteral("nodekey:") + QString(64, u'c');
    EXPECT_EQ(allowedKeys({record(c), record(a), record(a), record("nodekey:" + QString(64, u'A')), record(b)}, {b}),
              (QStringList{a, c}));
}
