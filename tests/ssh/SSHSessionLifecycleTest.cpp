// The heartbeat, the reconnect loop and the teardown against the real test
// host, with time moved by hand.
#include "FakeConnectionClock.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/MainThread.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QTemporaryDir>
#include <csignal>
#include <deque>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using test::FakeConnectionClock;
using test::runTask;
using test::TestHost;
using test::waitUntil;

// Probes answer from a script while it lasts, then for real.
class ScriptedSession : public SSHSession {
public:
    using SSHSession::SSHSession;
    std::deque<bool> probeAnswers;
    int probes = 0;
    bool localConnects = false;
    QCoro::Task<bool> probeConnection(std::shared_ptr<ssh::SshClient> client) override
    {
        ++probes;
        if (probeAnswers.empty())
            co_return co_await SSHSession::probeConnection(std::move(client));
        const bool answer = probeAnswers.front();
        probeAnswers.pop_front();
        co_return answer;
    }
    // A This Mac road that ends without connecting and without a sentence.
    QCoro::Task<void> resolveLocalQuorl(SSHConnectionInfo, qint64) override
    {
        publish(Field::isConnecting, m_isConnecting, false);
        co_return;
    }
};

class SSHSessionLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.clock = clock;
        services.log = [this](const QString &line) { log << line; };
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            QuorlDetection d;
            d.installed = false;
            co_return d;
        };
    }
    void startHost(const TestHost::Options &options = {})
    {
        KESTROW_START_TESTHOST(host, options);
    }
    SSHConnectionInfo direct() const
    {
        SSHConnectionInfo info;
        info.host = host->host();
        info.port = host->port();
        info.username = host->user();
        info.authMethod = SSHConnectionInfo::AuthMethod::password(host->password());
        return info;
    }
    void connect(ScriptedSession &s)
    {
        QObject::connect(&s, &SSHSession::changed, [this, &s] {
            const QString now = s.statusMessage().value_or(QString());
            if (statuses.isEmpty() || statuses.last() != now)
                statuses << now;
        });
        runTask(s.connect(direct()));
        ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
        clock->requested.clear();
    }
    // Starts the PTY shell; `done` turns true when it ends. Returns once its
    // channel is open.
    void openShell(SSHSession &s, bool &done)
    {
        [](SSHSession &s, bool &done) -> QCoro::Task<void> {
            co_await s.startShell();
            done = true;
        }(s, done);
        ASSERT_TRUE(waitUntil([&] { return s.outboundWriter() != nullptr || done; }));
        ASSERT_FALSE(done) << s.error().value_or("").toStdString();
    }
    // A frozen server keeps the TCP connection but answers nothing. The
    // connection's processes may still be forking: stop until none is new.
    QList<pid_t> freezeConnections()
    {
        QList<pid_t> frozen;
        for (int round = 0; round < 10; ++round) {
            bool fresh = false;
            for (pid_t pid : host->connectionPids()) {
                if (!frozen.contains(pid)) {
                    ::kill(pid, SIGSTOP);
                    frozen << pid;
                    fresh = true;
                }
            }
            if (!fresh && frozen.size() >= 2)
                break;
            waitUntil([] { return false; }, 100ms);
        }
        return frozen;
    }
    // Moves time a second at a time, letting the event loop run between steps.
    bool driveUntil(const std::function<bool()> &done, int seconds = 60)
    {
        for (int i = 0; i < seconds && !done(); ++i) {
            clock->advance(1s);
            waitUntil(done, 50ms);
        }
        return done();
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeConnectionClock> clock = std::make_shared<FakeConnectionClock>();
    std::unique_ptr<TestHost> host;
    SSHSession::Services services;
    QStringList statuses;
    QStringList log;
};

TEST_F(SSHSessionLifecycleTest, AKilledConnectionIsNoticedAndTheSessionComesBack)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    auto first = s.sshClient();
    host->killConnections();
    ASSERT_TRUE(waitUntil([&] { return !first->isConnected(); })) << "the client sees its connection end";

    // The next heartbeat finds the client inactive and reconnects at once;
    // the reconnect then takes what the machine needs, not a count of ticks.
    clock->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return s.sshClient() != first && s.isConnected() && !s.isReconnecting(); }));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Connection lost. Reconnecting (1/4)…"))) << statuses.join('|').toStdString();
    EXPECT_FALSE(s.reconnectAttempt());
    EXPECT_FALSE(s.statusMessage());
    EXPECT_FALSE(s.error());
    auto hi = runTask(s.link()->run("echo back"));
    ASSERT_TRUE(hi);
    EXPECT_EQ(*hi, "back\n");
    EXPECT_TRUE(s.heartbeatRunning());
}

