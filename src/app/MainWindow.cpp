#include "app/MainWindow.h"
#include "app/SettingsProblemBar.h"

#include "app/MacWindowRegistry.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "platform/UserDefaults.h"
#include "app/SessionTabStrip.h"
#include "app/SessionWindowChrome.h"
#include "connect/ConnectionListView.h"
#include "connect/ConnectionSheet.h"
#include "keys/SSHKeyManager.h"
#include "link/app/GosswayKeyManager.h"
#include "servermode/MyMacConnect.h"
#include "servermode/ServerModeSection.h"
#include "sync/CloudSync.h"
#include "quorl/session/SessionRecordStore.h"
#include "connections/SavedConnectionsManager.h"
#include "ssh/SSHSession.h"
#include "terminal/SystemAppearanceReporter.h"
#include "app/content/TerminalContainerView.h"
#include "update/UpdateOverlay.h"
#include "workspace/ShortcutWiring.h"
#include "workspace/WorkspaceMenuCommands.h"

#include <QAction>
#include <QCloseEvent>
#include <QMenuBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QSet>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace kestrow {

namespace {

// The places of the open windows.
QSet<int> &geometrySlotsInUse()
{
    static QSet<int> inUse;
    return inUse;
}

int takeGeometrySlot()
{
    int slot = 0;
    while (geometrySlotsInUse().contains(slot))
        ++slot;
    geometrySlotsInUse().insert(slot);
    return slot;
}

void releaseGeometrySlot(int slot)
{
    geometrySlotsInUse().remove(slot);
}

} // namespace

