// The Gossway road of a session tab against the real test host: the link's
// tunnels are stood in by tunnels whose local port is the host's own port,
// so lookup, lease, sharing, the stranger probe and its verdicts run for real.
#include "connections/CloudMacRecord.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/client/MainThread.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <atomic>

namespace kestrow {
namespace {

using test::runTask;
using test::TestHost;
using test::waitUntil;

class QuietSession : public SSHSession {
public:
    using SSHSession::SSHSession;
    void startHeartbeat(std::chrono::seconds, bool) override {}
    void setUpAgentForwarding(std::shared_ptr<ssh::SshClient>, const SSHConnectionInfo &) override {}
    QCoro::Task<void> enterQuorl(QuorlDetection) override { co_return; }
};

const QString kAddress = QStringLiteral("qvAAAAbbbbCCCCddddEEEEffffGGGGhhhh1234");
const QString kShortAddress = QStringLiteral("qvAAAAbbbbCC…hhhh1234");

class SSHSessionGosswayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(dir.filePath("keys.json"));
        services.defaults = defaults;
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            co_return QuorlDetection{};
        };
        services.tunnelLog = [this](qint64 handle, const QString &line) {
            lines << (handle ? QStringLiteral("#%1 ").arg(handle) : QString()) + line;
        };
        services.classifyDestination = [](const QString &text) {
            if (text.startsWith("qv"))
                return GosswayDestinationKind{GosswayDestinationKind::Kind::linkAddress, {}};
            if (text.endsWith(".test"))
                return GosswayDestinationKind{GosswayDestinationKind::Kind::dnsName, {}};
            return GosswayDestinationKind{GosswayDestinationKind::Kind::invalid, "Not a gossway address or DNS name."};
        };
        services.resolveDestination = [this](QString name, double timeout) -> QCoro::Task<GosswayResult<QString>> {
            EXPECT_EQ(timeout, 10.0);
            if (name == "missing.test")
                co_return std::unexpected(GosswayError::bridge("no gossway TXT record for missing.test"));
            co_return kAddress;
        };
        services.tunnelPool = GosswayTunnelPool::make(
            [this](TunnelKey key, double timeout) -> QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> {
                opened.push_back(key);
                openTimeouts.push_back(timeout);
                if (gate) {
                    QFuture<void> waiting = gate->future();
                    co_await waiting;
                }
                if (refuseTunnels)
                    co_return std::unexpected(
                        GosswayError::bridge("gossway: could not reach the server through the relay: timeout"));
                co_return fakeTunnel(key.destination, key.remotePort);
            },
            services.tunnelLog);
        services.probeCache = std::make_shared<StrangerProbeCache>([this] { return now; });
        services.strangerProbe = [this](QString address, const SSHConnectionInfo &info) {
            ++probes;
            StrangerProbeTools tools;
            tools.openTunnel = [this](QString a, int port) -> QCoro::Task<GosswayResult<SharedRef<GosswayTunnel>>> {
                if (strangersShutOut)
                    co_return std::unexpected(GosswayError::bridge("gossway: could not reach the server through the relay: denied"));
                co_return fakeTunnel(a, port);
            };
            tools.connectSsh = [](ssh::SshConnectOptions o) { return ssh::SshClient::connect(std::move(o)); };
            tools.hostKeys = services.hostKeys;
            return runStrangerProbeOperation(tools, address, info.port, info.username, info.host, info.port);
        };
    }

    std::shared_ptr<GosswayTunnel> fakeTunnel(const QString &destination, int remotePort)
    {
        // Handles far above any the library hands out, so it knows none of them.
        return std::make_shared<GosswayTunnel>(
            ++nextHandle, host->port(), destination, remotePort,
            [stops = stops, lock = stopsLock](qint64 h) {
                std::lock_guard guard(*lock);
                stops->push_back(h);
            },
            [library = library](qint64) {
                std::lock_guard guard(library->lock);
                ++library->reads;
                return library->status;
            });
    }
    SSHConnectionInfo gossway(QString hostName, QString user, std::optional<QString> key = std::nullopt,
                              std::optional<QString> keyName = std::nullopt) const
    {
        SSHConnectionInfo info;
        info.host = hostName;
        info.port = 22;
        info.username = user;
        info.authMethod = user == host->noneUser() ? SSHConnectionInfo::AuthMethod::none()
                                                   : SSHConnectionInfo::AuthMethod::password(host->password());
        info.transport = SSHConnectionInfo::Transport::gossway(key, keyName);
        return info;
    }
    bool stopped(qint64 handle)
    {
        QThreadPool::globalInstance()->waitForDone();
        std::lock_guard lock(*stopsLock);
        return std::count(stops->begin(), stops->end(), handle) == 1;
    }

    QTemporaryDir dir;
    std::unique_ptr<TestHost> host;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SSHSession::Services services;
    QStringList lines;
    std::vector<TunnelKey> opened;
    std::vector<double> openTimeouts;
    std::optional<QPromise<void>> gate;
    bool refuseTunnels = false;
    bool strangersShutOut = false;
    int probes = 0;
    QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 nextHandle = 1'000'000'000;
    std::shared_ptr<std::mutex> stopsLock = std::make_shared<std::mutex>();
    // What the stood-in library says about every tunnel.
    struct Library {
        std::mutex lock;
        std::optional<GosswayTunnelStatus> status;
        int reads = 0;
        void set(std::optional<GosswayTunnelStatus> s)
        {
            std::lock_guard guard(lock);
            status = std::move(s);
        }
        int readCount()
        {
            std::lock_guard guard(lock);
            return reads;
        }
    };
    std::shared_ptr<Library> library = std::make_shared<Library>();
    std::shared_ptr<std::vector<qint64>> stops = std::make_shared<std::vector<qint64>>();
};

