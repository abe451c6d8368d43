// Server Mode end to end over the link, in network namespaces: computer A
// runs Server Mode's controller in front of the real OpenSSH server, with its
// bridge server in A; device B shares its key through sync, finds A's record,
// dials the record's address through a client tunnel in B and reaches A's
// shell with OpenSSH's client. Blocking B's key closes its open session.
// Skipped unless run as root with `ip netns` and sshd.
#include "ServerModeLinkLab.h"
#include "connections/SavedConnectionsManager.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "platform/Keychain.h"
#include "servermode/MyMacConnect.h"

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

using namespace kestrow;
using namespace kestrow::test;
using gossway::test::BridgeLab;
using gossway::test::LogLines;

namespace {

class ServerModeOverTheLink : public ServerModeLinkLab {
protected:
    gossway::NodePrivate stranger = gossway::newNodePrivate();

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
        const std::optional<MyMacRow> row = myMacRow(list);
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
