#include "connections/AppSettings.h"
#include "connections/SavedConnectionsManager.h"
#include "fixtures/quorl/ProcessQuorlLink.h"
#include "notify/AgentNotifyCoordinator.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "quorl/QuorlClient.h"
#include "quorl/ShellWord.h"
#include "quorl/session/QuorlSession.h"
#include "support/AsyncTest.h"
#include "testhost/TestHost.h"

#include <QDir>
#include <QProcess>
#include <QUuid>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

// The windows of a test: tabs given by hand, routed payloads recorded.
struct FakeWindows final : AgentNotifyWindows {
    std::optional<Front> front;
    QList<NotifyTab> tabs;
    QList<AgentNotificationPayload> routed;
    std::optional<Front> keyWindow() const override { return front; }
    QList<NotifyTab> allTabs() const override { return tabs; }
    QList<NotifyTab> latestWindowTabs() const override { return tabs; }
    void route(const AgentNotificationPayload &payload) override { routed.append(payload); }
};

struct CoordinatorTest : ::testing::Test {
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    AppSettings settings{defaults};
    InMemoryUserNotificationCenter centre;
    InMemoryKeychain keychain;
    SavedConnectionsManager store{defaults};
    FakeWindows windows;
    std::unique_ptr<AgentNotifyCoordinator> coordinator;
    QUuid savedId;

    void SetUp() override
    {
        store.load();
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("box");
        c.host = QStringLiteral("box.example");
        c.username = QStringLiteral("me");
        c.notifyEnabled = true;
        c.notifyRegisteredToken = QStringLiteral("registered");
        ASSERT_TRUE(runTask(store.update(c)));
        savedId = c.id;
        AgentNotifyCoordinator::Services s;
        s.settings = &settings;
        s.centre = &centre;
        s.keychain = &keychain;
        coordinator = std::make_unique<AgentNotifyCoordinator>(s);
        coordinator->setWindows(&windows);
        coordinator->setSavedConnections(&store);
    }
    AgentNotificationPayload payload(const char *workspace, const char *pane)
    {
        AgentNotificationPayload p;
        p.hostId = QStringLiteral("local:") + uuidText(savedId);
        p.session = QStringLiteral("default");
        p.workspaceId = QString::fromLatin1(workspace);
        p.paneId = QString::fromLatin1(pane);
        p.agent = QStringLiteral("a");
        return p;
    }
};

TEST_F(CoordinatorTest, StatusCaptions)
{
    const QList<std::pair<NotifyStatus, QString>> cases{
        {NotifyStatus::ok(0, true), "Watching (script v0)"},
        {NotifyStatus::ok(3, false), "Script v3 not running"},
        {NotifyStatus::relayError("quota"), "Relay: quota"},
        {NotifyStatus::hostError("down"), "Host: down"},
        {NotifyStatus::off(), "Off"},
        {NotifyStatus::of(NotifyStatus::Kind::pairing), "Pairing…"},
        {NotifyStatus::of(NotifyStatus::Kind::needsPython), "python3 is required on the host"},
        {NotifyStatus::of(NotifyStatus::Kind::noDeviceToken), "Waiting for a push token"},
    };
    for (const auto &[status, text] : cases)
        EXPECT_EQ(AgentNotifyCoordinator::statusText(status), text);
}

TEST_F(CoordinatorTest, ClicksRouteAgentNotificationsAndQuotaNoticesOpenTheSettings)
{
    const auto p = payload("w1", "p1");
    centre.add({.identifier = "x", .title = "t", .body = "b", .threadIdentifier = "", .userInfo = p.userInfo(),
                .sound = true});
    ASSERT_TRUE(centre.invokeDefault("x"));
    ASSERT_EQ(windows.routed.size(), 1);
    EXPECT_EQ(windows.routed.at(0), p);

    coordinator->handleDefaultAction({{"something", "else"}});
    EXPECT_EQ(windows.routed.size(), 1);
    EXPECT_FALSE(coordinator->wantsSettings());

    // A quota notice for a host no saved connection has: only the settings.
    coordinator->handleQuotaTap("relay-host", 50);
    EXPECT_TRUE(coordinator->wantsSettings());
    EXPECT_TRUE(coordinator->quota().isEmpty());
}

TEST_F(CoordinatorTest, ShouldPostIsFalseOnlyForThePaneInFront)
{
    EXPECT_TRUE(coordinator->shouldPost(payload("w1", "p1"))) << "no key window";
    // The active tab without a quorl session, visible and connected.
    NotifyTab tab{QUuid::createUuid(), savedId, nullptr, true, true, std::nullopt};
    windows.front = AgentNotifyWindows::Front{true, tab};
    EXPECT_TRUE(coordinator->shouldPost(payload("w1", "p1"))) << "no quorl session";
    windows.front->activeTab->savedConnectionId = QUuid::createUuid();
    EXPECT_TRUE(coordinator->shouldPost(payload("w1", "p1"))) << "another connection";
}

