// Our agent on real forwarded agent channels: the SSH client layer logs in to
// the test host with agent forwarding, and programs on the host list and sign
// with the application's keys through it.
#include "OurAgentFixture.h"

#include "keys/SshAgentChannelStream.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/SshClient.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <algorithm>

using namespace kestrow;
using kestrow::test::keyData;
using kestrow::test::OurAgent;
using kestrow::test::runTask;
using kestrow::test::TestHost;

namespace {

class ForwardedAgent : public OurAgent {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        OurAgent::SetUp();
        KESTROW_START_TESTHOST(host);

        auto connected = kestrow::test::connectByPassword(*host, dir.filePath("known.json"));
        ASSERT_TRUE(connected) << connected.error().message.toStdString();
        client = *connected;
        client->setAgentChannelHandler([this](std::shared_ptr<ssh::SshChannel> channel) {
            ++agentChannels;
            served.push_back(channel);
            installAgentChannelHandler(std::move(channel), service);
        });
    }
    void TearDown() override
    {
        if (client)
            client->close();
        // Each agent channel's stream goes once its channel has ended.
        EXPECT_TRUE(kestrow::test::waitUntil([this] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return std::ranges::all_of(served, [](const auto &w) { return w.expired(); });
        }));
    }

    struct HostRun {
        QByteArray out;
        QByteArray err;
        int exitStatus = -1;
    };
    // Runs a command on the host with agent forwarding, feeding it `input`.
    HostRun onHost(const QByteArray &command, const QByteArray &input = {})
    {
        auto opened = runTask(client->openExec(command, true));
        EXPECT_TRUE(opened);
        if (!opened)
            return {};
        std::shared_ptr<ssh::SshChannel> ch = *opened;
        if (!input.isEmpty()) {
            EXPECT_TRUE(runTask(ch->write(input)));
        }
        EXPECT_TRUE(runTask(ch->sendEof()));
        HostRun result;
        for (;;) {
            auto chunk = runTask(ch->read());
            if (!chunk || !*chunk)
                break;
            ((*chunk)->isStderr ? result.err : result.out).append((*chunk)->data);
        }
        result.exitStatus = ch->exitStatus().value_or(-1);
        return result;
    }

    std::unique_ptr<TestHost> host;
    std::shared_ptr<ssh::SshClient> client;
    int agentChannels = 0;
    std::vector<std::weak_ptr<ssh::SshChannel>> served;
};

// Signs a message with the public key on stdin on the host; prints the signature.
const QByteArray kSignOnHost =
    "d=$(mktemp -d) && cat > \"$d/k.pub\" && printf 'forwarded\\n' > \"$d/m\" && "
    "ssh-keygen -q -Y sign -f \"$d/k.pub\" -n file \"$d/m\" && cat \"$d/m.sig\"; s=$?; rm -rf \"$d\"; exit $s";

} // namespace

TEST_F(ForwardedAgent, ListsOurKeysToTheHost)
{
    const HostRun listed = onHost("ssh-add -L");
    ASSERT_EQ(listed.exitStatus, 0) << listed.err.toStdString();
    const QStringList lines = QString::fromUtf8(listed.out).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], keyData("ed25519_pass.pub").section(' ', 0, 1) + " deploy key");
    EXPECT_EQ(lines[1], keyData("rsa3072.pub").section(' ', 0, 1) + " old rsa");
    EXPECT_GE(agentChannels, 1);
}

TEST_F(ForwardedAgent, SignsOnTheHostWhatSshKeygenVerifies)
{
    const QString pub = keyData("ed25519_pass.pub").trimmed();
    const HostRun signedRun = onHost(kSignOnHost, pub.toUtf8() + "\n");
    ASSERT_EQ(signedRun.exitStatus, 0) << signedRun.err.toStdString();
    ASSERT_TRUE(signedRun.out.startsWith("-----BEGIN SSH SIGNATURE-----"));

    const QString signers = writeFile("allowed_signers", ("tester " + pub.section(' ', 0, 1) + "\n").toUtf8());
    const QString sig = writeFile("m.sig", signedRun.out);
    const auto verified =
        run("ssh-keygen", {"-Y", "verify", "-f", signers, "-I", "tester", "-n", "file", "-s", sig}, "forwarded\n");
    EXPECT_EQ(verified.exitCode, 0) << verified.err.toStdString();
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_EQ(prompts[0].keyName, "deploy key");
    EXPECT_EQ(log, QStringList{"agent: signed with “deploy key” (ssh-ed25519)"});
}

TEST_F(ForwardedAgent, ADeniedSignatureGetsTheFailureReplyAndOneLogLine)
{
    answer = AgentSignAnswer::Deny;
    const HostRun signedRun = onHost(kSignOnHost, keyData("ed25519_pass.pub").toUtf8());
    EXPECT_NE(signedRun.exitStatus, 0);
    EXPECT_FALSE(signedRun.out.contains("BEGIN SSH SIGNATURE"));
    EXPECT_EQ(log, QStringList{"agent: signature denied (denied)"});
}
