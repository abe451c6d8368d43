#include "app/KestrowApp.h"

#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "platform/UserDefaults.h"
#include "settings/AppIcon.h"

#include <QApplication>
#include <QRunnable>
#include <QThreadPool>

namespace kestrow {

KestrowApp::KestrowApp(StartupServices services, MacWindowRegistry *registry, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_registry(registry ? registry : &MacWindowRegistry::shared())
{
    if (!m_services.defaults)
        m_services.defaults = UserDefaults::standard();
    // Every window, the About window and the task bar show Kestrow's icon;
    // the desktop file name ties windows to "kestrow.desktop" where one exists.
    QGuiApplication::setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrow"));
    connect(qApp, &QCoreApplication::aboutToQuit, this, &KestrowApp::willTerminate);

    // The notification coordinator exists before any window and before any
    // session manager registers with it.
    m_services.touchAgentNotifyCoordinator();
    m_services.touchGosswaySetUp();
    m_services.gosswaySetVerbose(m_services.defaults->boolValue(QStringLiteral("gosswayVerbose")).value_or(false) ? 1
                                                                                                                  : 0);
    m_services.startCloudSync();
    m_services.touchServerController();
    if (!m_services.isRunningUnderTests && m_services.serverModeEnabled())
        m_services.startServerMode();
    m_services.removeUpdateLeftovers();
    m_services.startUpdateChecker();
    // Only one Kestrow runs per user, so every cache folder is an earlier run's.
    // A pool's priority orders its queue (higher runs first): the purge waits
    // behind the work a user is waiting for.
    constexpr int kBehindEverythingElse = -1;
    auto prune = m_services.pruneFileViewerCache;
    QThreadPool::globalInstance()->start(QRunnable::create([prune] { prune({}); }), kBehindEverythingElse);
}

KestrowApp::~KestrowApp()
{
    delete m_about;
    delete m_settings;
}

MainWindow *KestrowApp::openMainWindow()
{
    AppActions actions;
    actions.newWindow = [this] { openMainWindow()->show(); };
    actions.showSettings = [this] { showSettings(); };
    actions.showAbout = [this] { showAbout(); };
    actions.quit = [] { QApplication::closeAllWindows(); QCoreApplication::quit(); };
    actions.checkUpdateIfDue = m_services.checkUpdateIfDue;
    if (m_services.updateChecker)
        actions.updateChecker = m_services.updateChecker();
    auto *window = new MainWindow(*m_registry, std::move(actions));
    m_windows.append(window);
    connect(window, &MainWindow::closed, this, &KestrowApp::mainWindowClosed);
    window->show();
    return window;
}

QList<MainWindow *> KestrowApp::mainWindows() const
{
    QList<MainWindow *> out;
    for (const auto &w : m_windows) {
        if (w)
            out.append(w);
    }
    return out;
}

void KestrowApp::mainWindowClosed()
{
    for (const auto &w : std::as_const(m_windows)) {
        if (w && !w->isClosed())
            return;
    }
    // The about and settings windows belong to the main windows: with the last
    // one gone they close too, so the application does not go on without a
    // main window.
    if (m_about)
        m_about->close();
    if (m_settings)
        m_settings->close();
    emit lastMainWindowClosed();
}

void KestrowApp::showAbout()
{
    if (!m_about)
        m_about = new AboutWindow(m_services.updateChecker ? m_services.updateChecker() : nullptr);
    m_about->show();
    m_about->raise();
    m_about->activateWindow();
}

void KestrowApp::showSettings()
{
    if (!m_settings)
        m_settings = new SettingsWindow;
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
}

void KestrowApp::handleRequest(const QStringList &)
{
    // The window that was key most recently comes forward.
    MainWindow *pick = nullptr;
    QDateTime latest;
    const auto snapshots = m_registry->windowSnapshots();
    for (MainWindow *w : mainWindows()) {
        for (const auto &s : snapshots) {
            if (s.id == w->windowId() && (!pick || s.lastKeyAt > latest)) {
                pick = w;
                latest = s.lastKeyAt;
            }
        }
    }
    if (!pick) {
        pick = openMainWindow();
    } else {
        m_registry->focus(pick->windowId());
    }
    emit broughtForward(pick);
}

void KestrowApp::willTerminate()
{
    if (m_terminated)
        return;
    m_terminated = true;
    m_services.stopServerMode(true, kScreenHostReasonAppQuit);
    m_services.gosswayShutdown();
}

} // namespace kestrow
