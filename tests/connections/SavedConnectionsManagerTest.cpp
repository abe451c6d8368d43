#include "ConnectionsTestSupport.h"
#include "connections/KeychainStore.h"
#include "connections/SavedConnectionsManager.h"
#include "platform/UserDefaults.h"
#include "support/AsyncTest.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace kestrow;
using kestrow::test::runTask;

namespace {

SavedConnection host(const QString &name, const QString &hostName, const QString &user = "ann")
{
    SavedConnection c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.host = hostName;
    c.username = user;
    return c;
}

QString passwordOf(const QUuid &id)
{
    auto read = keychainRead(KeychainAccount::savedConnectionPassword(id));
    return read && *read ? **read : QStringLiteral("<none>");
}

} // namespace

class SavedConnectionsManagerTest : public test::KeychainFixture {
protected:
    std::unique_ptr<SavedConnectionsManager> makeManager()
    {
        auto m = std::make_unique<SavedConnectionsManager>(defaults);
        m->loginName = [] { return QStringLiteral("me"); };
        EXPECT_TRUE(test::waitUntil([&] { return m->isLoaded(); }));
        return m;
    }

    void store(const QJsonValue &value) { defaults->setValue(SavedConnectionsManager::saveKey, value); }
    QJsonValue stored() const { return defaults->value(SavedConnectionsManager::saveKey); }

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
};

TEST_F(SavedConnectionsManagerTest, NoStoredValueGivesAnEmptyLoadedList)
{
    auto m = std::make_unique<SavedConnectionsManager>(defaults);
    EXPECT_FALSE(m->isLoaded());
    QSignalSpy loaded(m.get(), &SavedConnectionsManager::isLoadedChanged);
    ASSERT_TRUE(test::waitUntil([&] { return m->isLoaded(); }));
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_TRUE(m->connections().isEmpty());
    EXPECT_FALSE(defaults->contains(SavedConnectionsManager::saveKey));
}

TEST_F(SavedConnectionsManagerTest, TheListLoadsNewestFirstWithUndatedEntriesLastInStoredOrder)
{
    QJsonArray array;
    const QList<std::pair<QString, std::optional<double>>> rows = {
        {"u1", std::nullopt}, {"d100", 100.0}, {"u2", std::nullopt}, {"d300", 300.0}, {"d200", 200.0}};
    for (const auto &[name, date] : rows) {
        auto c = host(name, name);
        if (date)
            c.lastUsed = dateFromReferenceSeconds(*date);
        array.append(c.toJson());
    }
    store(array);
    auto m = makeManager();
    QStringList names;
    for (const auto &c : m->connections())
        names << c.name;
    EXPECT_EQ(names, (QStringList{"d300", "d200", "d100", "u1", "u2"}));
}

TEST_F(SavedConnectionsManagerTest, OneBadElementIsDroppedAndKeptAsideWhileTheOthersLoad)
{
    auto good1 = host("a", "a.example");
    auto good2 = host("b", "b.example");
    QJsonObject bad = host("c", "c.example").toJson();
    bad.remove("host");
    store(QJsonArray{good1.toJson(), bad, good2.toJson()});

    auto m = makeManager();
    ASSERT_EQ(m->connections().size(), 2);
    EXPECT_EQ(m->connections().at(0).name, "a");
    EXPECT_EQ(m->connections().at(1).name, "b");
    ASSERT_FALSE(m->setAsideKey().isEmpty());
    EXPECT_EQ(defaults->value(m->setAsideKey()), QJsonArray{bad});
    EXPECT_EQ(stored().toArray().size(), 2);

    // A second manager finds a clean list and sets nothing more aside.
    auto second = makeManager();
    EXPECT_EQ(second->connections().size(), 2);
    EXPECT_TRUE(second->setAsideKey().isEmpty());
}

TEST_F(SavedConnectionsManagerTest, AnUnreadableStoredValueIsSetAsideAndNotOverwrittenByTheNextSave)
{
    for (const QJsonValue &unreadable : {QJsonValue("not json ["), QJsonValue(QJsonObject{{"id", 1}}), QJsonValue(7)}) {
        defaults = UserDefaults::inMemory();
        store(unreadable);
        auto m = makeManager();
        EXPECT_TRUE(m->connections().isEmpty());
        ASSERT_FALSE(m->setAsideKey().isEmpty());
        EXPECT_TRUE(m->setAsideKey().startsWith("savedConnections.unreadable-"));
        runTask(m->add(host("new", "new.example")));
        EXPECT_EQ(defaults->value(m->setAsideKey()), unreadable);
        EXPECT_EQ(stored().toArray().size(), 1);
    }
}

