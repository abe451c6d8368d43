// Server Mode end to end, as two computers: A and B each in a network
// namespace of its own, each with its own profile (user defaults, sync
// folder, key manager, sync controller), their sync folders joined by
// syncthing running inside each namespace. A runs Server Mode in front of
// the real OpenSSH server, with its bridge server in A; B finds A in its
// connection list, opens it, and its SSH session reaches A's shell through
// the link. Blocking B's key closes B's open stream at once.
// Skipped unless run as root with `ip netns`, sshd and syncthing.
#include "ServerModeLinkLab.h"
#include "SessionInNamespace.h"
#include "connect/ConnectionListModel.h"
#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "link/app/GosswayServer.h"
#include "link/library/RelayMap.h"
#include "link/support/BridgeLab.h"
#include "link/support/LocalHttpServer.h"
#include "platform/FolderKeyValueStore.h"
#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "servermode/MyMacConnect.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/AsyncTest.h"
#include "support/SyncthingPair.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdio>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using gossway::test::BridgeLab;
using gossway::test::NetnsLab;
using Kind = MacServerController::State::Kind;

namespace {

// Far beyond any propagation on a loaded machine; it only ends a test whose
// change never arrives.
constexpr auto kSyncLimit = std::chrono::minutes(2);

// One computer's own profile: its folders (the XDG ones, under `root`), user
// defaults, sync folder, Gossway keys and sync controller.
struct Computer {
    QString root;
    QString name;
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<FolderKeyValueStore> store;
    std::unique_ptr<GosswayKeyManager> keys;
    std::unique_ptr<CloudSync> sync;

    Computer(QString base, QString computerName) : root(std::move(base)), name(std::move(computerName))
    {
        for (const QString &dir : {configDir(), dataDir(), cacheDir()})
            (void)Paths::makePrivateFolder(dir);
        defaults = UserDefaults::forFile(configDir() + QStringLiteral("/defaults.json"));
    }
    QString configDir() const { return root + QStringLiteral("/config/Kestrow"); }
    QString dataDir() const { return root + QStringLiteral("/data/Kestrow"); }
    QString cacheDir() const { return root + QStringLiteral("/cache/Kestrow"); }
    // Where Kestrow keeps the shared folder, as on any computer.
    QString syncFolder() const { return dataDir() + QStringLiteral("/sync"); }

    // Once syncthing shares the folder: the store over it and the sync
    // controller, switched on and started as the app starts it.
    void startSync()
    {
        FolderKeyValueStore::Options options;
        options.rescanInterval = std::chrono::seconds(2);
        options.settleDelay = std::chrono::milliseconds(50);
        store = std::make_shared<FolderKeyValueStore>(syncFolder(), options);
        keys = std::make_unique<GosswayKeyManager>(defaults);
        CloudSyncServices services;
        services.underTests = false;
        services.keyDebounce = std::chrono::milliseconds(50);
        sync = std::make_unique<CloudSync>(store, defaults, CloudDevice{name, QStringLiteral("Linux")}, services);
        sync->setEnabled(true);
        sync->start(keys.get());
    }
    void stopSync()
    {
        sync.reset();
        keys.reset();
        if (store)
            store->waitForWrites();
        store.reset();
    }
};

class ServerModeOverTheLink : public ::testing::Test {
protected:
    std::unique_ptr<BridgeLab> lab;
    QTemporaryDir dir;
    std::unique_ptr<Computer> a, b;
    SyncthingPair syncthing;
    std::unique_ptr<gossway::test::LocalHttpServer> relayMap;
    FakeWorld world;
    std::unique_ptr<MacServerController> server;
    gossway::NodePrivate bKey = gossway::newNodePrivate();
    gossway::NodePrivate stranger = gossway::newNodePrivate();

    void SetUp() override
    {
        if (SyncthingPair::executable().isEmpty())
            GTEST_SKIP() << "syncthing is not installed (scripts/setup.sh installs it)";
        lab = std::make_unique<BridgeLab>();
        if (!lab->ready)
            GTEST_SKIP() << lab->why;
        ASSERT_TRUE(dir.isValid());
        a = std::make_unique<Computer>(dir.filePath(QStringLiteral("a")), QStringLiteral("A"));
        b = std::make_unique<Computer>(dir.filePath(QStringLiteral("b")), QStringLiteral("B"));
        // What is one per process (the connection log, the link library's
        // cache, the standard defaults) belongs to B, the computer the
        // user opens A from.
        for (const auto &[variable, sub] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_DATA_HOME", "/data"},
                                            std::pair{"XDG_CACHE_HOME", "/cache"}})
            qputenv(variable, (b->root + QLatin1String(sub)).toUtf8());
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        // The app's link set-up: the library's lines go to the connection
        // log (the lab took them for its own collector).
        gosswaySetUp();
        gossway_set_log_callback(&gosswayLogCallback);
        // Set up once per process: each test gives the library B's cache anew.
        gossway_set_cache_dir(gosswayCacheDir().toUtf8().constData());

