#include "KeyTestSupport.h"

#include "keys/AgentPrivateKey.h"
#include "keys/AppKeySource.h"
#include "keys/SSHKey.h"
#include "keys/SSHKeyManager.h"
#include "keys/SshWire.h"
#include "keys/SystemAgentSource.h"

#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

#include "support/AsyncTest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThreadPool>
#include <QtConcurrent>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::runTask;

namespace {

// A real OpenSSH ssh-agent on a socket of its own, holding the plain test keys.
class RealAgent {
public:
    RealAgent()
    {
        socketPath = dir.filePath("agent.sock");
        agent.start("ssh-agent", {"-D", "-a", socketPath});
        ready = agent.waitForStarted() && kestrow::test::waitUntil([&] { return QFile::exists(socketPath); });
    }
    ~RealAgent()
    {
        agent.kill();
        agent.waitForFinished();
    }

    // ssh-add refuses keys that others can read, so each goes in as a 0600 copy.
    bool add(const QString &name)
    {
        const QString path = dir.filePath(name);
        QFile::remove(path);
        if (!QFile::copy(kestrow::test::keyDataPath(name), path))
            return false;
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("SSH_AUTH_SOCK", socketPath);
        int rc = -1;
        kestrow::test::runTool("ssh-add", {"-q", path}, env, &rc);
        return rc == 0;
    }

    QTemporaryDir dir;
    QString socketPath;
    QProcess agent;
    bool ready = false;
};

QByteArray pubBlob(const QString &name)
{
    return QByteArray::fromBase64(keyData(name + ".pub").section(' ', 1, 1).toLatin1());
}

QByteArray algorithmOf(const QByteArray &signature)
{
    SshWireReader r(signature);
    return r.readString().value_or(QByteArrayView()).toByteArray();
}

AppKeySource::Loader fixedLoader(QList<AgentKeyMaterial> materials)
{
    return [materials]() -> QCoro::Task<QList<AgentKeyMaterial>> { co_return materials; };
}

// An in-memory keychain that counts the reads of private texts.
class CountingKeychain : public InMemoryKeychain {
public:
    int privateReads = 0;
    Result<std::optional<QString>> read(const QString &account) override
    {
        if (account.startsWith("Kestrow.sshkey.priv."))
            ++privateReads;
        return InMemoryKeychain::read(account);
    }
};

// The key store over an in-memory keychain, and a session's source over it.
struct StoredKeys {
    StoredKeys()
    {
        setKeychainBackend(keychain);
        manager = std::make_unique<SSHKeyManager>(UserDefaults::inMemory());
    }
    ~StoredKeys() { setKeychainBackend(nullptr); }

    std::optional<SSHKey> store(const QString &name, const QString &file, std::optional<QString> passphrase,
                                std::optional<SSHKey> existing = std::nullopt)
    {
        auto key = runTask(manager->storeKey(name, keyData(file), passphrase, "", existing));
        return key ? std::optional<SSHKey>(*key) : std::nullopt;
    }
    QList<QByteArray> offeredBlobs()
    {
        QList<QByteArray> blobs;
        for (const AgentIdentity &id : runTask(source->listIdentities()).value_or(QList<AgentIdentity>()))
            blobs.append(id.blob);
        return blobs;
    }
    bool signs(const QString &file)
    {
        auto signature = runTask(source->sign(pubBlob(file), "data", 4));
        return signature && signature->blob;
    }

    std::shared_ptr<CountingKeychain> keychain = std::make_shared<CountingKeychain>();
    std::unique_ptr<SSHKeyManager> manager;
    std::shared_ptr<AppKeySource> source;
};

} // namespace

TEST(SystemAgentSource, ListsTheBlobsOfARealAgent)
{
    RealAgent agent;
    ASSERT_TRUE(agent.ready);
    ASSERT_TRUE(agent.add("ed25519"));
    ASSERT_TRUE(agent.add("rsa3072"));
    SystemAgentSource source(agent.socketPath);
    auto ids = runTask(source.listIdentities());
    ASSERT_TRUE(ids) << ids.error().message.toStdString();
    ASSERT_EQ(ids->size(), 2);
    EXPECT_EQ(ids->at(0).blob, pubBlob("ed25519"));
    EXPECT_EQ(ids->at(0).comment, "plain ed25519");
    EXPECT_EQ(ids->at(1).blob, pubBlob("rsa3072"));
}