TEST_F(SavedConnectionsManagerTest, AddingTheSameEndpointMergesIntoTheEntryAndKeepsItsIdAndPlace)
{
    auto m = makeManager();
    auto first = runTask(m->add(host("first", "web.example"))).connection;
    runTask(m->add(host("other", "other.example")));
    auto incoming = host("renamed", "web.example");
    incoming.authType = SavedConnection::AuthType::None;
    incoming.notifyEnabled = false;
    auto merged = runTask(m->add(incoming)).connection;
    EXPECT_EQ(merged.id, first.id);
    ASSERT_EQ(m->connections().size(), 2);
    EXPECT_EQ(m->connections().at(0).name, "renamed");
    EXPECT_EQ(m->connections().at(0).authType, SavedConnection::AuthType::None);
    EXPECT_FALSE(m->connections().at(0).notifyEnabled);
    EXPECT_GE(*merged.lastUsed, *first.lastUsed);

    runTask(m->add(host("upper", "WEB.example")));
    EXPECT_EQ(m->connections().size(), 3);
}

TEST_F(SavedConnectionsManagerTest, AddingAMacRecordMergesByItsCloudIdAndTakesItsAddress)
{
    auto m = makeManager();
    auto mac = host("Studio", "qvold");
    mac.cloudServerId = QUuid::createUuid();
    mac.transport = SavedConnection::Transport::Gossway;
    auto first = runTask(m->add(mac)).connection;
    auto incoming = host("Studio 2", "qvnew", "bob");
    incoming.port = 2200;
    incoming.cloudServerId = mac.cloudServerId;
    auto merged = runTask(m->add(incoming)).connection;
    EXPECT_EQ(merged.id, first.id);
    EXPECT_EQ(merged.host, "qvnew");
    EXPECT_EQ(merged.port, 2200);
    EXPECT_EQ(merged.username, "bob");
    EXPECT_EQ(merged.transport, SavedConnection::Transport::Gossway); // kept
    EXPECT_EQ(m->connections().size(), 1);
}

TEST_F(SavedConnectionsManagerTest, ThisMacStoredWithALoginLoadsInItsFixedFormAndLosesItsPassword)
{
    auto local = SavedConnection::thisMacEntry("someone");
    local.authType = SavedConnection::AuthType::PrivateKey;
    local.keyId = QUuid::createUuid();
    local.agentForwarding = true;
    local.notifyHostId = "kept";
    store(QJsonArray{local.toJson()});
    ASSERT_TRUE(keychainWrite("pw", KeychainAccount::savedConnectionPassword(local.id)));
    int saves = 0;
    QObject::connect(defaults.get(), &UserDefaults::valueChanged, [&](const QString &key) {
        saves += key == SavedConnectionsManager::saveKey;
    });

    auto m = makeManager();
    ASSERT_EQ(m->connections().size(), 1);
    const auto fixed = m->connections().at(0);
    EXPECT_EQ(fixed.authType, SavedConnection::AuthType::None);
    EXPECT_FALSE(fixed.keyId);
    EXPECT_FALSE(fixed.agentForwarding);
    EXPECT_EQ(fixed.username, "me");
    EXPECT_EQ(fixed.notifyHostId, "kept");
    // The keyring is asked off the event loop's thread.
    EXPECT_TRUE(test::waitUntil([&] { return passwordOf(local.id) == "<none>"; }));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(m->ensureThisMac().id, local.id);
}

TEST_F(SavedConnectionsManagerTest, EnsureThisMacCreatesTheEntryOnce)
{
    auto m = makeManager();
    auto local = m->ensureThisMac();
    EXPECT_EQ(local.name, "This Computer");
    EXPECT_EQ(local.username, "me");
    EXPECT_EQ(m->ensureThisMac().id, local.id);
    EXPECT_EQ(m->connections().size(), 1);
}

TEST_F(SavedConnectionsManagerTest, UpdatingWithAnEmptyPasswordKeepsItForPasswordLoginAndDropsItOtherwise)
{
    auto m = makeManager();
    auto entry = runTask(m->add(host("a", "a.example"), QStringLiteral("pw"))).connection;
    ASSERT_TRUE(runTask(m->update(entry, QString())));
    EXPECT_EQ(passwordOf(entry.id), "pw");
    ASSERT_TRUE(runTask(m->update(entry, std::nullopt)));
    EXPECT_EQ(passwordOf(entry.id), "pw");
    entry.authType = SavedConnection::AuthType::PrivateKey;
    ASSERT_TRUE(runTask(m->update(entry, QString())));
    EXPECT_EQ(passwordOf(entry.id), "<none>");
    EXPECT_EQ(m->connection(entry.id)->lastUsed, entry.lastUsed);
}