TEST_F(CoordinatorTest, SessionAddedStartsANotifierOnlyForConnectionsWithNotificationsOn)
{
    QuorlSession quorl(QuorlClient(nullptr), "host", std::nullopt, std::nullopt, std::nullopt);
    NotifyTab tab{QUuid::createUuid(), savedId, &quorl, true, true, std::nullopt};
    coordinator->sessionAdded(tab, &quorl);
    ASSERT_TRUE(coordinator->notifier(tab.id));
    EXPECT_EQ(coordinator->statuses().value(savedId), NotifyStatus::ok(0, true));
    coordinator->removeNotifier(tab.id);
    EXPECT_FALSE(coordinator->notifier(tab.id));

    store.setNotifyEnabled(savedId, false);
    NotifyTab other{QUuid::createUuid(), savedId, &quorl, true, true, std::nullopt};
    coordinator->sessionAdded(other, &quorl);
    EXPECT_FALSE(coordinator->notifier(other.id));
    NotifyTab unsaved{QUuid::createUuid(), std::nullopt, &quorl, true, true, std::nullopt};
    coordinator->sessionAdded(unsaved, &quorl);
    EXPECT_FALSE(coordinator->notifier(unsaved.id));
}

TEST_F(CoordinatorTest, TurningNotificationsOffStopsEachHostClearsItsTokenAndKeepsTheNotifiers)
{
    QuorlSession quorl(QuorlClient(nullptr), "host", std::nullopt, std::nullopt, std::nullopt);
    NotifyTab tab{QUuid::createUuid(), savedId, &quorl, true, true, QStringLiteral("  work ")};
    windows.tabs = {tab};
    coordinator->rebuildLocalNotifiers();
    ASSERT_TRUE(coordinator->notifier(tab.id));
    LocalAgentNotifier *first = coordinator->notifier(tab.id);
    coordinator->rebuildLocalNotifiers();
    EXPECT_NE(coordinator->notifier(tab.id), first) << "a rebuild makes fresh notifiers";

    settings.setAgentNotifications(false);
    coordinator->rebuildLocalNotifiers();
    ASSERT_TRUE(waitUntil([&] { return coordinator->statuses().value(savedId) == NotifyStatus::off(); }));
    EXPECT_FALSE(store.connection(savedId)->notifyRegisteredToken);
    EXPECT_TRUE(coordinator->notifier(tab.id)) << "notifiers stay while off";
}

// The stop command on a real host, against a process that records every signal.
TEST(StopWatcher, SignalsOnlyAPidFileHoldingOneNumberAboveOne)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    auto started = TestHost::start();
    ASSERT_TRUE(started) << started.error().message.toStdString();
    std::unique_ptr<TestHost> host = std::move(*started);
    auto link = std::make_shared<ProcessQuorlLink>(QProcessEnvironment::systemEnvironment(), QDir::tempPath(),
                                                   host->sshCommand(), QuorlLink::Kind::ssh);
    auto onHost = [&](const QString &command) {
        return runTask(link->exec(QStringLiteral("sh -c ") + shellQuote(command), 1 << 20));
    };
    const QString tag = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A name no shell may read as code.
    const QString session = QStringLiteral("t%1 ;'\"$(touch x)").arg(tag);
    const QString log = QStringLiteral("/tmp/kestrow-signals-") + tag;
    const QString recorder = QStringLiteral(
        "import signal, sys, time\n"
        "log = sys.argv[1]\n"
        "def note(n, _):\n"
        "    open(log, 'a').write(signal.Signals(n).name + '\\n')\n"
        "    if n == signal.SIGTERM: sys.exit(0)\n"
        "for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGUSR1, signal.SIGQUIT):\n"
        "    signal.signal(s, note)\n"
        "open(log, 'a').write('ready\\n')\n"
        "while True: time.sleep(1)\n");
    auto started2 = onHost(QStringLiteral("nohup python3 -c %1 %2 </dev/null >/dev/null 2>&1 & echo $!")
                               .arg(shellQuote(recorder), shellQuote(log)));
    ASSERT_TRUE(started2) << started2.error().message.toStdString();
    const QString pid = QString::fromUtf8(started2->stdoutBytes).trimmed();
    ASSERT_GT(pid.toInt(), 1);
    auto readLog = [&] {
        auto r = onHost(QStringLiteral("cat %1 2>/dev/null").arg(shellQuote(log)));
        return r ? QString::fromUtf8(r->stdoutBytes) : QString();
    };
    ASSERT_TRUE(waitUntil([&] { return readLog() == QStringLiteral("ready\n"); }));

    const QString file = QStringLiteral("~/.local/state/kestrow/agent-notify.") + shellQuote(session) + ".pid";
    const QuorlClient client(link);
    for (const QString &content : {QStringLiteral("-1"), QStringLiteral("0"), QStringLiteral("12 34"),
                                   QStringLiteral("text"), QStringLiteral("1 ") + pid, QStringLiteral("-TERM -1"),
                                   QStringLiteral("-TERM ") + pid, QString()}) {
        ASSERT_TRUE(onHost(QStringLiteral("mkdir -p ~/.local/state/kestrow && printf %s %1 > %2")
                               .arg(shellQuote(content), file)));
        runTask(AgentNotifyCoordinator::stopWatcher(client, session));
    }
    EXPECT_EQ(readLog().toStdString(), "ready\n") << "nothing was signalled";
    auto noTouch = onHost(QStringLiteral("ls ~/x 2>/dev/null; true"));
    ASSERT_TRUE(noTouch);
    EXPECT_TRUE(noTouch->stdoutBytes.isEmpty());

    ASSERT_TRUE(onHost(QStringLiteral("printf '%s\\n' %1 > %2").arg(pid, file)));
    runTask(AgentNotifyCoordinator::stopWatcher(client, session));
    EXPECT_TRUE(waitUntil([&] { return readLog() == QStringLiteral("ready\nSIGTERM\n"); })) << readLog().toStdString();
    onHost(QStringLiteral("rm -f %1 %2").arg(shellQuote(log), file));
}

} // namespace