TEST(SystemAgentSource, RelaysSignaturesEqualToOurOwnSigner)
{
    RealAgent agent;
    ASSERT_TRUE(agent.ready);
    ASSERT_TRUE(agent.add("ed25519"));
    ASSERT_TRUE(agent.add("rsa3072"));
    SystemAgentSource source(agent.socketPath);
    const QByteArray data = SshWireWriter().string("session id").byte(50).string("alice").string("ssh-connection").string("publickey").take();

    struct Case {
        const char *key;
        quint32 flags;
        const char *algorithm;
    };
    for (const Case &c : {Case{"ed25519", 0, "ssh-ed25519"}, Case{"ed25519", 2, "ssh-ed25519"},
                          Case{"rsa3072", 0, "ssh-rsa"}, Case{"rsa3072", 2, "rsa-sha2-256"},
                          Case{"rsa3072", 4, "rsa-sha2-512"}}) {
        SCOPED_TRACE(std::string(c.key) + " flags " + std::to_string(c.flags));
        auto theirs = runTask(source.sign(pubBlob(c.key), data, c.flags));
        ASSERT_TRUE(theirs);
        ASSERT_TRUE(theirs->blob);
        EXPECT_EQ(algorithmOf(*theirs->blob), c.algorithm);
        auto ours = AgentPrivateKey::parse(keyData(c.key), std::nullopt)->sign(data, c.flags);
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, *theirs->blob) << "byte for byte what ssh-agent signs";
    }

    auto unknown = runTask(source.sign(pubBlob("ecdsa"), data, 0));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->blob) << "the agent's failure reply means no signature";
}

TEST(SystemAgentSource, ReportsAnUnreachableAgent)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath("nothing-here");
    auto ids = runTask(SystemAgentSource(missing).listIdentities());
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message, "system ssh-agent unavailable (" + missing + ": No such file or directory)");

    // The whole path and its zero must fit the socket address (108 bytes here).
    const QString longest = "/" + QString(106, 'x');
    auto fits = SystemAgentSource::exchange(longest, AgentMessage::requestIdentities());
    EXPECT_FALSE(fits.error().message.endsWith(": path too long)"));
    const QString tooLong = longest + "x";
    auto refused = SystemAgentSource::exchange(tooLong, AgentMessage::requestIdentities());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "system ssh-agent unavailable (" + tooLong + ": path too long)");
}

TEST(SystemAgentSource, HandlesAnAgentThatClosesOrFails)
{
    QTemporaryDir dir;
    QLocalServer server;
    ASSERT_TRUE(server.listen(dir.filePath("fake.sock")));
    bool answer = false; // first: read the request and close; later: reply failure
    QObject::connect(&server, &QLocalServer::newConnection, [&] {
        while (QLocalSocket *s = server.nextPendingConnection()) {
            QObject::connect(s, &QLocalSocket::readyRead, s, [s, &answer] {
                s->readAll();
                if (!answer) {
                    s->disconnectFromServer();
                    return;
                }
                s->write(QByteArray::fromHex("0000000105"));
                s->flush();
            });
        }
    });
    SystemAgentSource source(server.fullServerName());
    auto closed = runTask(source.listIdentities());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message,
              "system ssh-agent unavailable (" + server.fullServerName() + ": closed before replying)");
    answer = true;
    auto empty = runTask(source.listIdentities());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
}

TEST(AppKeySource, OffersKeysThatReadAndSignsWithThem)
{
    const QUuid good = QUuid::createUuid(), locked = QUuid::createUuid(), wrong = QUuid::createUuid();
    AppKeySource source(fixedLoader({
        {good, "laptop", keyData("rsa3072"), QString()}, // an empty passphrase is none
        {wrong, "wrong pass", keyData("ed25519_pass"), QString("nope")},
        {locked, "locked", keyData("ed25519_pass"), QString("correct horse")},
    }));
    auto ids = runTask(source.listIdentities());
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 2);
    EXPECT_EQ(ids->at(0), (AgentIdentity{pubBlob("rsa3072"), "laptop"}));
    EXPECT_EQ(ids->at(1), (AgentIdentity{pubBlob("ed25519_pass"), "locked"}));

    auto rsa = runTask(source.sign(pubBlob("rsa3072"), "data", 4));
    ASSERT_TRUE(rsa && rsa->blob);
    EXPECT_EQ(algorithmOf(*rsa->blob), "rsa-sha2-512");
    auto ed = runTask(source.sign(pubBlob("ed25519_pass"), "data", 2));
    ASSERT_TRUE(ed && ed->blob);
    EXPECT_EQ(algorithmOf(*ed->blob), "ssh-ed25519");
    auto none = runTask(source.sign(pubBlob("ed25519"), "data", 0));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->blob);
}

TEST(AppKeySource, ReadsAndParsesEachStoredKeyOnceForTheSession)
{
    StoredKeys store;
    ASSERT_TRUE(store.store("laptop", "ed25519_pass", "correct horse"));
    ASSERT_TRUE(store.store("old", "rsa3072", std::nullopt));
    store.source = AppKeySource::forStoredKeys(*store.manager);
    store.keychain->privateReads = 0;

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(store.offeredBlobs(), (QList<QByteArray>{pubBlob("rsa3072"), pubBlob("ed25519_pass")}));
        EXPECT_TRUE(store.signs("ed25519_pass"));
        EXPECT_TRUE(store.signs("rsa3072"));
    }
    EXPECT_EQ(store.keychain->privateReads, 2) << "one keychain read per key, not one per request";
    EXPECT_EQ(store.source->parsedKeyCount(), 2);
}