TEST_F(SavedConnectionsManagerTest, UpdatingAnUnknownIdAddsIt)
{
    auto m = makeManager();
    auto entry = host("a", "a.example");
    ASSERT_TRUE(runTask(m->update(entry, QStringLiteral("pw"))));
    EXPECT_TRUE(m->connection(entry.id));
    EXPECT_EQ(passwordOf(entry.id), "pw");
}

TEST_F(SavedConnectionsManagerTest, APasswordTheKeyringRefusesIsReportedAndTheEntryIsStillSaved)
{
    auto m = makeManager();
    keychain->setLocked(true);
    auto added = runTask(m->add(host("a", "a.example"), QStringLiteral("pw")));
    ASSERT_TRUE(added.passwordError);
    EXPECT_EQ(added.passwordError->code, int(KeychainErrorCode::Locked));
    EXPECT_EQ(stored().toArray().size(), 1);
    EXPECT_FALSE(runTask(m->update(added.connection, QStringLiteral("pw2"))));
    keychain->setLocked(false);

    keychain->setFailWrites(true);
    EXPECT_TRUE(runTask(m->add(host("b", "b.example"), QStringLiteral("pw"))).passwordError);
    EXPECT_EQ(stored().toArray().size(), 2);
    keychain->setFailWrites(false);
    EXPECT_FALSE(runTask(m->add(host("c", "c.example"), QStringLiteral("pw"))).passwordError);
}

TEST_F(SavedConnectionsManagerTest, ChangesToAMissingOrUnchangedEntrySaveNothing)
{
    auto m = makeManager();
    auto entry = runTask(m->add(host("a", "a.example"))).connection;
    int saves = 0;
    QObject::connect(defaults.get(), &UserDefaults::valueChanged, [&](const QString &) { ++saves; });
    m->markUsed(QUuid::createUuid());
    m->setNotifyEnabled(QUuid::createUuid(), false);
    m->setNotifyEnabled(entry.id, true);
    m->clearNotifyToken(entry.id);
    EXPECT_EQ(saves, 0);
    m->disableSignApproval(entry.id);
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(m->connection(entry.id)->agentAskBeforeSigning);
}

TEST_F(SavedConnectionsManagerTest, RemovingDeletesThePasswordEvenWithoutAnEntry)
{
    auto m = makeManager();
    auto entry = runTask(m->add(host("a", "a.example"), QStringLiteral("pw"))).connection;
    const QUuid stray = QUuid::createUuid();
    ASSERT_TRUE(keychainWrite("x", KeychainAccount::savedConnectionPassword(stray)));
    ASSERT_TRUE(runTask(m->remove(entry.id)));
    ASSERT_TRUE(runTask(m->remove(stray)));
    EXPECT_TRUE(m->connections().isEmpty());
    EXPECT_EQ(keychain->itemCount(), 0);
}

TEST_F(SavedConnectionsManagerTest, ManagersOverOneStoreSeeEachOthersChanges)
{
    auto a = makeManager();
    auto b = makeManager();
    auto one = runTask(a->add(host("one", "one.example"))).connection;
    ASSERT_EQ(b->connections().size(), 1);
    auto two = runTask(b->add(host("two", "two.example"))).connection;
    ASSERT_EQ(a->connections().size(), 2);
    a->setNotifyEnabled(one.id, false);
    EXPECT_EQ(b->connections().size(), 2);
    EXPECT_FALSE(b->connection(one.id)->notifyEnabled);
    EXPECT_TRUE(b->connection(two.id));
    EXPECT_EQ(stored().toArray().size(), 2);
}

TEST_F(SavedConnectionsManagerTest, ChangesMadeBeforeTheFirstLoadDoNotReplaceTheStoredList)
{
    store(QJsonArray{host("kept", "kept.example").toJson()});
    SavedConnectionsManager m(defaults);
    runTask(m.add(host("new", "new.example")));
    EXPECT_EQ(m.connections().size(), 2);
    EXPECT_EQ(stored().toArray().size(), 2);
}

TEST_F(SavedConnectionsManagerTest, ASavedPasswordSurvivesARestart)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("defaults.json");
    QUuid id;
    {
        defaults = UserDefaults::forFile(file);
        auto m = makeManager();
        id = runTask(m->add(host("a", "a.example"), QStringLiteral("s3cret"))).connection.id;
    }
    defaults.reset();
    UserDefaults::resetSharedStoresForTesting();
    defaults = UserDefaults::forFile(file);
    auto m = makeManager();
    ASSERT_EQ(m->connections().size(), 1);
    auto info = m->resolveById(id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->authMethod.asPassword()->password, "s3cret");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_FALSE(f.readAll().contains("s3cret"));
}
