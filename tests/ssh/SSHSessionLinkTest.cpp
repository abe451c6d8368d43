// Sessions through the real link, all on this machine's loopback: a relay
// and a bridge server in front of the test host's sshd run in this process,
// and sessions lease their tunnels from a pool that opens them through the
// library, as the application's pool does.
#include "link/app/GosswayBindings.h"
#include "link/exports/gossway.h"
#include "link/support/LoopbackLink.h"
#include "platform/UserDefaults.h"
#include "ssh/SSHSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sched.h>
#include <unistd.h>
#include <mutex>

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

class SSHSessionLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        if (!gossway::test::LoopbackLink::available())
            GTEST_SKIP() << "this build's link has no tunnels";
        qputenv("XDG_DATA_HOME", QByteArray(home.path().toUtf8() + "/data"));
        qputenv("XDG_CACHE_HOME", QByteArray(home.path().toUtf8() + "/cache"));
        KESTROW_START_TESTHOST(host);
        if (auto why = link.start())
            GTEST_FAIL() << *why;
        services.hostKeys = std::make_shared<ssh::KnownHostKeys>(home.filePath("keys.json"));
        services.defaults = UserDefaults::inMemory();
        services.detectQuorl = [](HostLink, std::optional<QString>, bool) -> QCoro::Task<QuorlDetection> {
            co_return QuorlDetection{};
        };
        // Tunnels stop on the thread pool, so a last line can come after the
        // test: the lines outlive the fixture.
        services.tunnelLog = [captured = captured](qint64 handle, const QString &line) {
            std::lock_guard guard(captured->lock);
            captured->lines << QStringLiteral("%1 %2").arg(handle).arg(line);
        };
        services.tunnelPool = GosswayTunnelPool::make(&openGosswayTunnel, services.tunnelLog);
        services.probeCache = std::make_shared<StrangerProbeCache>();
        services.tunnelPollInterval = std::chrono::milliseconds(300);
    }
    SSHConnectionInfo through(const QString &destination, const gossway::NodePrivate &key) const
    {
        SSHConnectionInfo info;
        info.host = destination;
        info.port = 22;
        info.username = host->user();
        info.authMethod = SSHConnectionInfo::AuthMethod::password(host->password());
        info.transport = SSHConnectionInfo::Transport::gossway(QString::fromStdString(key.text()), QStringLiteral("alice"));
        return info;
    }
    static std::string echo(SSHSession &s, const QString &word)
    {
        auto out = runTask(s.link()->run("echo " + word));
        return (out ? *out : QStringLiteral("failed: ") + out.error().message).toStdString();
    }
    void TearDown() override
    {
        // Let every tunnel's stop finish before the link and host go.
        QThreadPool::globalInstance()->waitForDone();
    }
    bool logged(const QString &part)
    {
        std::lock_guard guard(captured->lock);
        for (const QString &l : captured->lines)
            if (l.contains(part))
                return true;
        return false;
    }

    QTemporaryDir home;
    std::unique_ptr<TestHost> host;
    gossway::test::LoopbackLink link;
    SSHSession::Services services;
    struct Lines {
        std::mutex lock;
        QStringList lines;
    };
    std::shared_ptr<Lines> captured = std::make_shared<Lines>();
    gossway::NodePrivate alice = gossway::newNodePrivate();
};

TEST_F(SSHSessionLinkTest, SessionsReachTheHostThroughOneSharedTunnelRelayedFirstThenDirect)
{
    std::string error;
    const int64_t server = link.serve({alice}, host->port(), &error);
    ASSERT_GT(server, 0) << error;

    QuietSession first(services);
    // The first path published, taken as it comes: on a loaded machine the
    // monitor may find the direct path before the login ends.
    QString firstPath;
    QObject::connect(&first, &SSHSession::changed, [&] {
        if (firstPath.isEmpty() && first.tunnelStatus())
            firstPath = first.tunnelStatus()->path;
    });
    runTask(first.connect(through(QString::fromStdString(link.address()), alice)));
    ASSERT_TRUE(first.isConnected()) << first.error().value_or("").toStdString();
    ASSERT_TRUE(first.tunnelStatus());
    EXPECT_EQ(firstPath, "derp");
    EXPECT_GT(first.tunnelStatus()->localPort, 0);
    EXPECT_EQ(echo(first, "relayed"), "relayed\n");
    // The monitor publishes the path the library finds.
    ASSERT_TRUE(waitUntil([&] { return first.tunnelStatus() && first.tunnelStatus()->path == "direct"; }));
    EXPECT_EQ(echo(first, "direct"), "direct\n");

    QuietSession second(services);
    runTask(second.connect(through(QString::fromStdString(link.address()), alice)));
    ASSERT_TRUE(second.isConnected()) << second.error().value_or("").toStdString();
    const qint64 handle = first.tunnelLease()->tunnel()->handle();
    EXPECT_EQ(second.tunnelLease()->tunnel()->handle(), handle);
    EXPECT_TRUE(logged(QStringLiteral("tunnel #%1 shared; 2 session(s) now").arg(handle)));

    runTask(first.disconnect());
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("tunnel #%1 released; 1 session(s) still using it").arg(handle)); }));
    EXPECT_EQ(echo(second, "kept"), "kept\n");
    ASSERT_TRUE(second.tunnelStatus());
    EXPECT_TRUE(second.tunnelStatus()->running);

    runTask(second.disconnect());
    ASSERT_TRUE(waitUntil([&] { return gosswayTunnelStatus(handle) == std::nullopt; }));
}

