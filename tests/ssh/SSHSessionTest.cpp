// The connect road of a session tab against the real test host, with quorl
// detection and the later operations stood in.
#include "keys/SSHKey.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/MainThread.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;
using test::waitUntil;

class RecordingSession : public SSHSession {
public:
    using SSHSession::SSHSession;
    int heartbeats = 0;
    int agentSetUps = 0;
    std::optional<QuorlDetection> entered;
    void startHeartbeat(std::chrono::seconds interval, bool reset) override
    {
        EXPECT_EQ(interval, std::chrono::seconds(20));
        EXPECT_TRUE(reset);
        ++heartbeats;
    }
    void setUpAgentForwarding(std::shared_ptr<ssh::SshClient>, const SSHConnectionInfo &) override { ++agentSetUps; }
    QCoro::Task<void> enterQuorl(QuorlDetection d) override
    {
        entered = d;
        co_return;
    }
};

class SSHSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.detectQuorl = [this](HostLink link, std::optional<QString> binDir, bool) -> QCoro::Task<QuorlDetection> {
            detections.push_back(link);
            detectedBinDir = binDir;
            if (holdDetection)
                co_await *holdDetection;
            QuorlDetection d;
            d.installed = false;
            co_return d;
        };
    }
    void startHost()
    {
        KESTROW_START_TESTHOST(host);
    }
    SSHConnectionInfo direct(SSHConnectionInfo::AuthMethod auth) const
    {
        SSHConnectionInfo info;
        info.host = host->host();
        info.port = host->port();
        info.username = host->user();
        info.authMethod = auth;
        return info;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    SSHSession::Services services;
    std::vector<HostLink> detections;
    std::optional<QString> detectedBinDir;
    std::optional<ssh::Pending<bool>> holdDetection;
};

TEST_F(SSHSessionTest, ANewSessionIsIdleWithNothingPublished)
{
    RecordingSession s(services);
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_FALSE(s.error());
    EXPECT_FALSE(s.statusMessage());
    EXPECT_FALSE(s.localhostHint());
    EXPECT_FALSE(s.shellEnded());
    EXPECT_FALSE(s.isReconnecting());
    EXPECT_FALSE(s.reconnectAttempt());
    EXPECT_EQ(s.mode(), SSHSession::Mode::undecided());
    EXPECT_FALSE(s.screenSharingAvailable());
    EXPECT_EQ(s.connectGeneration(), 0);
}

TEST_F(SSHSessionTest, ADirectConnectLogsInDetectsQuorlAndStartsTheHeartbeat)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    RecordingSession s(services);
    QStringList statuses;
    QObject::connect(&s, &SSHSession::changed, [&] {
        const QString now = s.statusMessage().value_or(QString());
        if (statuses.isEmpty() || statuses.last() != now)
            statuses << now;
    });
    SSHConnectionInfo info = direct(SSHConnectionInfo::AuthMethod::password(host->password()));
    info.quorlPath = QStringLiteral("/opt/quorl/bin/quorl");
    runTask(s.connect(info));
    EXPECT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    EXPECT_FALSE(s.isConnecting());
    EXPECT_FALSE(s.statusMessage());
    EXPECT_EQ(statuses, (QStringList{"", "Checking for quorl…", ""}));
    ASSERT_EQ(detections.size(), 1u);
    EXPECT_FALSE(detections[0].isLocal());
    EXPECT_EQ(detectedBinDir, QStringLiteral("/opt/quorl/bin"));
    EXPECT_EQ(s.heartbeats, 1);
    EXPECT_EQ(s.agentSetUps, 1);
    ASSERT_TRUE(s.entered);
    auto hi = runTask(s.link()->run("echo hi"));
    ASSERT_TRUE(hi);
    EXPECT_EQ(*hi, "hi\n");

    // A second connect while connected changes nothing.
    SSHConnectionInfo other = info;
    other.username = "someone-else";
    runTask(s.connect(other));
    EXPECT_EQ(s.lastInfo()->username, host->user());
}

TEST_F(SSHSessionTest, AFailedLoginEndsIdleWithTheSentenceAndKeepsTheRecord)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    RecordingSession s(services);
    const SSHConnectionInfo info = direct(SSHConnectionInfo::AuthMethod::password("wrong"));
    runTask(s.connect(info));
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_EQ(s.error(), QStringLiteral("%1:%2 rejected the login. Check the username and the password or key.")
                             .arg(info.host, QString::number(info.port)));
    EXPECT_EQ(s.localhostHint(), SSHErrorMessages::LocalhostHint::loginRejected);
    EXPECT_EQ(s.lastInfo(), info);
    EXPECT_EQ(s.heartbeats, 0);
    EXPECT_TRUE(detections.empty());
    // One wrong password is one attempt at the server: nothing tries it again on its own.
    ASSERT_TRUE(waitUntil([&] { return host->readLog().count(QStringLiteral("Failed password for")) >= 1; }));
    waitUntil([] { return false; }, std::chrono::milliseconds(300)); // a second attempt would follow at once
    EXPECT_EQ(host->readLog().count(QStringLiteral("Failed password for")), 1) << host->readLog().toStdString();

    // "none" for an account that needs a secret: one offer, then refusal.
    SSHConnectionInfo none = direct(SSHConnectionInfo::AuthMethod::none());
    none.host = "LOCALHOST";
    runTask(s.connect(none));
    EXPECT_EQ(s.localhostHint(), SSHErrorMessages::LocalhostHint::loginRejected);
}

