// Agent notifications end to end: the quorl stand-in on the real test host,
// the application's window and a recording notification server on a private
// session bus.
#include "AppTestSupport.h"
#include "app/AppNotifyWindows.h"
#include "connect/ConnectionListView.h"
#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "connections/AppSettings.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "notify/AgentNotifyCoordinator.h"
#include "notifyserver/RecordingNotificationServer.h"
#include "quorl/session/QuorlSession.h"
#include "quorl/session/QuorlSessionTestSupport.h"
#include "secretservice/SecretServiceBus.h"
#include "ssh/client/KnownHostKeys.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace kestrow;
using namespace kestrow::test;

namespace {

QJsonObject agent(const QString &name, const char *status, const char *pane, const char *tab, const char *workspace,
                  qint64 seq)
{
    return QJsonObject{{"agent", name},        {"agent_status", status}, {"pane_id", pane},
                       {"tab_id", tab},        {"workspace_id", workspace}, {"state_change_seq", seq}};
}

class AgentNotificationsOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_SKIP_UNLESS_SECRETSERVICE();
        KESTROW_START_TESTHOST(host);
        auto bus = SecretServiceBus::start({.secretService = false});
        ASSERT_TRUE(bus) << bus.error().message.toStdString();
        sessionBus = std::move(*bus);
        server = std::make_unique<RecordingNotificationServer>(sessionBus->address());
        ASSERT_TRUE(server->registerService());
        centre = std::make_unique<FreedesktopNotificationCenter>(
            QDBusConnection::connectToBus(sessionBus->address(), QStringLiteral("kestrow-centre")));

        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        defaults = UserDefaults::inMemory();
        settings = std::make_unique<AppSettings>(defaults);
        registry = std::make_unique<MacWindowRegistry>(defaults);
        ASSERT_TRUE(waitUntil([&] { return registry->savedConnections().isLoaded(); }));
        // Host-side text a notification server could read as markup or a format.
        saved = runTask(registry->savedConnections().add(
                            test::testHostConnection(*host, QStringLiteral("Box <b>1</b> & %2")), host->password()))
                    .connection;

        AgentNotifyCoordinator::Services services;
        services.settings = settings.get();
        services.centre = centre.get();
        services.keychain = &keychainBackend();
        coordinator = std::make_unique<AgentNotifyCoordinator>(services);
        windows = std::make_unique<AppNotifyWindows>(*registry);
        coordinator->setWindows(windows.get());
        SessionManager::setNotifyCoordinator(coordinator.get());

        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        standIn = std::move(*installed);
        seedTwoWorkspaces(*standIn);

        app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
        window = app->openMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        window->sessionManager()->sessionServices.hostKeys =
            std::make_shared<ssh::KnownHostKeys>(keys.filePath(QStringLiteral("hosts.json")));
    }
    void TearDown() override
    {
        delete window;
        app.reset();
        SessionManager::setNotifyCoordinator(nullptr);
        coordinator.reset();
        registry.reset();
        standIn.reset();
        centre.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("kestrow-centre"));
        server.reset();
        sessionBus.reset();
        host.reset();
        setKeychainBackend(nullptr);
    }
    void setAgents(const QJsonArray &agents)
    {
        QJsonObject s = standIn->state();
        s.insert("agents", agents);
        standIn->setState(s);
    }
    // Waits for the session's polls to go round `cycles` more times.
    bool pollsGoRound(int cycles)
    {
        const int target = quorl->pollCycles() + cycles;
        return waitUntil([&] { return quorl->pollCycles() >= target; });
    }

    std::unique_ptr<TestHost> host;
    std::unique_ptr<SecretServiceBus> sessionBus;
    std::unique_ptr<RecordingNotificationServer> server;
    std::unique_ptr<FreedesktopNotificationCenter> centre;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<MacWindowRegistry> registry;
    std::unique_ptr<AgentNotifyCoordinator> coordinator;
    std::unique_ptr<AppNotifyWindows> windows;
    std::unique_ptr<QuorlStandIn> standIn;
    std::unique_ptr<KestrowApp> app;
    MainWindow *window = nullptr;
    SavedConnection saved;
    QTemporaryDir keys;
    QuorlSession *quorl = nullptr;
};

TEST_F(AgentNotificationsOnHost, TransitionsNotifyOnceEscapedAndAClickOpensThePane)
{
    const QString name = QStringLiteral("<b>bot</b> & %2\nline");
    // p1 is the pane in front; p2 beside it; p4 in the other workspace.
    setAgents({agent("front", "working", "p1", "t1", "w1", 1), agent(name, "working", "p2", "t1", "w1", 1),
               agent("far", "working", "p4", "t3", "w2", 1)});
    (void)window->connectionList()->model().connectSaved(saved);
    ASSERT_TRUE(waitUntil([&] { return !window->sessionManager()->sessions().isEmpty(); }));
    SessionTab *tab = window->sessionManager()->sessions().first();
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && tab->quorl()->focusedPaneId() == QStringLiteral("p1"); }));
    quorl = tab->quorl();
    ASSERT_TRUE(waitUntil([&] { return coordinator->notifier(tab->id()) != nullptr; }));
    EXPECT_EQ(coordinator->statuses().value(saved.id), NotifyStatus::ok(0, true));
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ASSERT_TRUE(pollsGoRound(1));

    // p2 waits, p4 finishes, and the pane in front finishes too.
    setAgents({agent("front", "done", "p1", "t1", "w1", 2), agent(name, "blocked", "p2", "t1", "w1", 2),
               agent("far", "done", "p4", "t3", "w2", 2)});
    ASSERT_TRUE(waitUntil([&] { return server->received().size() >= 2; }));
    // Seen again on later polls, past every hold: nothing more.
    ASSERT_TRUE(pollsGoRound(4));
    ASSERT_EQ(server->received().size(), 2);
    QHash<QString, RecordingNotificationServer::Notification> bySummary;
    for (const auto &n : server->received())
        bySummary.insert(n.summary, n);
    // The title holds the name on one line.
    const QString title = QStringLiteral("<b>bot</b> & %2 line is waiting for you");
    ASSERT_TRUE(bySummary.contains(title));
    ASSERT_TRUE(bySummary.contains(QStringLiteral("far finished")));
    // The tabs have no labels: the pane ids stand in.
    EXPECT_EQ(bySummary.value(title).body.toStdString(),
              "Box &lt;b&gt;1&lt;/b&gt; &amp; %2 · main · p2");
    EXPECT_EQ(bySummary.value(QStringLiteral("far finished")).body.toStdString(),
              "Box &lt;b&gt;1&lt;/b&gt; &amp; %2 · other · p4");
    EXPECT_TRUE(bySummary.value(QStringLiteral("far finished")).actions.contains(QStringLiteral("default")));

    // A click on the far one brings the window forward at that pane.
    server->invokeAction(bySummary.value(QStringLiteral("far finished")).id);
    EXPECT_TRUE(waitUntil([&] {
        return quorl->selectedWorkspaceId() == QStringLiteral("w2") && quorl->focusedPaneId() == QStringLiteral("p4");
    })) << quorl->selectedWorkspaceId().value_or("-").toStdString() << " "
        << quorl->focusedPaneId().value_or("-").toStdString();
    EXPECT_EQ(window->sessionManager()->activeSessionId(), tab->id());
    EXPECT_TRUE(window->isActiveWindow());
}

} // namespace