MainWindow::MainWindow(MacWindowRegistry &registry, AppActions actions, QWidget *parent)
    : QMainWindow(parent)
    , m_registry(registry)
    , m_actions(std::move(actions))
    , m_windowId(QUuid::createUuid())
{
    setObjectName(QStringLiteral("main.window"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(900, 600);
    m_geometrySlot = takeGeometrySlot();
    if (const auto defaults = m_registry.savedConnections().defaults()) {
        const QByteArray saved =
            QByteArray::fromBase64(defaults->value(geometryKey(m_geometrySlot)).toString().toLatin1());
        if (!saved.isEmpty())
            restoreGeometry(saved);
    }
    // Written a moment after the last move or resize, and when the window closes.
    m_geometrySave = new QTimer(this);
    m_geometrySave->setSingleShot(true);
    m_geometrySave->setInterval(500);
    connect(m_geometrySave, &QTimer::timeout, this, &MainWindow::saveGeometryNow);
    // Terminals follow the system's colour scheme from the first window on.
    SystemAppearanceReporter::startShared();
    SavedConnectionsManager *store = &m_registry.savedConnections();
    // No tab survives a restart: the window keeps no session records.
    m_manager = new SessionManager(store, SessionRecordStore(store->defaults()), false, this);

    m_stack = new QStackedWidget(this);
    m_list = makeConnectionList(store);
    m_stack->addWidget(m_list);
    // A settings store that cannot be read or written is said above the content.
    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new SettingsProblemBar(store->defaults(), central));
    if (m_actions.updateChecker)
        column->addWidget(new UpdateOverlay(m_actions.updateChecker, m_stack), 1);
    else
        column->addWidget(m_stack, 1);
    setCentralWidget(central);

    buildMenus();
    buildToolbar();
    connect(m_manager, &SessionManager::sessionsChanged, this, &MainWindow::updateChrome);
    connect(m_manager, &SessionManager::sessionsChanged, this, &MainWindow::updateCommands);
    connect(m_manager, &SessionManager::activeSessionIdChanged, this, &MainWindow::updateCommands);
    // The title names the first tab's saved connection as it stands now.
    connect(store, &SavedConnectionsManager::connectionsChanged, this, &MainWindow::updateChrome);
    updateChrome();
    updateCommands();

    // Hand the registry's waiting notification on once the saved connections
    // have loaded (at once when they already have).
    if (store->isLoaded()) {
        QTimer::singleShot(0, this, [this] { m_registry.deliverPending(); });
    } else {
        auto conn = std::make_shared<QMetaObject::Connection>();
        *conn = connect(store, &SavedConnectionsManager::isLoadedChanged, this, [this, store, conn] {
            if (!store->isLoaded())
                return;
            disconnect(*conn);
            m_registry.deliverPending();
        });
    }
}

MainWindow::~MainWindow()
{
    if (!m_closed) {
        releaseGeometrySlot(m_geometrySlot);
        closeAllTabs();
        m_registry.unregisterWindow(m_windowId);
    }
}

ConnectionListView *MainWindow::makeConnectionList(SavedConnectionsManager *store)
{
    ConnectionListServices services;
    services.savedConnections = store;
    services.keyManager = &SSHKeyManager::shared();
    services.gosswayKeys = &GosswayKeyManager::shared();
    services.cloud = &CloudSync::shared();
    services.server = new ServerModeListControl(this);
    services.myMacs = std::make_shared<MyMacConnect>();
    services.defaults = store->defaults();
    services.windowShowing = [this](const QUuid &savedId) -> std::optional<QUuid> {
        for (const auto &w : m_registry.windowSnapshots()) {
            if (!w.isList && w.savedConnectionId == savedId)
                return w.id;
        }
        return std::nullopt;
    };
    services.showingLink = [this](const QUuid &savedId)
        -> std::optional<std::pair<OpenLinkKind, std::optional<QString>>> {
        SessionTab *tab = m_registry.sessionShowing(savedId);
        if (!tab)
            return std::nullopt;
        return std::pair(OpenLinkKind(int(tab->link().kind)), tab->link().text);
    };
    services.focusWindow = [this](const QUuid &windowId) { m_registry.focus(windowId); };
    services.openSession = [this](const SSHConnectionInfo &info, const SavedConnection &saved) {
        m_manager->open(info, saved);
    };
    auto *list = new ConnectionListView(std::move(services), m_stack);
    connect(&list->model(), &ConnectionListModel::sheetRequested, this, &MainWindow::showConnectionSheet);
    // Other windows open, close and change their first tab: the badges and
    // "Show Window" follow.
    connect(&m_registry, &MacWindowRegistry::willChange, &list->model(), &ConnectionListModel::refresh,
            Qt::QueuedConnection);
    return list;
}

ConnectionSheet *MainWindow::connectionSheet() const
{
    return m_sheet.data();
}

void MainWindow::editActiveConnection()
{
    SessionTab *tab = m_manager->activeSession();
    if (!tab || !tab->savedConnectionId())
        return;
    // What the user saves in the sheet now is what the tab connects with next,
    // not what was typed for its first attempt.
    tab->dropSaveOnLogin();
    if (std::optional<SavedConnection> saved = m_registry.savedConnections().connection(*tab->savedConnectionId()))
        showConnectionSheet(std::nullopt, std::move(saved));
}

void MainWindow::showConnectionSheet(std::optional<SavedConnection> draft, std::optional<SavedConnection> editing)
{
    if (m_sheet)
        return;
    ConnectionSheetServices services;
    services.savedConnections = &m_registry.savedConnections();
    services.keyManager = &SSHKeyManager::shared();
    services.gosswayKeys = &GosswayKeyManager::shared();
    services.cloud = &CloudSync::shared();
    services.openSession = [this](const SSHConnectionInfo &info, const SavedConnection &saved,
                                  std::function<void()> saveOnLogin) {
        if (SessionTab *tab = m_manager->open(info, saved); tab && saveOnLogin)
            tab->saveOnLogin(std::move(saveOnLogin));
    };
    m_sheet = new ConnectionSheet(std::move(services), std::move(editing), std::move(draft), m_actions.showSettings,
                                  this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet->open();
}

void MainWindow::buildMenus()
{
    auto add = [this](QMenu *menu, const QString &id, const QString &text, const QKeySequence &keys,
                      const std::function<void()> &run) {
        QAction *a = menu->addAction(text);
        a->setObjectName(id);
        if (!keys.isEmpty())
            a->setShortcut(keys);
        connect(a, &QAction::triggered, this, [run] {
            if (run)
                run();
        });
        return a;
    };
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("menu.file"));
    QAction *newWindow = add(file, QStringLiteral("menu.file.newWindow"), tr("New Window"),
                             QKeySequence(tr("Ctrl+Shift+N")), m_actions.newWindow);
    // Its key is given and taken by the workspace commands (shared with
    // "Close Pane").
    QAction *closeWindow =
        add(file, QStringLiteral("menu.file.closeWindow"), tr("Close Window"), QKeySequence(), [this] { close(); });
    file->addSeparator();
    add(file, QStringLiteral("menu.file.settings"), tr("Settings…"), QKeySequence(tr("Ctrl+,")),
        m_actions.showSettings);
    file->addSeparator();
    add(file, QStringLiteral("menu.file.quit"), tr("Quit Kestrow"), QKeySequence(tr("Ctrl+Q")), m_actions.quit);

    QMenu *view = menuBar()->addMenu(tr("&View"));
    view->setObjectName(QStringLiteral("menu.view"));

    QMenu *help = menuBar()->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("menu.help"));
    add(help, QStringLiteral("menu.help.about"), tr("About Kestrow"), QKeySequence(), m_actions.showAbout);

    // F10 opens the first menu, as in the desktop's other windows; the
    // terminal leaves it to the window (menuBarTakesKey).
    auto *openMenus = new QAction(this);
    openMenus->setObjectName(QStringLiteral("window.openMenus"));
    openMenus->setShortcut(QKeySequence(Qt::Key_F10));
    addAction(openMenus);
    connect(openMenus, &QAction::triggered, this, [this] {
        for (QAction *menu : menuBar()->actions()) {
            if (menu->isVisible() && menu->isEnabled()) {
                menuBar()->setActiveAction(menu);
                return;
            }
        }
    });

    // The workspace's commands: New Tab… after "New Window", the sidebar and
    // screen toggles in View, then the Pane and Go menus.
    m_commands = new workspace::WorkspaceMenuCommands(this);
    m_commands->install(file, newWindow, view, menuBar(), help->menuAction(), closeWindow);
    // The workspace screen on display publishes its session and sidebar.
    connect(workspace::ShortcutWiring::notifier(), &workspace::ShortcutWiringNotifier::published, this,
            [this] { updateCommands(); }, Qt::QueuedConnection);
}