TEST_F(SSHSessionLifecycleTest, FourFailedAttemptsWaitZeroTwoFiveAndTenSecondsThenGiveUp)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    host->stopServer();
    QList<int> attempts;
    QObject::connect(&s, &SSHSession::changed, [&] {
        if (s.reconnectAttempt() && (attempts.isEmpty() || attempts.last() != *s.reconnectAttempt()))
            attempts << *s.reconnectAttempt();
    });

    bool done = false;
    [](SSHSession &s, bool &done) -> QCoro::Task<void> {
        co_await s.reconnect();
        done = true;
    }(s, done);
    // The first attempt connects at once, without any wait.
    ASSERT_TRUE(waitUntil([&] { return attempts.size() == 2 || done; }));
    EXPECT_EQ(clock->now(), 0ms);
    EXPECT_EQ(attempts, (QList<int>{1, 2}));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("Connection lost. Reconnecting (2/4)…"));
    // Attempt 2 is waiting: one tick short of its wait it hasn't connected.
    clock->advance(1999ms);
    waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(attempts, (QList<int>{1, 2}));
    ASSERT_TRUE(driveUntil([&] { return done; }));

    EXPECT_EQ(attempts, (QList<int>{1, 2, 3, 4}));
    EXPECT_EQ(clock->requested, (std::vector<std::chrono::milliseconds>{2s, 5s, 10s}));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Connection lost. Reconnecting (3/4)…")));
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isReconnecting());
    EXPECT_FALSE(s.reconnectAttempt());
    // The last attempt's own sentence (refused, on this computer's own address) stays.
    ASSERT_TRUE(s.error());
    EXPECT_TRUE(s.error()->startsWith(QStringLiteral("Nothing answers on port"))) << s.error()->toStdString();
    EXPECT_TRUE(s.lastInfo());
}

TEST_F(SSHSessionLifecycleTest, AttemptsThatLeaveNoSentenceEndWithTheGivingUpSentence)
{
    ScriptedSession s(services);
    SSHConnectionInfo info;
    info.transport = SSHConnectionInfo::Transport::local();
    runTask(s.connect(info));
    bool done = false;
    [](SSHSession &s, bool &done) -> QCoro::Task<void> {
        co_await s.reconnect();
        done = true;
    }(s, done);
    ASSERT_TRUE(driveUntil([&] { return done; }));
    EXPECT_EQ(s.error(), QStringLiteral("Connection lost and could not be re-established."));
    EXPECT_FALSE(s.isReconnecting());
}

TEST_F(SSHSessionLifecycleTest, OneFailedProbeReprobesAfterFiveSecondsAndAGoodOneResetsTheCount)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    s.probeAnswers = {false, true};

    clock->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 1 && clock->requested.size() == 1; }));
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 1);
    EXPECT_EQ(clock->requested.back(), 5s);
    EXPECT_TRUE(s.isConnected());

    clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 2 && clock->requested.size() == 2; }));
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 0);
    EXPECT_EQ(clock->requested.back(), 20s);

    // The real probe: "true" on the host answers within its limit.
    clock->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 3 && clock->requested.size() == 4; }));
    EXPECT_EQ(clock->requested[2], 8s);
    EXPECT_EQ(clock->requested[3], 20s);
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 0);
    EXPECT_FALSE(s.isReconnecting());
}

