// Server Mode end to end over the link, in network namespaces: computer A
// runs Server Mode's controller in front of the real OpenSSH server, with its
// bridge server in A; device B shares its key through sync, finds A's record,
// dials the record's address through a client tunnel in B and reaches A's
// shell with OpenSSH's client. Blocking B's key closes its open session.
// Skipped unless run as root with `ip netns` and sshd.
#include "ServerModeFakes.h"
#include "connect/ConnectionListModel.h"
#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "servermode/MyMacConnect.h"
#include "link/app/GosswayServer.h"
#include "link/library/RelayMap.h"
#include "link/support/BridgeLab.h"
#include "link/support/LocalHttpServer.h"
#include "support/AsyncTest.h"

#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using gossway::test::BridgeLab;
using gossway::test::LogLines;
using Kind = MacServerController::State::Kind;

namespace {

// The live server start, with the bridge server brought up inside A, where
// the test's sshd listens.
class LabServer : public ServerHandle {
public:
    explicit LabServer(std::shared_ptr<GosswayServer> s) : m(std::move(s)) {}
    QString address() const override { return m->address(); }
    std::optional<GosswayServerStatus> status() override { return m->status(); }
    Result<> setAllowed(const QStringList &keys) override
    {
        auto r = m->setAllowed(keys);
        if (!r)
            return std::unexpected(r.error().toError());
        return {};
    }
    void stop() override { m->stop(); }
    std::shared_ptr<GosswayServer> m;
};

CloudKeyRecord keyRecord(const QString &publicKey, const QUuid &deviceId)
{
    CloudKeyRecord r;
    r.id = QUuid::createUuid();
    r.publicKey = publicKey;
    r.name = QStringLiteral("travel");
    r.device = QStringLiteral("Laptop");
    r.platform = QStringLiteral("Linux");
    r.deviceId = deviceId;
    r.createdAt = QDateTime::currentDateTimeUtc();
    return r;
}

class ServerModeOverTheLink : public ::testing::Test {
protected:
    std::unique_ptr<BridgeLab> lab;
    gossway::NodePrivate bKey = gossway::newNodePrivate();
    gossway::NodePrivate stranger = gossway::newNodePrivate();

    // One store joins the two devices' sync controllers, as a shared folder would.
    std::shared_ptr<InMemoryKeyValueStore> store = std::make_shared<InMemoryKeyValueStore>();
    std::unique_ptr<CloudSync> syncA, syncB;
    FakeWorld world;
    std::unique_ptr<MacServerController> server;

    void SetUp() override
    {
        lab = std::make_unique<BridgeLab>();
        if (!lab->ready)
            GTEST_SKIP() << lab->why;
        auto makeSync = [&](const char *name) {
            CloudSyncServices services;
            services.hasPrivateKey = [](const QUuid &) -> Result<bool> { return true; };
            services.log = [](const QString &) {};
            services.underTests = true;
            auto s = std::make_unique<CloudSync>(store, UserDefaults::inMemory(),
                                                 CloudDevice{QString::fromLatin1(name), QStringLiteral("Linux")}, services);
            s->setEnabled(true);
            return s;
        };
        syncA = makeSync("A");
        syncB = makeSync("B");
        // B expands the short address in A's record through the relay map,
        // served here from inside B.
        gossway::DERPMap map;
        map.Regions[lab->region().RegionID] = lab->region();
        const std::string body = gossway::toJson(map).dump();
        lab->lab->in(lab->lab->b, [&] {
            relayMap = std::make_unique<gossway::test::LocalHttpServer>([body](const gossway::test::HttpRequest &) {
                return gossway::test::HttpResponse{200, "OK", {{"Content-Type", "application/json"}}, body};
            });
        });
        gossway_set_cache_dir(cacheDir.path().toUtf8().constData());
        gossway_set_derpmap_url(relayMap->url().c_str());
    }
    void TearDown() override
    {
        server.reset();
        lab.reset();
        relayMap.reset();
    }

