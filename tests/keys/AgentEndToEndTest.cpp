// Our agent, served on a local socket, driven by OpenSSH's own tools.
#include "KeyTestSupport.h"
#include "LocalAgentServer.h"

#include "keys/AgentForwardingService.h"
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"

#include "support/AsyncTest.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrow;
using kestrow::test::keyData;

namespace {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class OurAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QList<AgentKeyMaterial> materials{
            {QUuid::createUuid(), "deploy key", keyData("ed25519_pass"), QString("correct horse")},
            {QUuid::createUuid(), "old rsa", keyData("rsa3072"), std::nullopt},
        };
        auto source = std::make_shared<AppKeySource>([materials]() -> QCoro::Task<QList<AgentKeyMaterial>> {
            co_return materials;
        });
        coordinator = std::make_unique<AgentSignCoordinator>(true, std::chrono::seconds(60));
        coordinator->setLog([this](const QString &line) { log.append(line); });
        // Plays the user: answers each prompt once the event loop runs again.
        coordinator->setOnPromptChange([this](const std::optional<AgentSignRequest> &r) {
            if (!r)
                return;
            prompts.append(*r);
            QTimer::singleShot(0, coordinator.get(), [this] { coordinator->resolve(answer); });
        });
        service = std::make_shared<AgentForwardingService>(
            source, [this](AgentSignRequest r) { return coordinator->request(std::move(r)); },
            [this](const QString &line) { log.append(line); });
        server = std::make_unique<kestrow::test::LocalAgentServer>(service, dir.filePath("agent.sock"));
        ASSERT_TRUE(server->listening());
    }

    // Runs a tool against our agent without blocking the event loop that serves it.
    ToolRun run(const QString &program, const QStringList &args, const QByteArray &input = {})
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("SSH_AUTH_SOCK", server->path());
        env.remove("SSH_ASKPASS");
        env.remove("DISPLAY");
        p.setProcessEnvironment(env);
        p.start(program, args);
        p.write(input);
        p.closeWriteChannel();
        kestrow::test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    }

    QTemporaryDir dir;
    std::unique_ptr<AgentSignCoordinator> coordinator;
    std::shared_ptr<AgentForwardingService> service;
    std::unique_ptr<kestrow::test::LocalAgentServer> server;
    AgentSignAnswer answer = AgentSignAnswer::Allow;
    QStringList log;
    QList<AgentSignRequest> prompts;
};

} // namespace

TEST_F(OurAgent, ListsItsKeysToSshAdd)
{
    const ToolRun listed = run("ssh-add", {"-L"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QStringList lines = listed.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], keyData("ed25519_pass.pub").section(' ', 0, 1) + " deploy key");
    EXPECT_EQ(lines[1], keyData("rsa3072.pub").section(' ', 0, 1) + " old rsa");
}

TEST_F(OurAgent, SignsWhatSshKeygenVerifies)
{
    for (const char *key : {"ed25519_pass", "rsa3072"}) {
        SCOPED_TRACE(key);
        const QString pub = keyData(QString(key) + ".pub").trimmed();
        const QString pubPath = writeFile(QString(key) + ".pub", pub.toUtf8() + "\n");
        const QString dataPath = writeFile("message", "a message to sign\n");
        QFile::remove(dataPath + ".sig");
        const ToolRun signedRun = run("ssh-keygen", {"-Y", "sign", "-f", pubPath, "-n", "file", dataPath});
        ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err.toStdString();

        const QString signers = writeFile("allowed_signers", ("tester " + pub.section(' ', 0, 1) + "\n").toUtf8());
        const ToolRun verified = run("ssh-keygen", {"-Y", "verify", "-f", signers, "-I", "tester", "-n", "file", "-s",
                                                    dataPath + ".sig"},
                                     "a message to sign\n");
        EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString() << verified.out.toStdString();
    }
    EXPECT_EQ(prompts.size(), 1) << "an approval holds for the rest of the session";
    EXPECT_EQ(prompts.value(0).keyName, "deploy key");
    EXPECT_EQ(prompts.value(0).username, std::nullopt) << "a file signature logs in as nobody";
    EXPECT_TRUE(log.contains("agent: signed with “deploy key” (ssh-ed25519)"));
    EXPECT_TRUE(log.contains("agent: signed with “old rsa” (rsa-sha2-512)"));
}

TEST_F(OurAgent, RefusesADeniedSignatureWithOneLogLine)
{
    answer = AgentSignAnswer::Deny;
    const QString pub = keyData("ed25519_pass.pub").trimmed();
    const QString pubPath = writeFile("k.pub", pub.toUtf8() + "\n");
    const QString dataPath = writeFile("message", "data\n");
    const ToolRun signedRun = run("ssh-keygen", {"-Y", "sign", "-f", pubPath, "-n", "file", dataPath});
    EXPECT_NE(signedRun.exitCode, 0);
    EXPECT_FALSE(QFile::exists(dataPath + ".sig"));
    EXPECT_EQ(log, QStringList{"agent: signature denied (denied)"});
}
