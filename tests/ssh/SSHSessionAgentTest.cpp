// Agent forwarding of a session against the real test host: the app's keys
// reach the host through the stable socket link, and a host that refuses
// forwarding is told to the user once.
#include "keys/AgentSignCoordinator.h"
#include "keys/AppKeySource.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;
using test::waitUntil;

QCoro::Task<QList<AgentKeyMaterial>> materials(QList<AgentKeyMaterial> keys)
{
    co_return keys;
}

QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Standard output of a command run on a channel with agent forwarding.
QCoro::Task<QString> runWithAgent(std::shared_ptr<ssh::SshClient> client, QByteArray command)
{
    auto opening = client->openExec(command, true);
    auto opened = co_await opening;
    if (!opened)
        co_return QStringLiteral("open failed: ") + opened.error().description();
    QByteArray out;
    for (;;) {
        auto chunk = co_await (*opened)->read();
        if (!chunk || !*chunk)
            break;
        if (!(*chunk)->isStderr)
            out += (*chunk)->data;
    }
    co_return QString::fromUtf8(out);
}

class SSHSessionAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.log = [this](const QString &line) { log << line; };
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            QuorlDetection d;
            d.installed = false;
            co_return d;
        };
    }
    void startHost(bool agentForwarding = true, int maxSessions = TestHost::Options{}.maxSessions)
    {
        TestHost::Options options;
        options.agentForwarding = agentForwarding;
        options.maxSessions = maxSessions;
        KESTROW_START_TESTHOST(host, options);
    }
    SSHConnectionInfo forwarding(AgentSource source) const
    {
        SSHConnectionInfo info;
        info.host = host->host();
        info.port = host->port();
        info.username = host->user();
        info.authMethod = SSHConnectionInfo::AuthMethod::password(host->password());
        AgentForwardingConfig config;
        config.source = source;
        config.askBeforeSigning = false;
        info.agentForwarding = config;
        return info;
    }
    int count(const QString &line) const { return int(log.count(line)); }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    SSHSession::Services services;
    QStringList log;
};

TEST_F(SSHSessionAgentTest, TheHostListsAndSignsWithTheAppsKeyThroughTheLinkedSocket)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    AgentKeyMaterial key;
    key.id = QUuid::createUuid();
    key.name = QStringLiteral("app key");
    key.privateKey = readText(host->privateKeyPath());
    ASSERT_FALSE(key.privateKey.isEmpty());
    services.appKeySource = [key] {
        return std::make_shared<AppKeySource>([key] { return materials({key}); });
    };
    SSHSession s(services);
    runTask(s.connect(forwarding(AgentSource::App)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    ASSERT_TRUE(s.agentSigning());

    // A second link replaces the first, which ends without a word.
    s.linkAgentSocketForQuorl();
    s.linkAgentSocketForQuorl();
    ASSERT_TRUE(waitUntil([&] { return log.contains("agent forwarding requested: accepted"); }))
        << log.join('\n').toStdString();
    ASSERT_EQ(log.filter("agent: quorl panes use ~/.ssh/agent-sock → ").size(), 1) << log.join('\n').toStdString();

    const QString blob = readText(host->publicKeyPath()).split(' ').value(1);
    const QString listed = runTask(s.link()->run("SSH_AUTH_SOCK=\"$HOME/.ssh/agent-sock\" ssh-add -L")).value_or("");
    EXPECT_TRUE(listed.contains(blob)) << listed.toStdString();
    EXPECT_TRUE(listed.contains("app key")) << listed.toStdString();

    // The host logs in onward with a signature of the forwarded agent.
    const QString onward = runTask(s.link()->run(
        QStringLiteral("SSH_AUTH_SOCK=\"$HOME/.ssh/agent-sock\" ssh -F /dev/null -o BatchMode=yes "
                       "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
                       "-p %1 %2@127.0.0.1 echo signed")
            .arg(host->port())
            .arg(host->user()))).value_or("failed");
    EXPECT_EQ(onward, "signed\n");

    // A teardown cancels the link quietly.
    runTask(s.disconnect());
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(count("agent: quorl socket channel ended"), 0);
    EXPECT_FALSE(s.agentLinkRunning());
}

TEST_F(SSHSessionAgentTest, TheSocketLinkScriptRunsUnderAFishLoginShell)
{
    // sshd hands the script to the account's login shell; fish would read
    // its braces, $$ and quoting otherwise.
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    auto user = host->fishUser();
    ASSERT_TRUE(user) << user.error().message.toStdString();
    const QString linkPath = host->fishUserHome() + "/.ssh/agent-sock";
    QFile::remove(linkPath);
    SSHConnectionInfo info = forwarding(AgentSource::App);
    info.username = *user;
    info.authMethod = SSHConnectionInfo::AuthMethod::privateKey(readText(host->privateKeyPath()), std::nullopt);
    services.appKeySource = [] { return std::make_shared<AppKeySource>([] { return materials({}); }); };
    SSHSession s(services);
    runTask(s.connect(info));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();

    s.linkAgentSocketForQuorl();
    ASSERT_TRUE(waitUntil([&] {
        return log.contains("agent forwarding requested: accepted") || count("agent: quorl socket channel ended") > 0;
    })) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains("agent forwarding requested: accepted")) << log.join('\n').toStdString();
    EXPECT_TRUE(QFileInfo(linkPath).isSymLink());
    runTask(s.disconnect());
}