TEST_F(SSHSessionGosswayTest, ADnsNamedHostIsLookedUpProbedAndReachedThroughALeasedTunnel)
{
    QuietSession s(services);
    QStringList statuses;
    QObject::connect(&s, &SSHSession::changed, [&] {
        const QString text = s.statusMessage().value_or(QString());
        if (statuses.isEmpty() || statuses.last() != text)
            statuses << text;
    });
    runTask(s.connect(gossway("box.test", host->user())));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    EXPECT_EQ(statuses, (QStringList{"", "Looking up box.test and connecting through the Gossway relay…",
                                     "Tunnel established. Starting SSH to " + host->user() + "@box.test…",
                                     "Checking for quorl…", ""}));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].destination, kAddress);
    EXPECT_EQ(opened[0].remotePort, 22);
    EXPECT_TRUE(opened[0].clientKey.startsWith("ephemeral:"));
    EXPECT_EQ(openTimeouts[0], 20.0);
    ASSERT_TRUE(s.tunnelLease());
    const qint64 handle = s.tunnelLease()->tunnel()->handle();
    auto echoed = runTask(s.link()->run("echo through"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "through\n");

    // An account that needs a password turns the stranger away.
    ASSERT_TRUE(waitUntil([&] { return s.serverExposure().has_value(); }));
    EXPECT_EQ(s.serverExposure(), StrangerProbeVerdict::protectedBySSH);
    EXPECT_FALSE(s.wideOpenWarning());
    const QStringList expected{
        "resolved box.test → " + kShortAddress,
        "stranger probe of box.test (" + kShortAddress + ":22) started",
        "opening tunnel to box.test:22 with an ephemeral identity",
        QStringLiteral("#%1 tunnel #%1 ready on 127.0.0.1:%2").arg(handle).arg(host->port()),
        "stranger probe of box.test: rejected — SSH authentication required",
        "stranger probe of box.test verdict: protectedBySSH",
    };
    EXPECT_EQ(lines, expected);

    runTask(s.disconnect());
    EXPECT_FALSE(s.tunnelLease());
    ASSERT_TRUE(waitUntil([&] { return stopped(handle); }));
    EXPECT_TRUE(lines.contains(QStringLiteral("#%1 tunnel #%1 released; closing").arg(handle)));
}

TEST_F(SSHSessionGosswayTest, TwoSessionsWithOneKeyShareATunnelAndClosingOneKeepsTheOthers)
{
    const SSHConnectionInfo info = gossway(kAddress, host->user(), QStringLiteral("privkey:mine"), QStringLiteral("laptop"));
    QuietSession first(services), second(services);
    runTask(first.connect(info));
    runTask(second.connect(info));
    ASSERT_TRUE(first.isConnected() && second.isConnected());
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].clientKey, "privkey:mine");
    const qint64 handle = first.tunnelLease()->tunnel()->handle();
    EXPECT_EQ(second.tunnelLease()->tunnel()->handle(), handle);
    EXPECT_TRUE(lines.contains("opening tunnel to " + kAddress + ":22 with key “laptop”"));
    EXPECT_TRUE(lines.contains(QStringLiteral("#%1 tunnel #%1 shared; 2 session(s) now").arg(handle)));
    EXPECT_EQ(probes, 0) << "a link address is never probed";

    runTask(first.disconnect());
    ASSERT_TRUE(waitUntil([&] {
        return lines.contains(QStringLiteral("#%1 tunnel #%1 released; 1 session(s) still using it").arg(handle));
    }));
    EXPECT_FALSE(stopped(handle));
    auto echoed = runTask(second.link()->run("echo still"));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, "still\n");

    runTask(second.disconnect());
    ASSERT_TRUE(waitUntil([&] { return stopped(handle); }));
}