        // Each computer's syncthing in its own namespace, over the veth
        // between them.
        for (auto [end, computer, ns, address] :
             {std::tuple{&syncthing.a, a.get(), lab->lab->a, NetnsLab::AddrA},
              std::tuple{&syncthing.b, b.get(), lab->lab->b, NetnsLab::AddrB}}) {
            end->home = computer->root + QStringLiteral("/syncthing");
            end->folder = computer->syncFolder();
            end->listenHost = QString::fromLatin1(address);
            end->netns = QString::fromStdString(ns);
        }
        const auto why = syncthing.start();
        ASSERT_FALSE(why) << why->toStdString();
        a->startSync();
        b->startSync();
        // B's saved connections find their keys in B's key store.
        setGosswayKeyDirectory(b->keys->directory());
        ASSERT_EQ(a->store->problem(), std::nullopt);
        ASSERT_EQ(b->store->problem(), std::nullopt);

        relayMap = serveRelayMapInB(*lab);
    }
    void TearDown() override
    {
        server.reset();
        syncthing.stop();
        for (Computer *c : {a.get(), b.get()})
            if (c)
                c->stopSync();
        lab.reset();
        relayMap.reset();
        setGosswayKeyDirectory(nullptr);
        setKeychainBackend(nullptr);
    }

    // Waits until what one computer wrote shows on the other, and says how
    // long it took to travel.
    bool travels(const std::string &what, const std::function<bool()> &arrived)
    {
        QElapsedTimer clock;
        clock.start();
        const bool done = waitUntil(arrived, kSyncLimit);
        std::printf("sync: %s: %lld ms\n", what.c_str(), static_cast<long long>(clock.elapsed()));
        RecordProperty("sync: " + what + " (ms)", std::to_string(clock.elapsed()));
        return done;
    }

    static bool hasKey(const CloudSync &sync, const QString &publicKey)
    {
        return std::any_of(sync.snapshot().keys.begin(), sync.snapshot().keys.end(),
                           [&](const CloudKeyRecord &k) { return k.publicKey == publicKey; });
    }

    // B's own key, made on B and shared through B's folder, until A has it.
    GosswayKey shareBsKey()
    {
        auto imported = b->keys->importKey(QStringLiteral("travel"), QString::fromStdString(bKey.text()));
        EXPECT_TRUE(imported) << imported.error().description().toStdString();
        const QString bPublic = QString::fromStdString(gossway::publicOf(bKey).text());
        EXPECT_TRUE(travels("B's key to A", [&] { return hasKey(*a->sync, bPublic); }));
        return imported ? *imported : GosswayKey();
    }

    MacServerController &startServerModeInA()
    {
        world.identity = QString::fromStdString(lab->identityText());
        MacServerDependencies deps = world.deps();
        deps.username = [user = lab->host->user()] { return user; };
        deps.startServer = startServerInA(lab.get());
        server = std::make_unique<MacServerController>(deps, *a->sync, a->defaults);
        server->setEnabled(true);
        EXPECT_TRUE(waitUntil([&] { return server->state().kind == Kind::on && !server->isStartPending(); }))
            << server->state().message.toStdString();
        return *server;
    }

    std::optional<CloudMacRecord> recordSeenByB() const
    {
        const auto macs = b->sync->otherMacs();
        return macs.isEmpty() ? std::nullopt : std::optional(macs.first());
    }

    // B's SSH sessions, made as the app makes them, in B, with one tunnel
    // pool as in the app.
    SSHSession::Services servicesOfB()
    {
        if (bServices)
            return *bServices;
        SSHSession::Services services;
        services.defaults = b->defaults;
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(b->dataDir() + QStringLiteral("/known-hosts.json"));
        services.log = [](const QString &line) { GosswayLog::shared().append(GosswayLog::Entry::make(0, line)); };
        // Each path change shows within a moment.
        services.tunnelPollInterval = std::chrono::milliseconds(100);
        bServices = sessionServicesIn(*lab->lab, lab->lab->b, std::move(services));
        return *bServices;
    }
    std::optional<SSHSession::Services> bServices;

