// The application itself reaching the test host through the real link: a
// saved Gossway connection opened from the list shows the quorl stand-in's
// workspace, and two sessions to that host share one tunnel. The
// relay and the bridge server run in this process, on loopback.
#include "AppTestSupport.h"
#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "app/QuitSignals.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "connect/ConnectionListView.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "link/app/GosswayKeyManager.h"
#include "link/app/GosswayLog.h"
#include "link/support/LoopbackLink.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "app/content/SessionContent.h"
#include "app/content/TerminalContainerView.h"
#include "testhost/TestHost.h"
#include "workspace/QuorlPaneTerminal.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class GosswaySessionOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        if (!gossway::test::LoopbackLink::available())
            GTEST_SKIP() << "this build's link has no tunnels";
        // The key store and the connection log use the standard folders.
        for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            qputenv(name, QByteArray(home.path().toUtf8() + '/' + name));
        KESTROW_START_TESTHOST(host);
        if (auto why = link.start())
            GTEST_FAIL() << *why;
        setKeychainBackend(std::make_shared<InMemoryKeychain>());

        // The user's Gossway key, the one the host's bridge server allows.
        auto key = GosswayKeyManager::shared().importKey(QStringLiteral("laptop"),
                                                        QString::fromStdString(alice.text()));
        ASSERT_TRUE(key) << key.error().description().toStdString();
        std::string error;
        server = link.serve({alice}, host->port(), &error);
        ASSERT_GT(server, 0) << error;

        auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
        ASSERT_TRUE(installed) << installed.error().message.toStdString();
        standIn = std::move(*installed);
        standIn->seedOneWorkspace();

        defaults = UserDefaults::inMemory();
        registry = std::make_unique<MacWindowRegistry>(defaults);
        ASSERT_TRUE(waitUntil([&] { return registry->savedConnections().isLoaded(); }));
        SavedConnection c;
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("Link host");
        c.host = QString::fromStdString(link.address());
        c.port = 22;
        c.username = host->user();
        c.authType = SavedConnection::AuthType::Password;
        c.transport = SavedConnection::Transport::Gossway;
        c.gosswayKeyId = key->id;
        saved = runTask(registry->savedConnections().add(c, host->password())).connection;
        // The same host and key under another login.
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("Link host, no password");
        c.username = host->noneUser();
        c.authType = SavedConnection::AuthType::None;
        again = runTask(registry->savedConnections().add(c, QString())).connection;

        app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
    }
    void TearDown() override
    {
        qDeleteAll(windows);
        app.reset();
        registry.reset();
        standIn.reset();
        host.reset();
        setKeychainBackend(nullptr);
    }

    MainWindow *openWindow()
    {
        MainWindow *w = app->openMainWindow();
        windows << w;
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        w->sessionManager()->sessionServices.hostKeys = hostKeys;
        return w;
    }
    SessionTab *openSaved(MainWindow *w, const SavedConnection &entry)
    {
        // The user's click on the saved row.
        const qsizetype before = w->sessionManager()->sessions().size();
        (void)w->connectionList()->model().connectSaved(entry);
        waitUntil([&] { return w->sessionManager()->sessions().size() > before; });
        return w->sessionManager()->sessions().size() > before ? w->sessionManager()->sessions().last() : nullptr;
    }
    static TerminalSessionContent *content(MainWindow *w, SessionTab *tab)
    {
        auto *container = w->findChild<TerminalContainerView *>();
        SessionTerminalView *layer = container ? container->layer(tab->id()) : nullptr;
        return layer ? layer->content() : nullptr;
    }
    static bool logged(const QString &part)
    {
        for (const GosswayLog::Entry &e : GosswayLog::shared().entries())
            if (e.line.contains(part))
                return true;
        return false;
    }
    void saveScreenshot(MainWindow *w, const QString &name)
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
            w->grab().save(QDir(dir).filePath(name));
    }

    QTemporaryDir home;
    gossway::test::LoopbackLink link;
    gossway::NodePrivate alice = gossway::newNodePrivate();
    int64_t server = 0;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<ssh::KnownHostKeys> hostKeys =
        std::make_shared<ssh::KnownHostKeys>(home.filePath(QStringLiteral("hosts.json")));
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<MacWindowRegistry> registry;
    std::unique_ptr<KestrowApp> app;
    QList<MainWindow *> windows;
    SavedConnection saved;
    SavedConnection again;
};

} // namespace