TEST_F(SSHSessionGosswayTest, AServerThatLetsAStrangerInIsWideOpenAndTheVerdictIsKeptForADay)
{
    const SSHConnectionInfo info = gossway("open.test", host->noneUser());
    {
        QuietSession s(services);
        runTask(s.connect(info));
        ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
        ASSERT_TRUE(waitUntil([&] { return s.wideOpenWarning().has_value(); }));
        EXPECT_EQ(s.serverExposure(), StrangerProbeVerdict::wideOpen);
        EXPECT_EQ(*s.wideOpenWarning(), (WideOpenWarning{"open.test", kAddress, std::nullopt}));
        EXPECT_TRUE(s.warnedWideOpen());
        EXPECT_TRUE(lines.contains("stranger probe of open.test: wide open — the server accepted a stranger with no credentials"));
    }
    EXPECT_EQ(probes, 1);

    // Within the day: no probe, the cached verdict warns a new tab too.
    now = now.addSecs(86399);
    lines.clear();
    {
        QuietSession s(services);
        runTask(s.connect(info));
        EXPECT_EQ(probes, 1);
        EXPECT_TRUE(lines.contains("stranger probe of open.test (" + kShortAddress + ":22) skipped (cached: wideOpen)"));
        EXPECT_TRUE(s.wideOpenWarning());
    }

    // Silenced by the alert (which records the host): the verdict is logged, no warning.
    WideOpenWarning::acknowledge("open.test", *defaults);
    {
        QuietSession s(services);
        runTask(s.connect(info));
        EXPECT_EQ(s.serverExposure(), StrangerProbeVerdict::wideOpen);
        EXPECT_FALSE(s.wideOpenWarning());
    }

    // A day later the host is probed again.
    now = now.addSecs(2);
    {
        QuietSession s(services);
        runTask(s.connect(info));
        ASSERT_TRUE(waitUntil([&] { return probes == 2 && s.serverExposure(); }));
    }
}

TEST_F(SSHSessionGosswayTest, AServerThatShutsStrangersOutOfTheLinkIsProtectedByTheTunnelAndLosesItsSilence)
{
    strangersShutOut = true;
    defaults->setValue(WideOpenWarning::kAcknowledgedKey, QJsonArray{kAddress, "other.test", "box.test"});
    QuietSession s(services);
    runTask(s.connect(gossway("box.test", host->user())));
    ASSERT_TRUE(s.isConnected());
    ASSERT_TRUE(waitUntil([&] { return s.serverExposure().has_value(); }));
    EXPECT_EQ(s.serverExposure(), StrangerProbeVerdict::protectedByTunnel);
    EXPECT_EQ(defaults->value(WideOpenWarning::kAcknowledgedKey).toArray(), QJsonArray{"other.test"});
}

TEST_F(SSHSessionGosswayTest, FailuresOfTheRoadEndIdleWithTheLibrarysMessageAndLeaveNoTunnel)
{
    {
        QuietSession s(services);
        runTask(s.connect(gossway("not an address", host->user())));
        EXPECT_EQ(s.error(), "Not a gossway address or DNS name.");
        EXPECT_FALSE(s.isConnecting());
    }
    {
        QuietSession s(services);
        runTask(s.connect(gossway("missing.test", host->user())));
        EXPECT_EQ(s.error(), "no gossway TXT record for missing.test");
        EXPECT_TRUE(lines.contains("tunnel to missing.test failed: no gossway TXT record for missing.test"));
        EXPECT_EQ(probes, 0);
    }
    {
        // The own tunnel fails too: the probe's refusal concludes nothing.
        refuseTunnels = true;
        strangersShutOut = true;
        QuietSession s(services);
        runTask(s.connect(gossway("box.test", host->user())));
        EXPECT_EQ(s.error(), "gossway: could not reach the server through the relay: timeout");
        EXPECT_FALSE(s.tunnelLease());
        EXPECT_FALSE(s.tunnelStatus());
        ASSERT_TRUE(waitUntil([&] { return lines.contains("stranger probe of box.test verdict: unknown"); }));
        EXPECT_FALSE(s.serverExposure());
        EXPECT_FALSE(services.probeCache->cachedVerdict(kAddress)) << "unknown is never kept";
    }
}

