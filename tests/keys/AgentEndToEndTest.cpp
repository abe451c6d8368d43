// Our agent, served on a local socket, driven by OpenSSH's own tools.
#include "OurAgentFixture.h"

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::OurAgent;
using kestrow::test::ToolRun;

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
    ASSERT_EQ(prompts.size(), 2) << "allowing one key is not allowing the other";
    EXPECT_EQ(prompts.value(0).keyName, "deploy key");
    EXPECT_EQ(prompts.value(0).username, std::nullopt) << "a file signature logs in as nobody";
    EXPECT_EQ(prompts.value(1).keyName, "old rsa");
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

TEST_F(OurAgent, AHostDeniedOnceIsAskedAgainWhenItRetriesEvenAfterAnotherKeyWasAllowed)
{
    answers = {AgentSignAnswer::Allow, AgentSignAnswer::Deny, AgentSignAnswer::Allow};
    const QString dataPath = writeFile("message", "data\n");
    auto sign = [&](const char *key) {
        QFile::remove(dataPath + ".sig");
        const QString pubPath = writeFile(QString(key) + ".pub", keyData(QString(key) + ".pub").trimmed().toUtf8() + "\n");
        const ToolRun r = run("ssh-keygen", {"-Y", "sign", "-f", pubPath, "-n", "file", dataPath});
        return r.exitCode == 0 && QFile::exists(dataPath + ".sig");
    };

    EXPECT_TRUE(sign("ed25519_pass"));
    EXPECT_FALSE(sign("rsa3072")) << "the other key asks, and the user denies it";
    EXPECT_EQ(prompts.size(), 2);
    EXPECT_TRUE(sign("rsa3072")) << "the retry asks again, and this time the user allows it";
    EXPECT_EQ(prompts.size(), 3);
    EXPECT_TRUE(sign("rsa3072"));
    EXPECT_TRUE(sign("ed25519_pass"));
    EXPECT_EQ(prompts.size(), 3) << "each allowed key holds for the rest of the session";
    EXPECT_EQ(log.count("agent: signature denied (denied)"), 1);
}