TEST_F(SSHSessionLifecycleTest, AProbeThatNeverAnswersFailsAfterEightSecondsAndTwoStartAReconnect)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    const auto first = s.sshClient();
    const QList<pid_t> frozen = freezeConnections();
    ASSERT_GE(frozen.size(), 2);
    clock->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 1; }));
    clock->advance(7999ms);
    waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 0);
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return s.heartbeat().consecutiveFailures == 1; }));

    EXPECT_TRUE(s.isConnected());

    clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 2; }));
    clock->advance(8s);
    // The listener still answers: the reconnect's first attempt gets through.
    ASSERT_TRUE(waitUntil([&] { return s.sshClient() && s.sshClient() != first && s.isConnected(); }));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Connection lost. Reconnecting (1/4)…")));
    for (pid_t pid : frozen)
        ::kill(pid, SIGKILL);
}

TEST_F(SSHSessionLifecycleTest, TwoFailedProbesInARowStartAReconnect)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    const auto first = s.sshClient();
    s.probeAnswers = {false, false};
    clock->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return s.probes == 1; }));
    clock->advance(5s);
    ASSERT_TRUE(waitUntil([&] { return s.sshClient() && s.sshClient() != first && s.isConnected(); }));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Connection lost. Reconnecting (1/4)…")));
    EXPECT_EQ(s.probes, 2);
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 0); // the new connection's heartbeat reset it
}

TEST_F(SSHSessionLifecycleTest, OnAHostAllowingOneSessionTheRefusedProbeChannelCountsAsAliveAndTheShellLives)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    TestHost::Options options;
    options.maxSessions = 1;
    startHost(options);
    ScriptedSession s(services);
    connect(s);
    const auto first = s.sshClient();
    bool shellDone = false;
    // The shell holds the host's one session channel before the heartbeat ticks.
    openShell(s, shellDone);
    if (HasFatalFailure())
        return;

    // Each tick's probe channel is refused; each counts as a good probe.
    for (size_t tick = 1; tick <= 3; ++tick) {
        SCOPED_TRACE(tick);
        clock->advance(20s);
        ASSERT_TRUE(waitUntil([&] { return s.probes == int(tick) && clock->requested.size() == 2 * tick; }))
            << "failures: " << s.heartbeat().consecutiveFailures;
        EXPECT_EQ(clock->requested.back(), 20s);
        EXPECT_EQ(s.heartbeat().consecutiveFailures, 0);
    }
    EXPECT_FALSE(s.isReconnecting());
    EXPECT_TRUE(s.isConnected());
    EXPECT_EQ(s.sshClient(), first);
    EXPECT_EQ(statuses.filter(QStringLiteral("Connection lost")), QStringList{});

    // The first shell still reads its input: it ends by its own exit, not a hang-up.
    s.send("exit 0\n");
    ASSERT_TRUE(waitUntil([&] { return shellDone; }));
    EXPECT_TRUE(s.shellEnded());
    EXPECT_FALSE(s.error()) << s.error().value_or("").toStdString();
}

TEST_F(SSHSessionLifecycleTest, AFailedWriteOfTypedInputEndsTheShellWithASentenceInsteadOfDroppingLaterKeys)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    bool shellDone = false;
    openShell(s, shellDone);
    if (HasFatalFailure())
        return;

    // The channel's input is ended under the writer: the next key cannot be written.
    (void)s.outboundWriter()->sendEof();
    s.send("echo lost\n");
    ASSERT_TRUE(waitUntil([&] { return shellDone; }));
    ASSERT_TRUE(s.error());
    EXPECT_TRUE(s.error()->startsWith(QStringLiteral("PTY session ended: Typed input could not be sent.")))
        << s.error()->toStdString();
    EXPECT_FALSE(s.isConnected());
}

TEST_F(SSHSessionLifecycleTest, TheWindowActivationCheckReprobesReconnectsOrDoesNothing)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);

    // A good probe: nothing changes.
    s.probeAnswers = {true};
    runTask(s.checkLiveness());
    EXPECT_TRUE(clock->requested.empty());

    // A first failure restarts the heartbeat with a 5 s wait, keeping the count.
    s.probeAnswers = {false};
    runTask(s.checkLiveness());
    EXPECT_EQ(s.heartbeat().consecutiveFailures, 1);
    EXPECT_EQ(clock->requested, (std::vector<std::chrono::milliseconds>{5s}));

    // A second one reconnects at once.
    const auto first = s.sshClient();
    s.probeAnswers = {false};
    runTask(s.checkLiveness());
    EXPECT_TRUE(s.isConnected());
    EXPECT_NE(s.sshClient(), first);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Connection lost. Reconnecting (1/4)…")));
}

