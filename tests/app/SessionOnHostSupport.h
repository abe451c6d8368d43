#pragma once

// The application's window over the real test host: a saved connection to it,
// opened as a user would, with the views the tests look into.
#include "AppTestSupport.h"
#include "connect/ConnectionListView.h"
#include "connect/ConnectionSheet.h"
#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "files/SessionFiles.h"
#include "fixtures/quorl/QuorlStandIn.h"
#include "keys/AgentSignCoordinator.h"
#include "link/app/GosswayLog.h"
#include "quorl/session/QuorlSession.h"
#include "ssh/client/KnownHostKeys.h"
#include "ssh/views/RendererAwareTerminalView.h"
#include "ssh/views/SSHTerminalView.h"
#include "vt/TerminalView.h"
#include "app/content/SessionAlerts.h"
#include "app/content/SessionContent.h"
#include "app/content/TerminalContainerView.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"
#include "terminal/CommandHintMonitor.h"
#include "workspace/QuorlPaneTerminal.h"
#include "workspace/QuorlView.h"
#include "workspace/StartScreens.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace kestrow::test {

// A real session that counts its liveness probes.
class ProbeCountingSession : public SSHSession {
public:
    using SSHSession::SSHSession;
    QCoro::Task<bool> probeConnection(std::shared_ptr<ssh::SshClient> client) override
    {
        ++probes;
        return SSHSession::probeConnection(std::move(client));
    }
    int probes = 0;
};

class SessionOnHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTROW_SKIP_UNLESS_TESTHOST();
        KESTROW_START_TESTHOST(host);
        setKeychainBackend(std::make_shared<InMemoryKeychain>());
        defaults = UserDefaults::inMemory();
        registry = std::make_unique<MacWindowRegistry>(defaults);
        ASSERT_TRUE(waitUntil([&] { return registry->savedConnections().isLoaded(); }));
        saved = runTask(registry->savedConnections().add(test::testHostConnection(*host, QStringLiteral("Test host")),
                                                          host->password()))
                    .connection;

        app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
        window = app->openMainWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Host keys are pinned in this test's own folder; everything else is
        // what the manager gives its sessions.
        manager().sessionServices.hostKeys =
            std::make_shared<ssh::KnownHostKeys>(keys.filePath(QStringLiteral("hosts.json")));
        window->sessionManager()->makeSSHSession = [this] {
            return new ProbeCountingSession(manager().sessionServices);
        };
    }
    void TearDown() override
    {
        delete window;
        app.reset();
        registry.reset();
        standIn.reset();
        host.reset();
        setKeychainBackend(nullptr);
    }

    SessionManager &manager() { return *window->sessionManager(); }
    SessionTab *openSaved()
    {
        (void)window->connectionList()->model().connectSaved(saved);
        waitUntil([&] { return !manager().sessions().isEmpty(); });
        return manager().sessions().isEmpty() ? nullptr : manager().sessions().first();
    }
    bool waitConnected(SessionTab *tab)
    {
        return waitUntil([&] { return tab->link() == SessionLinkState::connected(); });
    }
    TerminalSessionContent *content(SessionTab *tab)
    {
        auto *container = window->findChild<TerminalContainerView *>();
        SessionTerminalView *layer = container ? container->layer(tab->id()) : nullptr;
        return layer ? layer->content() : nullptr;
    }
    // The terminal of the tab's plain shell, once the shell runs in it.
    RendererAwareTerminalView *runningShell(SessionTab *tab)
    {
        TerminalSessionContent *c = content(tab);
        SSHTerminalView *terminal = c ? c->terminal() : nullptr;
        if (!terminal || !c->isPlainShell() || !tab->sshSession()->outboundWriter())
            return nullptr;
        return terminal->terminalView();
    }
    // A host without quorl asks first; the user takes the plain terminal it offers.
    bool takePlainTerminal(SessionTab *tab, const QString &screenshot = {})
    {
        if (!waitUntil([&] { return content(tab) && content(tab)->main() == TerminalSessionContent::Main::quorlMissing; }))
            return false;
        if (!screenshot.isEmpty())
            saveScreenshot(screenshot);
        auto *plain = content(tab)->mainContent()->findChild<QPushButton *>(QStringLiteral("quorl.missing.plain"));
        if (!plain)
            return false;
        plain->click();
        return waitUntil([&] { return runningShell(tab) != nullptr; });
    }
    void saveScreenshot(const QString &name)
    {
        // Laid out first: a new screen's layout settles in posted events.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR"); !dir.isEmpty())
            window->grab().save(QDir(dir).filePath(name));
    }
    static bool screenShows(TerminalView *view, const QString &text)
    {
        for (int row = 0; row < view->rows(); ++row) {
            if (view->core()->rowText(row).contains(text))
                return true;
        }
        return false;
    }

    QTemporaryDir keys;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<QuorlStandIn> standIn;
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<MacWindowRegistry> registry;
    std::unique_ptr<KestrowApp> app;
    MainWindow *window = nullptr;
    SavedConnection saved;
};

} // namespace kestrow::test