TEST(AppKeySource, AnEditedOrRemovedKeyDropsItsParsedCopyAtOnce)
{
    StoredKeys store;
    auto key = store.store("laptop", "ed25519", std::nullopt);
    ASSERT_TRUE(key);
    store.source = AppKeySource::forStoredKeys(*store.manager);
    EXPECT_TRUE(store.signs("ed25519"));
    EXPECT_EQ(store.source->parsedKeyCount(), 1);

    // The user pastes another private key into the same entry.
    key = store.store("laptop", "rsa3072", std::nullopt, key);
    ASSERT_TRUE(key);
    EXPECT_EQ(store.source->parsedKeyCount(), 0) << "the edit drops the old key from memory";
    EXPECT_EQ(store.offeredBlobs(), QList<QByteArray>{pubBlob("rsa3072")});
    EXPECT_FALSE(store.signs("ed25519")) << "the replaced key signs nothing any more";
    EXPECT_TRUE(store.signs("rsa3072"));

    store.manager->remove({0});
    EXPECT_EQ(store.source->parsedKeyCount(), 0) << "the removal drops it from memory";
    EXPECT_TRUE(store.offeredBlobs().isEmpty());
    EXPECT_FALSE(store.signs("rsa3072"));
}

TEST(AppKeySource, AKeyWhoseTextChangesBetweenLoadsIsParsedAgain)
{
    const QUuid id = QUuid::createUuid();
    int loads = 0;
    AppKeySource source([&]() -> QCoro::Task<QList<AgentKeyMaterial>> {
        ++loads;
        const QString file = loads == 1 ? "ed25519" : "rsa3072";
        co_return QList<AgentKeyMaterial>{{id, "same id", keyData(file), std::nullopt}};
    });
    auto first = runTask(source.listIdentities());
    ASSERT_TRUE(first && first->size() == 1);
    EXPECT_EQ(first->at(0).blob, pubBlob("ed25519"));
    auto second = runTask(source.listIdentities());
    ASSERT_TRUE(second && second->size() == 1);
    EXPECT_EQ(second->at(0).blob, pubBlob("rsa3072"));
}

TEST(AgentSocketPath, FollowsTheSettingThenTheEnvironment)
{
    const QHash<QString, QString> env{{"SSH_AUTH_SOCK", "~/agent.sock"}};
    EXPECT_EQ(resolveSocketPath("  ~/.ssh/agent \n", env), QDir::homePath() + "/.ssh/agent");
    EXPECT_EQ(resolveSocketPath("/run/agent", {}), QString("/run/agent"));
    EXPECT_EQ(resolveSocketPath(" ", env), QString("~/agent.sock"));
    EXPECT_EQ(resolveSocketPath("", {}), std::nullopt);
    EXPECT_EQ(resolveSocketPath("", {{"SSH_AUTH_SOCK", ""}}), std::nullopt);
}

TEST(AgentSocketPath, ReadsTheFirstLinkLineOfTheScript)
{
    EXPECT_EQ(linkedAgentSocketPath("hello\nkestrow-agent: linked /tmp/a.sock \n"), QString("/tmp/a.sock"));
    EXPECT_EQ(linkedAgentSocketPath("kestrow-agent: linked  \t\nkestrow-agent: linked /tmp/b\n"), std::nullopt);
    EXPECT_EQ(linkedAgentSocketPath("nothing\r\n"), std::nullopt);
}

// An agent that takes the connection and never answers (hung, or waiting for
// a touch nobody gives): the request fails at its deadline, and meanwhile
// Qt's global pool, which CPU work and other calls share, stays free.
TEST(SystemAgentSourceDeadline, AHungAgentFailsAtItsDeadlineAndHoldsNoThreadOfTheGlobalPool)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("agent.sock"));
    QLocalServer hung;
    ASSERT_TRUE(hung.listen(path));
    kestrow::test::GlobalPoolHold oneThread(false);

    SystemAgentSource source(path, 3000);
    std::optional<Result<QList<AgentIdentity>>> listed;
    QElapsedTimer clock;
    clock.start();
    auto asking = kestrow::test::resultInto(source.listIdentities(), listed);
    QFuture<int> other = QtConcurrent::run([] { return 7; });
    EXPECT_TRUE(kestrow::test::waitUntil([&] { return other.isFinished(); }, std::chrono::seconds(2)))
        << "the hung agent holds the global pool";
    EXPECT_FALSE(listed.has_value());
    ASSERT_TRUE(kestrow::test::waitUntil([&] { return listed.has_value(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(*listed);
    EXPECT_TRUE(listed->error().message.contains(QStringLiteral("no answer within 3 seconds")))
        << listed->error().message.toStdString();
    EXPECT_GE(clock.elapsed(), 2500);
}