TEST_F(GosswaySessionOnHost, ASavedLinkConnectionShowsTheHostsWorkspaceAndTwoSessionsShareItsTunnel)
{
    MainWindow *first = openWindow();
    SessionTab *tab = openSaved(first, saved);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitUntil([&] { return tab->link() == SessionLinkState::connected(); }, std::chrono::seconds(90)))
        << tab->link().text.value_or(QString()).toStdString();
    ASSERT_TRUE(waitUntil([&] { return content(first, tab)->main() == TerminalSessionContent::Main::workspace; }));
    ASSERT_TRUE(waitUntil([&] { return tab->quorl() && !tab->quorl()->panes().isEmpty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return tab->quorl()->phase().kind == QuorlSession::Phase::Kind::ready; }));
    EXPECT_EQ(tab->quorl()->workspaces().first().displayName(), QStringLiteral("main"));
    ASSERT_TRUE(tab->sshSession()->tunnelLease());
    const qint64 handle = tab->sshSession()->tunnelLease()->tunnel()->handle();
    EXPECT_TRUE(logged(QStringLiteral("opening tunnel to ") + saved.host + QStringLiteral(":22 with key “laptop”")));
    EXPECT_TRUE(logged(QStringLiteral("tunnel #%1 ready on 127.0.0.1:").arg(handle)));
    saveScreenshot(first, QStringLiteral("kestrow-gossway-workspace.png"));

    // A second entry for the same host and key: one tunnel for both tabs.
    ASSERT_NE(again.id, saved.id);
    SessionTab *other = openSaved(first, again);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(waitUntil([&] { return other->link() == SessionLinkState::connected(); }, std::chrono::seconds(90)));
    EXPECT_EQ(other->sshSession()->tunnelLease()->tunnel()->handle(), handle);
    EXPECT_TRUE(logged(QStringLiteral("tunnel #%1 shared; 2 session(s) now").arg(handle)));

    saveScreenshot(first, QStringLiteral("kestrow-gossway-second-tab.png"));

    // Closing the first tab keeps the second's tunnel.
    first->sessionManager()->close(tab->id());
    ASSERT_TRUE(waitUntil([&] { return logged(QStringLiteral("tunnel #%1 released; 1 session(s) still using it").arg(handle)); }));
    auto echoed = runTask(other->sshSession()->link()->run(QStringLiteral("echo still-linked")));
    ASSERT_TRUE(echoed) << echoed.error().message.toStdString();
    EXPECT_EQ(*echoed, QStringLiteral("still-linked\n"));
    EXPECT_TRUE(other->sshSession()->tunnelStatus() && other->sshSession()->tunnelStatus()->running);
}

TEST_F(GosswaySessionOnHost, QuitsInOrderWithATabWhoseLoginFailedAfterTheTunnelCameUp)
{
    // The tunnel comes up, but nothing listens behind the bridge server (sshd
    // stopped): the tab shows the failure and stays open.
    int closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    std::string error;
    gossway_server_stop(server);
    server = link.serve({alice}, closedPort, &error);
    ASSERT_GT(server, 0) << error;

    // The quit steps as the application has them, the link's shutdown too.
    StartupServices services = quietStartupServices(defaults);
    services.gosswayShutdown = [] { gossway_shutdown(); };
    app = std::make_unique<KestrowApp>(std::move(services), registry.get());

    QPointer<MainWindow> w = openWindow();
    QPointer<SessionTab> tab = openSaved(w, saved);
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(waitUntil([&] { return tab && tab->sshSession()->error().has_value(); }, std::chrono::seconds(90)));
    EXPECT_TRUE(logged(QStringLiteral("ready on 127.0.0.1:")));

    // SIGTERM, caught as the application catches it, while its event loop runs.
    int quits = 0;
    QuitSignals quitSignals([&quits] {
        ++quits;
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
    QApplication::exec();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(w.isNull()) << "the closed window is deleted";
    EXPECT_TRUE(tab.isNull());
    windows.clear();
    app.reset();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}