TEST_F(SSHSessionLinkTest, ADirectSessionOutlivesTheRelayAndNewTunnelsNeedItBack)
{
    std::string error;
    const gossway::NodePrivate bob = gossway::newNodePrivate();
    ASSERT_GT(link.serve({alice, bob}, host->port(), &error), 0) << error;
    QuietSession s(services);
    runTask(s.connect(through(QString::fromStdString(link.address()), alice)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    ASSERT_TRUE(waitUntil([&] { return s.tunnelStatus() && s.tunnelStatus()->path == "direct"; }));

    ASSERT_TRUE(s.tunnelStatus()->relayLatencyMs);
    const uint16_t port = link.relayPort, stun = link.relayStunPort;
    link.relay.reset();
    // The published status tells of the lost relay; the path stays direct.
    const QString lost = QStringLiteral("lost the relay connection; retrying");
    ASSERT_TRUE(waitUntil([&] { return s.tunnelStatus() && s.tunnelStatus()->lastError == lost; }, std::chrono::seconds(30)));
    EXPECT_FALSE(s.tunnelStatus()->relayLatencyMs);
    EXPECT_EQ(s.tunnelStatus()->path, "direct");
    EXPECT_EQ(echo(s, "without-relay"), "without-relay\n");

    // Meanwhile a session that needs a tunnel of its own cannot start.
    QuietSession late(services);
    runTask(late.connect(through(QString::fromStdString(link.address()), bob)));
    EXPECT_FALSE(late.isConnected());
    EXPECT_TRUE(late.error().value_or("").contains("could not reach the server through the relay")) << late.error().value_or("").toStdString();

    ASSERT_TRUE(link.startRelay(port, stun));
    ASSERT_TRUE(waitUntil([&] { return s.tunnelStatus() && !s.tunnelStatus()->lastError; }, std::chrono::seconds(60)));
    EXPECT_TRUE(s.tunnelStatus()->relayLatencyMs);
    QuietSession again(services);
    runTask(again.connect(through(QString::fromStdString(link.address()), bob)));
    ASSERT_TRUE(again.isConnected()) << again.error().value_or("").toStdString();
    EXPECT_EQ(echo(again, "relay-back"), "relay-back\n");
    EXPECT_EQ(echo(s, "still"), "still\n");
}

// A session whose link has no direct path (UDP between the ends is dropped)
// lives on the relay: the relay's loss stalls it, and the relay's return
// brings it back. The rules go into a network namespace of this test's own,
// entered before anything of the test starts.
class SSHSessionRelayOnlyTest : public SSHSessionLinkTest {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a network namespace";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a network namespace";
        if (std::system("ip link set lo up") != 0)
            GTEST_FAIL() << "no loopback in the namespace";
        SSHSessionLinkTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Everything on UDP but the relay's STUN port is dropped.
        const std::string stun = std::to_string(link.relayStunPort);
        const std::string rules = "nft add table inet kestrowtest && nft 'add chain inet kestrowtest out { type filter hook "
                                  "output priority 0; }' && nft add rule inet kestrowtest out udp dport != "
                                  + stun + " udp sport != " + stun + " drop";
        if (std::system(rules.c_str()) != 0)
            GTEST_SKIP() << "nft is unavailable";
    }
};

TEST_F(SSHSessionRelayOnlyTest, ARelayedSessionComesBackWithItsRelay)
{
    std::string error;
    ASSERT_GT(link.serve({alice}, host->port(), &error), 0) << error;
    QuietSession s(services);
    runTask(s.connect(through(QString::fromStdString(link.address()), alice)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    EXPECT_EQ(echo(s, "relayed"), "relayed\n");
    ASSERT_TRUE(s.tunnelStatus());
    EXPECT_EQ(s.tunnelStatus()->path, "derp");

    const uint16_t port = link.relayPort, stun = link.relayStunPort;
    link.relay.reset();
    ASSERT_TRUE(link.startRelay(port, stun));
    EXPECT_EQ(echo(s, "relay-back"), "relay-back\n");
    ASSERT_TRUE(s.tunnelStatus());
    EXPECT_EQ(s.tunnelStatus()->path, "derp");
}

TEST_F(SSHSessionLinkTest, AHostThatAdmitsOnlyListedKeysIsProtectedByTheTunnel)
{
    std::string error;
    ASSERT_GT(link.serve({alice}, host->port(), &error), 0) << error;
    const QString address = QString::fromStdString(link.address());
    services.classifyDestination = [](const QString &text) {
        return text == "box.test" ? GosswayDestinationKind{GosswayDestinationKind::Kind::dnsName, {}}
                                  : gosswayClassifyDestination(text);
    };
    services.resolveDestination = [address](QString, double) -> QCoro::Task<GosswayResult<QString>> { co_return address; };
    QuietSession s(services);
    runTask(s.connect(through("box.test", alice)));
    ASSERT_TRUE(s.isConnected()) << s.error().value_or("").toStdString();
    // The stranger's throwaway identity is never answered (about 10 s).
    ASSERT_TRUE(waitUntil([&] { return s.serverExposure().has_value(); }, std::chrono::seconds(90)));
    EXPECT_EQ(s.serverExposure(), StrangerProbeVerdict::protectedByTunnel);
    EXPECT_FALSE(s.wideOpenWarning());
    EXPECT_TRUE(logged("stranger probe of box.test: no answer — tunnel protected by --allow, or server unreachable"));
    EXPECT_EQ(services.probeCache->cachedVerdict(address), StrangerProbeVerdict::protectedByTunnel);
}

} // namespace
} // namespace kestrow
