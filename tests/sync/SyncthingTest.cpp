// Two computers, each with its own sync folder, joined by Debian's syncthing
// (tests/support/SyncthingPair.h): two instances on 127.0.0.1 with their own
// homes, with no discovery, relays or other traffic beyond loopback. This
// process is one computer; tests/sync/SyncPeer.cpp, in a process of its own,
// is the other.
#include "link/app/GosswayKeyManager.h"
#include "platform/FolderKeyValueStore.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"
#include "support/SyncthingPair.h"
#include "sync/CloudSync.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;
using kestrow::test::SyncthingPair;
using kestrow::test::waitUntil;
using Syncthing = SyncthingPair::End;

namespace {

constexpr auto kSyncDelay = std::chrono::minutes(3);

class SyncthingPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (SyncthingPair::executable().isEmpty())
            GTEST_SKIP() << "syncthing is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(dir.isValid());
        for (auto [end, name] : {std::pair{&pair.a, "a"}, std::pair{&pair.b, "b"}}) {
            end->home = dir.path() + "/" + name + "/syncthing";
            // The folder as Kestrow makes it.
            end->folder = dir.path() + "/" + name + "/Kestrow/sync";
        }
        const auto why = pair.start();
        ASSERT_FALSE(why) << why->toStdString();
    }

    void TearDown() override
    {
        pair.stop();
        if (peer && peer->state() != QProcess::NotRunning) {
            peer->write("quit\n");
            if (!peer->waitForFinished(10000))
                peer->kill();
        }
    }

    // What both instances and the peer said, for a failure message.
    std::string logs()
    {
        std::string text = pair.logs();
        if (peer)
            text += "--- peer\n" + peer->readAllStandardError().toStdString();
        return text;
    }

    QTemporaryDir dir;
    SyncthingPair pair;
    Syncthing &a = pair.a;
    Syncthing &b = pair.b;
    std::unique_ptr<QProcess> peer;
};

QString nodeKey(char digit)
{
    return QStringLiteral("nodekey:") + QString(64, QChar::fromLatin1(digit));
}

} // namespace

TEST_F(SyncthingPairTest, TwoComputersSeeEachOthersKeysAndBlocksAndRemovalsTravelToo)
{
    // This computer: one key, and a block.
    GosswayKey mine;
    mine.id = QUuid::fromString(QStringLiteral("AAAAAAAA-0000-4000-8000-000000000001"));
    mine.name = QStringLiteral("work");
    mine.publicKey = nodeKey('a');
    mine.createdAt = QDateTime::currentDateTimeUtc();
    auto keyDefaults = UserDefaults::inMemory();
    keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), QJsonArray{mine.toJson()});
    GosswayKeyManager keys(keyDefaults);
    FolderKeyValueStore::Options options;
    options.rescanInterval = std::chrono::seconds(2);
    auto store = std::make_shared<FolderKeyValueStore>(a.folder, options);
    ASSERT_EQ(store->problem(), std::nullopt);
    CloudSyncServices services;
    services.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
    services.log = [](const QString &) {};
    services.underTests = false;
    services.keyDebounce = std::chrono::milliseconds(50);
    CloudSync sync(store, UserDefaults::inMemory(), CloudDevice{"Here", "Linux"}, services);
    sync.start(&keys);
    sync.block(nodeKey('c'), QStringLiteral("blocked here"), QStringLiteral("Here"));

    // The other computer, in its own process, over the other folder.
    const QString peerKeyId = QStringLiteral("BBBBBBBB-0000-4000-8000-000000000002");
    peer = std::make_unique<QProcess>();
    QString lastPeerLine;
    QObject::connect(peer.get(), &QProcess::readyReadStandardOutput, [&] {
        while (peer->canReadLine())
            lastPeerLine = QString::fromUtf8(peer->readLine()).trimmed();
    });
    peer->start(QStringLiteral(SYNC_PEER_PATH), {b.folder, peerKeyId, nodeKey('b'), nodeKey('d')});
    ASSERT_TRUE(peer->waitForStarted(30000));

    auto hereHasPeerKey = [&] {
        return std::any_of(sync.snapshot().keys.begin(), sync.snapshot().keys.end(),
                           [&](const CloudKeyRecord &k) { return cloudUuidText(k.id) == peerKeyId; });
    };
    ASSERT_TRUE(waitUntil([&] { return hereHasPeerKey() && sync.blockedKeys().contains(nodeKey('d')); }, kSyncDelay))
        << logs();
    ASSERT_TRUE(waitUntil(
        [&] {
            return lastPeerLine.contains(cloudUuidText(mine.id)) && lastPeerLine.contains(nodeKey('c'));
        },
        kSyncDelay))
        << lastPeerLine.toStdString() << "\n" << logs();
    EXPECT_EQ(sync.keysFromThisDevice().size(), 1);
    EXPECT_EQ(sync.snapshot().keys.size(), 2);
    {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(b.folder + "/" + cloudKeyStoreKey(mine.id)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy keeps its private mode";
    }

    // The peer deletes its key: its record goes away here too.
    peer->write("withdraw\n");
    ASSERT_TRUE(waitUntil([&] { return !hereHasPeerKey(); }, kSyncDelay)) << logs();

    // And a key removed here leaves the peer.
    keyDefaults->setValue(QLatin1String(GosswayKeyManager::saveKey), QJsonArray());
    keys.load();
    ASSERT_TRUE(waitUntil([&] { return !lastPeerLine.contains(cloudUuidText(mine.id)); }, kSyncDelay))
        << lastPeerLine.toStdString() << "\n" << logs();
    EXPECT_TRUE(lastPeerLine.contains(nodeKey('c'))) << "blocks stay";
    store->waitForWrites();
}
