// Our agent through a real forwarded agent channel: OpenSSH's client forwards
// the test host's agent channels to our agent socket, and programs on the host
// list and sign with our keys.
#include "OurAgentFixture.h"

#include "testhost/TestHost.h"

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::OurAgent;
using kestrow::test::TestHost;
using kestrow::test::ToolRun;

namespace {

class ForwardedAgent : public OurAgent {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        OurAgent::SetUp();
        auto started = TestHost::start();
        ASSERT_TRUE(started) << started.error().message.toStdString();
        host = std::move(*started);
    }

    // Runs a shell command on the host with our agent forwarded.
    ToolRun onHost(const QString &command, const QByteArray &input = {})
    {
        QStringList argv = host->sshCommand({command});
        argv.insert(1, "-A");
        const QString program = argv.takeFirst();
        return run(program, argv, input);
    }

    std::unique_ptr<TestHost> host;
};

// Signs stdin's public key's message on the host; prints the signature.
const QString kSignOnHost = QStringLiteral(
    "d=$(mktemp -d) && cat > \"$d/k.pub\" && printf 'forwarded\\n' > \"$d/m\" && "
    "ssh-keygen -q -Y sign -f \"$d/k.pub\" -n file \"$d/m\" && cat \"$d/m.sig\"; s=$?; rm -rf \"$d\"; exit $s");

} // namespace

TEST_F(ForwardedAgent, ListsOurKeysToTheHost)
{
    const ToolRun listed = onHost("ssh-add -L");
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QStringList lines = listed.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], keyData("ed25519_pass.pub").section(' ', 0, 1) + " deploy key");
    EXPECT_EQ(lines[1], keyData("rsa3072.pub").section(' ', 0, 1) + " old rsa");
}

TEST_F(ForwardedAgent, SignsOnTheHostWhatSshKeygenVerifies)
{
    const QString pub = keyData("ed25519_pass.pub").trimmed();
    const ToolRun signedRun = onHost(kSignOnHost, pub.toUtf8() + "\n");
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err.toStdString();
    ASSERT_TRUE(signedRun.out.startsWith("-----BEGIN SSH SIGNATURE-----"));

    const QString signers = writeFile("allowed_signers", ("tester " + pub.section(' ', 0, 1) + "\n").toUtf8());
    const QString sig = writeFile("m.sig", signedRun.out.toUtf8());
    const ToolRun verified =
        run("ssh-keygen", {"-Y", "verify", "-f", signers, "-I", "tester", "-n", "file", "-s", sig}, "forwarded\n");
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0].keyName, "deploy key");
    EXPECT_EQ(log, QStringList{"agent: signed with “deploy key” (ssh-ed25519)"});
}

TEST_F(ForwardedAgent, ADeniedSignatureFailsOnTheHostWithOneLogLine)
{
    answer = AgentSignAnswer::Deny;
    const ToolRun signedRun = onHost(kSignOnHost, keyData("ed25519_pass.pub").toUtf8());
    EXPECT_NE(signedRun.exitCode, 0);
    EXPECT_FALSE(signedRun.out.contains("BEGIN SSH SIGNATURE"));
    EXPECT_EQ(log, QStringList{"agent: signature denied (denied)"});
}