TEST_F(SSHSessionLifecycleTest, TicksGiveNoDecisionWhileNotConnectedOrReconnecting)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    EXPECT_FALSE(runTask(s.heartbeatTick()));
    connect(s);
    s.setReconnecting(true);
    EXPECT_FALSE(runTask(s.heartbeatTick()));
    EXPECT_EQ(s.probes, 0);
    s.setReconnecting(false);
    s.sshClient()->close();
    ASSERT_TRUE(waitUntil([&] { return !s.sshClient()->isConnected(); }));
    // An inactive client reconnects without a probe, leaving the count alone.
    auto decision = runTask(s.heartbeatTick());
    ASSERT_TRUE(decision);
    EXPECT_EQ(decision->kind, SSHSession::HeartbeatDecision::Kind::reconnect);
    EXPECT_EQ(s.probes, 0);
}

TEST_F(SSHSessionLifecycleTest, DisconnectTearsDownInOrderKeepsTheRecordAndCanRunTwice)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    ScriptedSession s(services);
    connect(s);
    const auto client = s.sshClient();
    const qint64 generation = s.connectGeneration();
    runTask(s.disconnect());
    EXPECT_EQ(s.connectGeneration(), generation + 1);
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.sshClient());
    EXPECT_FALSE(s.link());
    EXPECT_FALSE(s.heartbeatRunning());
    EXPECT_TRUE(waitUntil([&] { return !client->isConnected(); }));
    EXPECT_TRUE(s.lastInfo());
    runTask(s.disconnect());
    EXPECT_EQ(s.connectGeneration(), generation + 2);

    // The stopped heartbeat never ticks again.
    clock->advance(60s);
    waitUntil([] { return false; }, 50ms);
    EXPECT_EQ(s.probes, 0);

    // The kept record is enough to come back.
    runTask(s.reconnect());
    EXPECT_TRUE(s.isConnected());
}

TEST_F(SSHSessionLifecycleTest, AConnectionThatStallsRightAfterLoginFailsWhenTheQuorlCheckRunsOutOfTime)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    startHost();
    services.sshTimeout = 5s;
    // The check waits at a gate until the test has frozen the server, then
    // checks for real.
    bool loggedIn = false;
    ssh::Pending<bool> gate;
    services.detectQuorl = [&loggedIn, gate](HostLink link, std::optional<QString> binDir,
                                             bool binDirFirst) -> QCoro::Task<QuorlDetection> {
        loggedIn = true;
        co_await gate;
        QCoro::Task<QuorlDetection> detecting =
            SSHSession::Services::standard().detectQuorl(std::move(link), std::move(binDir), binDirFirst);
        co_return co_await detecting;
    };
    ScriptedSession s(services);
    bool done = false;
    [](SSHSession &s, SSHConnectionInfo info, bool &done) -> QCoro::Task<void> {
        co_await s.connect(std::move(info));
        done = true;
    }(s, direct(), done);
    ASSERT_TRUE(waitUntil([&] { return loggedIn; }));
    EXPECT_EQ(s.statusMessage(), QStringLiteral("Checking for quorl…"));
    const QList<pid_t> frozen = freezeConnections();
    ASSERT_GE(frozen.size(), 2);
    gate.set(true);

    // The check has as long as the login had.
    EXPECT_EQ(clock->requested, (std::vector<std::chrono::milliseconds>{5s}));
    clock->advance(4999ms);
    waitUntil([] { return false; }, 100ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(s.isConnecting());
    clock->advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return done; }));

    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isConnecting());
    EXPECT_FALSE(s.statusMessage());
    EXPECT_EQ(s.error(), QStringLiteral("The host stopped answering after login, while checking for quorl. "
                                        "Try again in a moment."));
    EXPECT_FALSE(s.sshClient());
    EXPECT_FALSE(s.link());
    EXPECT_FALSE(s.heartbeatRunning());
    for (pid_t pid : frozen)
        ::kill(pid, SIGKILL);

    // The session is ready for the next attempt, which gets through.
    runTask(s.connect(direct()));
    EXPECT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
}

} // namespace
} // namespace kestrow