    QTemporaryDir cacheDir;
    std::unique_ptr<gossway::test::LocalHttpServer> relayMap;

    // What one device wrote reaches the other.
    void deliver()
    {
        syncA->reloadSnapshot();
        syncB->reloadSnapshot();
    }

    MacServerController &startServerModeInA()
    {
        world.identity = QString::fromStdString(lab->identityText());
        MacServerDependencies deps = world.deps();
        BridgeLab *l = lab.get();
        deps.startServer = [l](const QString &identity, const QStringList &allowed) {
            return QtConcurrent::run([l, identity, allowed]() -> Result<std::shared_ptr<ServerHandle>> {
                GosswayResult<std::shared_ptr<GosswayServer>> started = std::unexpected(GosswayError::invalidResponse());
                l->lab->in(l->lab->a, [&] {
                    started = GosswayServer::start(identity, allowed.join(u','), 22, BridgeLab::SshPort, 0);
                });
                if (!started)
                    return std::unexpected(started.error().toError());
                return std::shared_ptr<ServerHandle>(std::make_shared<LabServer>(*started));
            });
        };
        server = std::make_unique<MacServerController>(deps, *syncA, UserDefaults::inMemory());
        server->setEnabled(true);
        EXPECT_TRUE(waitUntil([&] { return server->state().kind == Kind::on && !server->isStartPending(); }))
            << server->state().message.toStdString();
        return *server;
    }

    std::optional<CloudMacRecord> recordSeenByB() const
    {
        const auto macs = syncB->otherMacs();
        return macs.isEmpty() ? std::nullopt : std::optional(macs.first());
    }

    int64_t dial(const CloudMacRecord &record, const gossway::NodePrivate &key, int *port, std::string *err,
                 int timeoutMs = 20000)
    {
        int64_t h = 0;
        lab->lab->in(lab->lab->b, [&] {
            char *e = nullptr;
            h = gossway_forward_start(record.address.toUtf8().constData(), key.text().c_str(), 22, timeoutMs, port, &e);
            if (err)
                *err = e ? e : "";
            gossway_free(e);
        });
        return h;
    }
};

TEST_F(ServerModeOverTheLink, BsKeyReachesAsShellAndABlockClosesItsSession)
{
    // B shares its key before A starts; A admits it from the first moment.
    syncB->publishLocalKeys({keyRecord(QString::fromStdString(gossway::publicOf(bKey).text()), syncB->deviceId())});
    deliver();
    startServerModeInA();
    const QString bPublic = QString::fromStdString(gossway::publicOf(bKey).text());
    EXPECT_EQ(server->appliedAllowed(), QStringList({bPublic}));

    // A's record reaches B: serving, with its address and B's key allowed.
    deliver();
    const auto record = recordSeenByB();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->serving);
    EXPECT_EQ(record->address, *server->address());
    EXPECT_EQ(record->allowed, QStringList({bPublic}));
    EXPECT_FALSE(syncA->otherMacs().contains(*record)); // A does not list itself

    // B's connection list shows A under its computers, and opening it makes
    // the saved connection to A's address with B's key.
    {
        auto keychain = std::make_shared<InMemoryKeychain>();
        setKeychainBackend(keychain);
        auto defaultsB = UserDefaults::inMemory();
        SavedConnectionsManager storeB(defaultsB);
        ASSERT_TRUE(waitUntil([&] { return storeB.isLoaded(); }));
        SSHKeyManager sshKeys(defaultsB);
        GosswayKeyManager keysB(defaultsB);
        auto imported = keysB.importKey(QStringLiteral("travel"), QString::fromStdString(bKey.text()));
        ASSERT_TRUE(imported);
        ConnectionListServices services;
        services.savedConnections = &storeB;
        services.keyManager = &sshKeys;
        services.gosswayKeys = &keysB;
        services.cloud = syncB.get();
        services.defaults = defaultsB;
        ConnectionListModel list(services);
        std::optional<MyMacRow> row;
        for (const auto &r : list.rows()) {
            if (r.kind == ConnectionListModel::Row::Kind::MyMac && r.myMac && r.myMac->record)
                row = r.myMac;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->record->id, record->id);
        MyMacConnect open(&keysB, syncB.get());
        const MyMacNext next = open.next(*row, storeB);
        const auto *ask = std::get_if<MyMacNext::Ask>(&next.value);
        ASSERT_TRUE(ask);
        EXPECT_EQ(ask->saved.host, record->address);
        EXPECT_EQ(ask->saved.gosswayKeyId, imported->id);
        EXPECT_EQ(ask->saved.cloudServerId, record->id);
        setKeychainBackend(nullptr);
    }