TEST_F(SSHSessionAgentTest, AHostThatRefusesForwardingGivesOneNotice)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(false);
    SSHSession s(services);
    QStringList toasts;
    QObject::connect(&s, &SSHSession::agentToast, [&](const QString &m) { toasts << m; });
    runTask(s.connect(forwarding(AgentSource::App)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();

    s.linkAgentSocketForQuorl();
    ASSERT_TRUE(waitUntil([&] { return count("agent: quorl socket channel ended") == 1; })) << log.join('\n').toStdString();
    s.linkAgentSocketForQuorl();
    ASSERT_TRUE(waitUntil([&] { return count("agent: quorl socket channel ended") == 2; })) << log.join('\n').toStdString();

    EXPECT_EQ(count("agent forwarding requested: refused by server"), 2);
    EXPECT_EQ(toasts, QStringList{"The server refused agent forwarding (AllowAgentForwarding no?)."});
    EXPECT_TRUE(s.warnedAgentRefused());
    EXPECT_EQ(log.filter("agent: quorl panes use").size(), 0);
}

TEST_F(SSHSessionAgentTest, APlainShellsForwardingAnswerIsLearnedFromTheHost)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    struct Case {
        bool hostAllows;
        QString line;
        QStringList toasts;
    };
    const Case cases[] = {
        {true, "agent forwarding requested: accepted", {}},
        {false, "agent forwarding requested: refused by server",
         {"The server refused agent forwarding (AllowAgentForwarding no?)."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        log.clear();
        startHost(c.hostAllows);
        SSHSession s(services);
        QStringList toasts;
        QObject::connect(&s, &SSHSession::agentToast, [&](const QString &m) { toasts << m; });
        runTask(s.connect(forwarding(AgentSource::App)));
        ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();

        (void)s.startShell();
        ASSERT_TRUE(waitUntil([&] { return !log.filter("agent forwarding requested: ").isEmpty(); }))
            << log.join('\n').toStdString();
        EXPECT_EQ(log.filter("agent forwarding requested: "), QStringList{c.line});
        EXPECT_EQ(toasts, c.toasts);
        runTask(s.disconnect());
        host.reset();
    }
}

TEST_F(SSHSessionAgentTest, OnAHostAllowingOneSessionARefusedForwardingCheckOnlyLogsThatItFailed)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost(true, 1);
    SSHSession s(services);
    QStringList toasts;
    QObject::connect(&s, &SSHSession::agentToast, [&](const QString &m) { toasts << m; });
    runTask(s.connect(forwarding(AgentSource::App)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    bool shellDone = false;
    [](SSHSession &s, bool &done) -> QCoro::Task<void> {
        co_await s.startShell();
        done = true;
    }(s, shellDone);

    // The shell holds the one channel the host allows, so the check's own is refused.
    ASSERT_TRUE(waitUntil([&] { return !log.filter("agent: forwarding check failed: ").isEmpty() || shellDone; }))
        << log.join('\n').toStdString();
    EXPECT_EQ(log.filter("agent forwarding requested: "), QStringList{}) << log.join('\n').toStdString();
    EXPECT_EQ(log.filter("agent: forwarding check failed: ").size(), 1);
    EXPECT_EQ(toasts, QStringList{});
    EXPECT_FALSE(s.warnedAgentRefused());

    // The shell was not disturbed: it ends by its own exit.
    s.send("exit 0\n");
    ASSERT_TRUE(waitUntil([&] { return shellDone; }));
    EXPECT_TRUE(s.shellEnded());
    EXPECT_FALSE(s.error()) << s.error().value_or("").toStdString();
    EXPECT_TRUE(s.sshClient() && s.sshClient()->isConnected());
}

TEST_F(SSHSessionAgentTest, ASystemSourceWithoutASocketOffersNoKeysRatherThanTheAppsOwn)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    bool appKeysAsked = false;
    services.appKeySource = [&] {
        appKeysAsked = true;
        return std::shared_ptr<AppKeySource>();
    };
    services.agentSocketSetting = [] { return QString(); };
    services.environment = [] { return QHash<QString, QString>{}; };
    SSHSession s(services);
    runTask(s.connect(forwarding(AgentSource::System)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    EXPECT_EQ(count("agent: system ssh-agent unavailable (no SSH_AUTH_SOCK)"), 1);
    EXPECT_FALSE(appKeysAsked);

    const QString listed = runTask(runWithAgent(s.sshClient(), "ssh-add -L; echo \"exit $?\""));
    EXPECT_EQ(listed, "The agent has no identities.\nexit 1\n");
}

TEST_F(SSHSessionAgentTest, ADisconnectRefusesTheSignatureWaitingForAnAnswer)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    SSHSession s(services);
    SSHConnectionInfo info = forwarding(AgentSource::App);
    info.agentForwarding->askBeforeSigning = true;
    services.appKeySource = [] { return std::make_shared<AppKeySource>([] { return materials({}); }); };
    runTask(s.connect(info));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    AgentSignCoordinator *coordinator = s.agentSigning();
    ASSERT_TRUE(coordinator);

    std::optional<bool> answer;
    [](AgentSignCoordinator *c, std::optional<bool> &answer) -> QCoro::Task<void> {
        AgentSignRequest request{"k", "SHA256:x", std::nullopt};
        QCoro::Task<bool> asked = c->request(request);
        answer = co_await asked;
    }(coordinator, answer);
    ASSERT_TRUE(s.agentSignPrompt());
    runTask(s.disconnect());
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_FALSE(s.agentSignPrompt());
    // The coordinator stays for the next connection.
    runTask(s.connect(info));
    EXPECT_EQ(s.agentSigning(), coordinator);
}

} // namespace
} // namespace kestrow