// The row of a computer that blocked this device says so; opening it must
// not wait for an allow that cannot come, nor blame a sleeping computer.
TEST_F(SSHSessionGosswayTest, OpeningAComputerThatBlockedThisDeviceSaysSoAtOnceWithoutATunnel)
{
    const QString linkKey = QStringLiteral("nodekey:") + QString(64, u'b');
    QSet<QString> blockedKeys;
    setBlockedKeyLookup([&](const QString &key) { return blockedKeys.contains(key); });
    for (const bool blockedWhenResolved : {true, false}) {
        SSHConnectionInfo info = gossway(kAddress, host->user(), QStringLiteral("privkey:mine"));
        MyMacContext mac;
        mac.name = QStringLiteral("computer-a");
        mac.keyAllowed = false;
        mac.keyBlocked = blockedWhenResolved;
        mac.linkPublicKey = linkKey;
        info.myMac = mac;
        blockedKeys = blockedWhenResolved ? QSet<QString>{} : QSet<QString>{linkKey};
        QuietSession s(services);
        QStringList shown;
        QObject::connect(&s, &SSHSession::changed, [&] {
            if (s.statusMessage())
                shown << *s.statusMessage();
        });
        runTask(s.connect(info));
        EXPECT_EQ(s.error(), "This device is blocked on “computer-a”. To connect again, unblock this device in Server "
                             "Mode on that computer.");
        EXPECT_FALSE(s.isConnecting());
        EXPECT_TRUE(shown.filter("allow this device").isEmpty()) << shown.join(" | ").toStdString();
        EXPECT_TRUE(opened.empty());
    }
    setBlockedKeyLookup(nullptr);
}

TEST_F(SSHSessionGosswayTest, ATunnelThatArrivesForAnAbandonedAttemptIsReleased)
{
    gate.emplace();
    QuietSession s(services);
    auto connecting = s.connect(gossway(kAddress, host->user(), QStringLiteral("privkey:mine")));
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    runTask(s.disconnect());
    gate->start();
    gate->finish();
    runTask(std::move(connecting));
    EXPECT_FALSE(s.isConnected());
    EXPECT_FALSE(s.isConnecting());
    const qint64 handle = nextHandle;
    EXPECT_TRUE(lines.contains(QStringLiteral("#%1 tunnel #%1 came back for an abandoned attempt; releasing").arg(handle)));
    ASSERT_TRUE(waitUntil([&] { return stopped(handle); }));
}

GosswayTunnelStatus tunnelStatus(const QString &path, std::optional<QString> endpoint = std::nullopt)
{
    GosswayTunnelStatus st;
    st.handle = 1;
    st.path = path;
    st.endpoint = std::move(endpoint);
    st.running = true;
    return st;
}

TEST_F(SSHSessionGosswayTest, TheTunnelMonitorPublishesTheLinksPathAsItChangesUntilTheTunnelGoes)
{
    services.tunnelPollInterval = std::chrono::milliseconds(20);
    library->set(tunnelStatus("derp"));
    QuietSession s(services);
    runTask(s.connect(gossway(kAddress, host->user(), QStringLiteral("privkey:mine"))));
    ASSERT_TRUE(s.isConnected());
    ASSERT_TRUE(s.tunnelStatus());
    EXPECT_EQ(s.tunnelStatus()->path, "derp");

    library->set(tunnelStatus("direct", "10.231.0.2:41641"));
    ASSERT_TRUE(waitUntil([&] { return s.tunnelStatus() && s.tunnelStatus()->path == "direct"; }));
    EXPECT_EQ(s.tunnelStatus()->endpoint, "10.231.0.2:41641");
    // The direct path is lost: back through the relay.
    library->set(tunnelStatus("derp"));
    ASSERT_TRUE(waitUntil([&] { return s.tunnelStatus()->path == "derp"; }));

    // A handle the library forgot: the last status stays.
    library->set(std::nullopt);
    const int reads = library->readCount();
    ASSERT_TRUE(waitUntil([&] { return library->readCount() > reads + 2; }));
    ASSERT_TRUE(s.tunnelStatus());
    EXPECT_EQ(s.tunnelStatus()->path, "derp");

    // Stopped by its owner: the monitor ends at its next poll.
    library->set(tunnelStatus("direct", "10.231.0.2:41641"));
    s.tunnelLease()->tunnel()->stop();
    QTest::qWait(200); // an absence: ten poll intervals
    const int afterStop = library->readCount();
    QTest::qWait(200);
    EXPECT_LE(library->readCount(), afterStop);

    runTask(s.disconnect());
    EXPECT_FALSE(s.tunnelStatus());
    EXPECT_FALSE(s.tunnelMonitorRunning());
}

} // namespace
} // namespace kestrow