    static bool logged(qint64 handle, const QString &part)
    {
        for (const GosswayLog::Entry &e : GosswayLog::shared().entries())
            if (e.handle == handle && e.line.contains(part))
                return true;
        return false;
    }
    static std::string logDump()
    {
        std::string text;
        for (const GosswayLog::Entry &e : GosswayLog::shared().entries())
            text += std::to_string(e.handle) + ": " + e.line.toStdString() + "\n";
        return text;
    }
};

TEST_F(ServerModeOverTheLink, BOpensAFromItsListReachesAsShellAndBlockingItsKeyClosesItsStream)
{
    const GosswayKey key = shareBsKey();
    const QString bPublic = QString::fromStdString(gossway::publicOf(bKey).text());
    startServerModeInA();
    EXPECT_EQ(server->appliedAllowed(), QStringList({bPublic}));

    // A's record reaches B: serving, with its address, its user and B's key allowed.
    ASSERT_TRUE(travels("A's record to B", [&] {
        const auto record = recordSeenByB();
        return record && record->serving && record->allowed.contains(bPublic);
    })) << syncthing.logs();
    const CloudMacRecord record = *recordSeenByB();
    EXPECT_EQ(record.address, *server->address());
    EXPECT_EQ(record.username, lab->host->user());
    EXPECT_TRUE(a->sync->otherMacs().isEmpty()) << "A does not list itself";

    // B's connection list shows A under "My Computers".
    SavedConnectionsManager saved(b->defaults);
    ASSERT_TRUE(waitUntil([&] { return saved.isLoaded(); }));
    saved.cloudMac = [&](const QUuid &id) { return b->sync->macRecord(id); };
    SSHKeyManager sshKeys(b->defaults);
    std::optional<SavedConnection> sheet;
    std::optional<std::pair<SSHConnectionInfo, SavedConnection>> opened;
    ConnectionListServices services;
    services.savedConnections = &saved;
    services.keyManager = &sshKeys;
    services.gosswayKeys = b->keys.get();
    services.cloud = b->sync.get();
    services.defaults = b->defaults;
    services.myMacs = std::make_shared<MyMacConnect>(b->keys.get(), b->sync.get());
    services.openSession = [&](const SSHConnectionInfo &info, const SavedConnection &entry) { opened.emplace(info, entry); };
    ConnectionListModel list(services);
    QObject::connect(&list, &ConnectionListModel::sheetRequested,
                     [&](std::optional<SavedConnection> draft, std::optional<SavedConnection> editing) {
                         sheet = editing ? editing : draft;
                     });
    auto rowOfA = [&]() -> std::optional<MyMacRow> {
        QString header;
        for (const auto &r : list.rows()) {
            if (r.kind == ConnectionListModel::Row::Kind::Header)
                header = r.text;
            else if (r.kind == ConnectionListModel::Row::Kind::MyMac && r.myMac && r.myMac->id == record.id
                     && header == QStringLiteral("My Computers"))
                return r.myMac;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(rowOfA());

    // Opening it the first time asks for the rest of the connection, made
    // from A's record with B's key; the user gives the login password.
    list.connectMyMac(*rowOfA());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->host, record.address);
    EXPECT_EQ(sheet->username, lab->host->user());
    EXPECT_EQ(sheet->gosswayKeyId, key.id);
    EXPECT_EQ(sheet->cloudServerId, record.id);
    ASSERT_TRUE(runTask(saved.add(*sheet, lab->host->password())).connection.id == sheet->id);
    // Opened again, it connects with the saved connection.
    sheet.reset();
    ASSERT_TRUE(rowOfA()->saved);
    list.connectMyMac(*rowOfA());
    EXPECT_FALSE(sheet);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->second.id, sheet->id);

    // B's SSH session through the link, as a new tab opens it.
    SSHSession session(servicesOfB());
    QStringList paths;
    QObject::connect(&session, &SSHSession::changed, [&] {
        if (const auto &status = session.tunnelStatus(); status && (paths.isEmpty() || paths.last() != status->path))
            paths << status->path;
    });
    QCoro::connect(session.connect(opened->first), &session, [] {});
    ASSERT_TRUE(waitUntil([&] { return session.isConnected() || session.error(); }, std::chrono::minutes(2)))
        << session.statusMessage().value_or(QString()).toStdString() << "\n" << logDump();
    ASSERT_TRUE(session.isConnected()) << session.error()->toStdString() << "\n" << logDump();
    auto who = runTask(session.link()->run(QStringLiteral("id -un")));
    ASSERT_TRUE(who) << who.error().message.toStdString();
    EXPECT_EQ(*who, lab->host->user() + QLatin1Char('\n'));

    // First through the relay, then on the direct path between A and B.
    ASSERT_FALSE(paths.isEmpty());
    EXPECT_EQ(paths.first(), QStringLiteral("derp"));
    ASSERT_TRUE(waitUntil([&] { return paths.last() == QStringLiteral("direct"); })) << paths.join(u' ').toStdString();
    who = runTask(session.link()->run(QStringLiteral("id -un")));
    ASSERT_TRUE(who) << who.error().message.toStdString();
    EXPECT_EQ(*who, lab->host->user() + QLatin1Char('\n'));

    // A's panel marks B's key as connected while its stream is open.
    server->checkStatus();
    ASSERT_TRUE(waitUntil([&] { return server->serverStatus().has_value(); }));
    EXPECT_EQ(server->serverStatus()->connectedClientKeys(), QSet<QString>({bPublic}));

    // A command that runs until its stream ends; then B's user blocks the
    // key: A refuses it at once, and the stream closes.
    std::optional<Result<QString>> endless;
    QCoro::connect(session.link()->run(QStringLiteral("sleep 600")), &session,
                   [&](Result<QString> r) { endless.emplace(std::move(r)); });
    b->sync->block(bPublic, QStringLiteral("Laptop \u00B7 travel"), b->name);
    ASSERT_TRUE(travels("B's block to A", [&] { return server->appliedAllowed().isEmpty(); })) << syncthing.logs();
    EXPECT_TRUE(world.notes.contains(QStringLiteral("Server Mode: 0 key(s) allowed")));
    ASSERT_TRUE(waitUntil([&] { return endless.has_value(); })) << logDump();
    EXPECT_FALSE(*endless);
    const qint64 serverHandle = server->serverStatus()->handle;
    EXPECT_TRUE(waitUntil([&] { return logged(serverHandle, QStringLiteral("closing a connection of revoked client")); }))
        << logDump();

    // A new session with the blocked key is refused too.
    SSHSession again(servicesOfB());
    QCoro::connect(again.connect(opened->first), &again, [] {});
    ASSERT_TRUE(waitUntil([&] { return again.isConnected() || again.error(); }, std::chrono::minutes(2)));
    EXPECT_FALSE(again.isConnected());

    // A's record follows on B: no key allowed any more.
    EXPECT_TRUE(travels("A's record after the block to B", [&] {
        const auto r = recordSeenByB();
        return r && r->allowed.isEmpty();
    }));
}