void MainWindow::buildToolbar()
{
    m_toolbar = addToolBar(tr("Session"));
    m_toolbar->setObjectName(QStringLiteral("session.toolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);

    m_desktopToggle = m_toolbar->addAction(tr("Remote Desktop"));
    m_desktopToggle->setObjectName(QStringLiteral("session.desktop.toggle"));
    m_desktopToggle->setCheckable(true);
    m_desktopToggle->setToolTip(tr("Show this computer's screen (Ctrl+Shift+R)"));

    m_mouseToggle = m_toolbar->addAction(tr("Mouse"));
    m_mouseToggle->setObjectName(QStringLiteral("session.mouse.toggle"));
    m_mouseToggle->setCheckable(true);
    m_mouseToggle->setToolTip(
        tr("Send clicks and scrolling to a program that asks for the mouse (tmux, vim) instead of selecting text"));

    // Named for assistive technology as the buttons read.
    for (QAction *toggle : {m_desktopToggle, m_mouseToggle})
        if (QWidget *button = m_toolbar->widgetForAction(toggle))
            button->setAccessibleName(toggle->text());

    m_disconnect = m_toolbar->addAction(tr("Disconnect"));
    m_disconnect->setObjectName(QStringLiteral("session.disconnect"));
    m_disconnect->setToolTip(tr("Disconnect (Ctrl+Shift+K)"));
    connect(m_disconnect, &QAction::triggered, this, &MainWindow::closeAllTabs);
    // Both toggles show and set the first tab's session flags; a click sets
    // the flag, and the flag sets the check mark (triggered, not toggled, so
    // showing a session's state never writes it back).
    connect(m_desktopToggle, &QAction::triggered, this, [this](bool on) {
        if (m_chromeTab)
            m_chromeTab->sshSession()->setShowsRemoteDesktop(on);
    });
    connect(m_mouseToggle, &QAction::triggered, this, [this](bool on) {
        if (m_chromeTab)
            m_chromeTab->sshSession()->setMouseReporting(on);
    });
}

void MainWindow::updateToggles()
{
    SSHSession *session = m_chromeTab ? m_chromeTab->sshSession() : nullptr;
    if (!session)
        return;
    const auto items = SessionWindowChrome::toolbar(session->screenSharingAvailable(), m_chromeTab->quorl() != nullptr,
                                                    session->quorlEntry().has_value());
    m_desktopToggle->setVisible(items.remoteDesktop);
    m_mouseToggle->setVisible(items.mouse);
    m_disconnect->setVisible(items.disconnect);
    m_desktopToggle->setChecked(session->showsRemoteDesktop());
    m_mouseToggle->setChecked(session->mouseReporting());
}

SSHSession *MainWindow::plainDesktopSession() const
{
    // The shown tab's plain shell offers its remote desktop while the host
    // shares its screen.
    SessionTab *tab = m_manager->activeSession();
    if (!tab)
        return nullptr;
    SSHSession *session = tab->sshSession();
    if (tab->quorl() || session->quorlEntry() || !session->screenSharingAvailable())
        return nullptr;
    return session;
}

void MainWindow::updateCommands()
{
    SessionTab *active = m_manager->activeSession();
    if (active != m_commandTab) {
        disconnect(m_commandWatch);
        disconnect(m_commandQuorlWatch);
        m_commandTab = active;
        if (active) {
            m_commandWatch = connect(active->sshSession(), &SSHSession::changed, this, &MainWindow::updateCommands);
            m_commandQuorlWatch = connect(active, &SessionTab::quorlChanged, this, &MainWindow::updateCommands);
        }
    }
    workspace::FocusedScene scene;
    if (workspace::ShortcutWiring *wiring = workspace::ShortcutWiring::focusedIn(this)) {
        scene.session = wiring->session();
        scene.view = wiring->viewState();
    }
    // The window's session is disconnected from the keyboard as from the toolbar.
    if (!m_manager->sessions().isEmpty())
        scene.disconnect = [this] { closeAllTabs(); };
    if (SSHSession *desktop = plainDesktopSession())
        scene.plainDesktop = workspace::PlainRemoteDesktop{desktop->showsRemoteDesktop(), [this] {
                                                                if (SSHSession *s = plainDesktopSession())
                                                                    s->setShowsRemoteDesktop(!s->showsRemoteDesktop());
                                                            }};
    m_commands->setFocused(std::move(scene));
}

void MainWindow::updateChrome()
{
    const auto &sessions = m_manager->sessions();
    SessionTab *first = sessions.isEmpty() ? nullptr : sessions.first();
    if (first != m_chromeTab) {
        disconnect(m_chromeWatch);
        disconnect(m_modeWatch);
        disconnect(m_quorlWatch);
        disconnect(m_shellWatch);
        disconnect(m_toggleWatch);
        m_chromeTab = first;
        if (first) {
            m_chromeWatch = connect(first, &SessionTab::linkChanged, this, &MainWindow::updateChrome);
            // The title names the quorl session; the toggles belong to a plain session.
            m_modeWatch = connect(first, &SessionTab::modeChanged, this, &MainWindow::updateChrome);
            m_quorlWatch = connect(first, &SessionTab::quorlChanged, this, &MainWindow::updateChrome);
            // A plain shell that ends closes the window's tabs; the window
            // returns to the connection list.
            SSHSession *session = first->sshSession();
            m_shellWatch = connect(session, &SSHSession::changed, this,
                                   [this, session, ended = session->shellEnded()]() mutable {
                                       const bool now = session->shellEnded();
                                       const bool becameTrue = now && !ended;
                                       ended = now;
                                       if (becameTrue)
                                           closeAllTabs();
                                   });
            // The toggles follow the session's entry screens and flags.
            m_toggleWatch = connect(session, &SSHSession::changed, this, &MainWindow::updateToggles);
        }
    }
    if (!first) {
        m_stack->setCurrentWidget(m_list);
        m_list->model().refresh();
        m_toolbar->setVisible(false);
        setWindowTitle(QStringLiteral("Kestrow"));
        return;
    }
    // Made with the first tab: a window that only shows the list starts faster.
    if (!m_session) {
        m_session = new QWidget(m_stack);
        m_session->setObjectName(QStringLiteral("session.area"));
        auto *layout = new QVBoxLayout(m_session);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        layout->addWidget(new SessionTabStrip(m_manager, m_session));
        // A failure card's "Edit" opens the shown tab's saved connection in the sheet.
        m_container = new TerminalContainerView(m_manager, [this] { editActiveConnection(); }, m_session);
        layout->addWidget(m_container, 1);
        m_stack->addWidget(m_session);
    }
    m_stack->setCurrentWidget(m_session);
    std::optional<QString> savedName;
    if (const auto id = first->savedConnectionId()) {
        if (const auto c = m_registry.savedConnections().connection(*id))
            savedName = c->name;
    }
    const SessionRecord::Mode mode = first->mode();
    setWindowTitle(SessionWindowChrome::windowTitle(
        savedName, first->title(), mode.kind == SessionRecord::Mode::Kind::quorl ? mode.session : std::nullopt));
    updateToggles();
    m_toolbar->setVisible(true);
}

void MainWindow::closeAllTabs()
{
    QList<QUuid> ids;
    for (SessionTab *t : m_manager->sessions())
        ids.append(t->id());
    for (const QUuid &id : ids)
        m_manager->close(id);
}

void MainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_registered)
        return;
    m_registered = true;
    m_registry.openWindow = [newWindow = m_actions.newWindow](const QString &) {
        if (newWindow)
            newWindow();
    };
    m_registry.registerWindow(m_windowId, m_manager);
    m_registry.configureWindow(this, m_windowId);
    if (isActiveWindow())
        m_registry.noteKey(m_windowId);
}