TEST_F(SSHSessionTest, AKeyLoginUsesTheKeyStoresReadingAndAnUnreadableKeyFailsWithItsSentence)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    QFile keyFile(host->privateKeyPath());
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    RecordingSession s(services);
    runTask(s.connect(direct(SSHConnectionInfo::AuthMethod::privateKey(QString::fromUtf8(keyFile.readAll()), std::nullopt))));
    EXPECT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();

    RecordingSession bad(services);
    runTask(bad.connect(direct(SSHConnectionInfo::AuthMethod::privateKey("not a key", std::nullopt))));
    EXPECT_FALSE(bad.isConnected());
    EXPECT_EQ(bad.error(), sshKeyParseErrorDescription(SSHKeyParseError::UnsupportedOrInvalid));
    EXPECT_TRUE(detections.size() == 1u);
}

TEST_F(SSHSessionTest, ARefusedConnectionToALoopbackPortNamesThePort)
{
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();
    RecordingSession s(services);
    SSHConnectionInfo info;
    info.host = "127.0.0.1";
    info.port = port;
    info.username = "nobody";
    runTask(s.connect(info));
    // Not this computer's SSH port: no help to turn sshd on, but the port.
    EXPECT_EQ(s.localhostHint(), std::nullopt);
    EXPECT_EQ(s.error(), QStringLiteral("Nothing answers on port %1 of this computer (127.0.0.1). Check the port, and "
                                        "that the SSH server meant to listen there is running.")
                             .arg(port));
}

TEST_F(SSHSessionTest, AChangedHostKeyIsRefusedWithItsSentence)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    const SSHConnectionInfo info = direct(SSHConnectionInfo::AuthMethod::password(host->password()));
    {
        RecordingSession s(services);
        runTask(s.connect(info));
        ASSERT_TRUE(s.isConnected());
    }
    ASSERT_TRUE(host->regenerateHostKey());
    host->stopServer();
    ASSERT_TRUE(host->startServer());
    RecordingSession s(services);
    runTask(s.connect(info));
    EXPECT_FALSE(s.isConnected());
    // The sentence names the host and says that its host key has changed.
    ASSERT_TRUE(s.error());
    EXPECT_TRUE(s.error()->startsWith(QStringLiteral("The host key of 127.0.0.1:%1 has changed since the last "
                                                     "connection. The connection was refused.\nThe host now offers: "
                                                     "ssh-ed25519 SHA256:")
                                          .arg(host->port())))
        << s.error()->toStdString();
    ASSERT_TRUE(s.changedHostKey());
    EXPECT_EQ(s.changedHostKey()->port, host->port());
    EXPECT_EQ(s.changedHostKey()->type + u' ' + s.changedHostKey()->base64,
              host->hostKeyPublicLine().section(u' ', 0, 1));
    EXPECT_FALSE(s.changedHostKey()->pinnedBase64.isEmpty());
    EXPECT_NE(s.changedHostKey()->pinnedBase64, s.changedHostKey()->base64);

    // Accepted after confirmation, the shown key is pinned and the next attempt gets in.
    ASSERT_TRUE(s.acceptChangedHostKey());
    EXPECT_FALSE(s.changedHostKey());
    runTask(s.connect(info));
    EXPECT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
}

TEST_F(SSHSessionTest, ADisconnectDuringDetectionLeavesTheSessionIdle)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    holdDetection.emplace();
    RecordingSession s(services);
    bool finished = false;
    auto attempt = [&]() -> QCoro::Task<void> {
        co_await s.connect(direct(SSHConnectionInfo::AuthMethod::password(host->password())));
        finished = true;
    };
    attempt();
    ASSERT_TRUE(waitUntil([&] { return !detections.empty(); }));
    EXPECT_TRUE(s.isConnecting());
    // A connect while one runs is ignored.
    runTask(s.connect(direct(SSHConnectionInfo::AuthMethod::none())));
    EXPECT_EQ(s.lastInfo()->authMethod.kind(), SSHConnectionInfo::AuthMethod::Kind::Password);

    runTask(s.disconnect());
    holdDetection->set(true);
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_EQ(s.heartbeats, 0);
    EXPECT_FALSE(s.entered);
}

TEST_F(SSHSessionTest, ThisMacRunsCommandsLocallyWithoutSsh)
{
    RecordingSession s(services);
    SSHConnectionInfo info;
    info.host = "This Mac";
    info.transport = SSHConnectionInfo::Transport::local();
    runTask(s.connect(info));
    EXPECT_TRUE(s.isConnected());
    EXPECT_FALSE(s.sshClient());
    ASSERT_TRUE(s.link());
    EXPECT_TRUE(s.link()->isLocal());
    auto hi = runTask(s.link()->run("echo hi"));
    ASSERT_TRUE(hi);
    EXPECT_EQ(*hi, "hi\n");
    EXPECT_EQ(s.heartbeats, 1);
}

} // namespace
} // namespace kestrow
