#include "KeyTestSupport.h"

#include "keys/AgentPrivateKey.h"
#include "keys/AppKeySource.h"
#include "keys/SSHKey.h"
#include "keys/SshWire.h"
#include "keys/SystemAgentSource.h"

#include "support/AsyncTest.h"

#include <QDir>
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