    // B dials the record's address and reaches A's shell as the user.
    int port = 0;
    std::string err;
    const int64_t tunnel = dial(*record, bKey, &port, &err);
    ASSERT_NE(tunnel, 0) << err << LogLines::get().dump();
    std::string out;
    ASSERT_EQ(lab->ssh(uint16_t(port), "echo reached-$(whoami)", &out), 0) << out;
    EXPECT_NE(out.find("reached-" + lab->host->user().toStdString()), std::string::npos) << out;
    // First through the relay, then on the direct path between A and B.
    auto pathOf = [&] {
        const std::string status = BridgeLab::statusOf(tunnel);
        return status.empty() ? std::string() : nlohmann::json::parse(status).value("path", "");
    };
    ASSERT_TRUE(waitUntil([&] { return pathOf() == "direct"; })) << BridgeLab::statusOf(tunnel);
    ASSERT_EQ(lab->ssh(uint16_t(port), "echo direct", &out), 0) << out;

    // An open session, then B's user blocks the key: A drops it at once.
    const std::filesystem::path mark =
        lab->host->userHome().toStdString() + "/servermode-session-" + std::to_string(getpid());
    std::filesystem::remove(mark);
    auto session = std::async(std::launch::async, [&] {
        std::string text;
        const int rc = lab->ssh(uint16_t(port), "touch " + mark.string() + "; sleep 600", &text);
        return rc;
    });
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(mark); }));
    std::filesystem::remove(mark);
    // The panel marks B's key as connected while its session is open.
    server->checkStatus();
    ASSERT_TRUE(server->serverStatus());
    EXPECT_EQ(server->serverStatus()->connectedClientKeys(), QSet<QString>({bPublic}));
    syncB->block(bPublic, QStringLiteral("Laptop \u00B7 travel"), QStringLiteral("B"));
    deliver();
    EXPECT_TRUE(server->appliedAllowed().isEmpty());
    EXPECT_TRUE(world.notes.contains(QStringLiteral("Server Mode: 0 key(s) allowed")));
    ASSERT_EQ(session.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(session.get(), 0);
    // A new stream of the blocked key is refused too.
    EXPECT_NE(lab->ssh(uint16_t(port), "true", &out), 0);
    // A's record follows: no key allowed any more.
    EXPECT_TRUE(recordSeenByB()->allowed.isEmpty());
    gossway_forward_stop(tunnel);
}

TEST_F(ServerModeOverTheLink, AKeyNotInTheAllowListNeverGetsIn)
{
    syncB->publishLocalKeys({keyRecord(QString::fromStdString(gossway::publicOf(bKey).text()), syncB->deviceId())});
    deliver();
    startServerModeInA();
    deliver();
    const auto record = recordSeenByB();
    ASSERT_TRUE(record);
    int port = 0;
    std::string err;
    EXPECT_EQ(dial(*record, stranger, &port, &err, 5000), 0);
    EXPECT_EQ(port, 0);
    server->checkStatus();
    ASSERT_TRUE(server->serverStatus());
    EXPECT_TRUE(LogLines::get().has(server->serverStatus()->handle,
                                    "[engine] ignoring meow from " + gossway::publicOf(stranger).text()
                                        + ": not in allowedClients"))
        << LogLines::get().dump();
    EXPECT_TRUE(server->serverStatus()->clients.isEmpty());
}

} // namespace