TEST_F(ServerModeOverTheLink, AKeyNotInTheAllowListNeverGetsIn)
{
    shareBsKey();
    startServerModeInA();
    ASSERT_TRUE(travels("A's record to B", [&] { return recordSeenByB().has_value(); })) << syncthing.logs();
    const CloudMacRecord record = *recordSeenByB();

    // A key that no device of the user shared dials A's address from B.
    TunnelKey strangerKey{QString::fromStdString(stranger.text()), record.address, 22};
    std::optional<GosswayResult<SharedRef<GosswayTunnel>>> tunnel;
    QCoro::connect(openTunnelIn(lab->lab.get(), lab->lab->b, strangerKey, 5), server.get(),
                   [&](GosswayResult<SharedRef<GosswayTunnel>> r) { tunnel.emplace(std::move(r)); });
    ASSERT_TRUE(waitUntil([&] { return tunnel.has_value(); }));
    EXPECT_FALSE(*tunnel);

    server->checkStatus();
    ASSERT_TRUE(waitUntil([&] { return server->serverStatus().has_value(); }));
    const qint64 handle = server->serverStatus()->handle;
    EXPECT_TRUE(waitUntil([&] {
        return logged(handle, QString::fromStdString("[engine] ignoring meow from " + gossway::publicOf(stranger).text()
                                                      + ": not in allowedClients"));
    })) << logDump();
    EXPECT_TRUE(server->serverStatus()->clients.isEmpty());
}

} // namespace
