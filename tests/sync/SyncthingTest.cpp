// Two computers, each with its own sync folder, joined by Debian's syncthing:
// two instances on 127.0.0.1 with their own homes, introduced to each other
// here, with no discovery, relays or other traffic beyond loopback. This
// process is one computer; tests/sync/SyncPeer.cpp, in a process of its own,
// is the other.
#include "link/app/GosswayKeyManager.h"
#include "platform/FolderKeyValueStore.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"
#include "sync/CloudSync.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;
using kestrow::test::waitUntil;

namespace {

constexpr auto kSyncDelay = std::chrono::minutes(3);

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

struct Syncthing {
    QString home;
    QString folder;
    QString deviceId;
    quint16 listenPort = 0;
    quint16 guiPort = 0;
    std::unique_ptr<QProcess> process;
};

QString config(const Syncthing &self, const Syncthing &other)
{
    const QString device = QStringLiteral(
        "<device id=\"%1\" name=\"%2\" compression=\"metadata\" introducer=\"false\">"
        "<address>tcp://127.0.0.1:%3</address><autoAcceptFolders>false</autoAcceptFolders></device>\n");
    return QStringLiteral(
               "<configuration version=\"36\">\n"
               "<folder id=\"kestrow-sync\" label=\"Kestrow\" path=\"%1\" type=\"sendreceive\" "
               "rescanIntervalS=\"2\" fsWatcherEnabled=\"true\" fsWatcherDelayS=\"1\" ignorePerms=\"false\">"
               "<filesystemType>basic</filesystemType><device id=\"%2\"></device><device id=\"%3\"></device>"
               "<minDiskFree unit=\"%\">0</minDiskFree></folder>\n")
               .arg(self.folder, self.deviceId, other.deviceId)
           + device.arg(self.deviceId, QStringLiteral("self"), QString::number(self.listenPort))
           + device.arg(other.deviceId, QStringLiteral("other"), QString::number(other.listenPort))
           + QStringLiteral("<gui enabled=\"true\" tls=\"false\"><address>127.0.0.1:%1</address>"
                            "<apikey>kestrow-test</apikey></gui>\n"
                            "<options><listenAddress>tcp://127.0.0.1:%2</listenAddress>"
                            "<globalAnnounceEnabled>false</globalAnnounceEnabled>"
                            "<localAnnounceEnabled>false</localAnnounceEnabled>"
                            "<relaysEnabled>false</relaysEnabled><natEnabled>false</natEnabled>"
                            "<stunKeepaliveStartS>0</stunKeepaliveStartS><stunServer></stunServer>"
                            "<startBrowser>false</startBrowser><urAccepted>-1</urAccepted>"
                            "<autoUpgradeIntervalH>0</autoUpgradeIntervalH>"
                            "<crashReportingEnabled>false</crashReportingEnabled>"
                            "<reconnectionIntervalS>1</reconnectionIntervalS>"
                            "<minHomeDiskFree unit=\"%\">0</minHomeDiskFree></options>\n"
                            "</configuration>\n")
                 .arg(QString::number(self.guiPort), QString::number(self.listenPort));
}

class SyncthingPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        syncthing = QStandardPaths::findExecutable(QStringLiteral("syncthing"));
        if (syncthing.isEmpty())
            GTEST_SKIP() << "syncthing is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(dir.isValid());
        prepare(a, QStringLiteral("a"));
        prepare(b, QStringLiteral("b"));
        start(a, b);
        start(b, a);
    }

    void TearDown() override
    {
        for (Syncthing *s : {&a, &b}) {
            if (s->process && s->process->state() != QProcess::NotRunning) {
                s->process->terminate();
                if (!s->process->waitForFinished(10000))
                    s->process->kill();
                s->process->waitForFinished(5000);
            }
        }
        if (peer && peer->state() != QProcess::NotRunning) {
            peer->write("quit\n");
            if (!peer->waitForFinished(10000))
                peer->kill();
        }
    }

    void prepare(Syncthing &s, const QString &name)
    {
        s.home = dir.path() + "/" + name + "/syncthing";
        // The folder as Kestrow makes it, with the marker syncthing expects.
        s.folder = dir.path() + "/" + name + "/Kestrow/sync";
        ASSERT_TRUE(QDir().mkpath(s.folder + "/.stfolder"));
        ::chmod(QFile::encodeName(s.folder).constData(), 0700);
        QProcess generate;
        generate.setProcessEnvironment(environment(s));
        generate.start(syncthing, {"generate", "--home=" + s.home, "--no-default-folder"});
        ASSERT_TRUE(generate.waitForFinished(60000));
        const QString out = QString::fromUtf8(generate.readAllStandardOutput() + generate.readAllStandardError());
        const auto match = QRegularExpression(QStringLiteral("Device ID: ([A-Z0-9-]+)")).match(out);
        ASSERT_TRUE(match.hasMatch()) << out.toStdString();
        s.deviceId = match.captured(1);
        s.listenPort = freePort();
        s.guiPort = freePort();
    }

    QProcessEnvironment environment(const Syncthing &s) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QFileInfo(s.home).path());
        env.insert("STNODEFAULTFOLDER", "1");
        env.insert("STNOUPGRADE", "1");
        env.insert("STNORESTART", "1");
        return env;
    }

    void start(Syncthing &self, const Syncthing &other)
    {
        QFile file(self.home + "/config.xml");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(config(self, other).toUtf8());
        file.close();
        self.process = std::make_unique<QProcess>();
        self.process->setProcessEnvironment(environment(self));
        self.process->setProcessChannelMode(QProcess::MergedChannels);
        self.process->start(syncthing, {"serve", "--home=" + self.home, "--no-browser", "--no-restart",
                                        "--no-upgrade", "--logflags=0"});
        ASSERT_TRUE(self.process->waitForStarted(30000));
    }

    // What both instances said, for a failure message.
    std::string logs()
    {
        std::string text;
        for (Syncthing *s : {&a, &b})
            text += "--- syncthing " + s->deviceId.left(7).toStdString() + "\n"
                    + s->process->readAll().toStdString();
        if (peer)
            text += "--- peer\n" + peer->readAllStandardError().toStdString();
        return text;
    }

    QString syncthing;
    QTemporaryDir dir;
    Syncthing a, b;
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