bool MainWindow::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate) {
        m_registry.noteKey(m_windowId);
        // The window's first activation is its initial phase, not a change.
        if (m_sawFirstActivation)
            sceneBecameActive();
        m_sawFirstActivation = true;
    } else if (event->type() == QEvent::WindowDeactivate) {
        m_manager->persist();
    }
    return QMainWindow::event(event);
}

void MainWindow::sceneBecameActive()
{
    m_manager->resumeSessions();
    if (m_actions.checkUpdateIfDue)
        m_actions.checkUpdateIfDue();
}

QString MainWindow::geometryKey(int slot)
{
    return QStringLiteral("windowGeometry.%1").arg(slot);
}

void MainWindow::saveGeometryNow()
{
    m_geometrySave->stop();
    if (!isVisible() || m_closed)
        return;
    if (const auto defaults = m_registry.savedConnections().defaults())
        defaults->setValue(geometryKey(m_geometrySlot), QString::fromLatin1(saveGeometry().toBase64()));
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    if (isVisible())
        m_geometrySave->start();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (isVisible())
        m_geometrySave->start();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveGeometryNow();
    QMainWindow::closeEvent(event);
    if (!event->isAccepted() || m_closed)
        return;
    m_closed = true;
    releaseGeometrySlot(m_geometrySlot);
    closeAllTabs();
    m_registry.unregisterWindow(m_windowId);
    emit closed();
}

} // namespace kestrow
