#include "workspace/WorkspaceMenuCommands.h"

#include "quorl/WorkspaceGroups.h"
#include "quorl/session/QuorlSession.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace kestrow::workspace {

using Action = ShortcutRules::Action;

namespace {

const QKeySequence closeWindowKeys(QStringLiteral("Ctrl+Shift+W"));

} // namespace

QString menuText(const QString &text)
{
    // A tab in an item's text starts the shortcut column and a line break
    // splits the item: a host's name shows neither, nor a mnemonic.
    QString t;
    t.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            t += QStringLiteral("&&");
        else if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            t += QLatin1Char(' ');
        else
            t += c;
    }
    return t;
}

WorkspaceMenuCommands::WorkspaceMenuCommands(QObject *parent) : QObject(parent) {}

WorkspaceMenuCommands::~WorkspaceMenuCommands()
{
    disconnect(m_sessionWatch);
}

QAction *WorkspaceMenuCommands::make(const QString &id, const QString &title, const QKeySequence &keys,
                                     std::function<void()> run)
{
    auto *a = new QAction(title, this);
    a->setObjectName(id);
    a->setShortcut(keys);
    // Shown beside the item, as the window's other items do.
    a->setShortcutVisibleInContextMenu(true);
    connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    m_actions.insert(id, a);
    return a;
}

void WorkspaceMenuCommands::install(QMenu *file, QAction *afterNew, QMenu *view, QMenuBar *bar,
                                    QAction *beforeMenu, QAction *closeWindow)
{
    m_closeWindow = closeWindow;
    installFileActions(file, afterNew);
    installViewActions(view);
    buildPaneMenu();
    buildGoMenu();
    if (bar) {
        m_paneMenu->setParent(bar, m_paneMenu->windowFlags());
        m_goMenu->setParent(bar, m_goMenu->windowFlags());
        bar->insertMenu(beforeMenu, m_paneMenu);
        bar->insertMenu(beforeMenu, m_goMenu);
    }
    refresh();
}

// Each action finds the focused session when it runs, so the item works on
// whatever the window shows at that moment.
std::function<void()> WorkspaceMenuCommands::withSession(std::function<void(QuorlSession *)> f)
{
    return [this, f] {
        if (QuorlSession *s = m_focused.session)
            f(s);
    };
}

// File, after "New": new tab and space, close pane, disconnect.
void WorkspaceMenuCommands::installFileActions(QMenu *file, QAction *afterNew)
{
    QList<QAction *> group1;
    group1 << make(QStringLiteral("menu.file.newTab"), tr("New Tab"), QKeySequence(QStringLiteral("Ctrl+Shift+T")),
                   withSession([](QuorlSession *s) { (void)s->newTab(std::nullopt); }));
    group1 << make(QStringLiteral("menu.file.newSpace"), tr("New Space…"),
                   QKeySequence(QStringLiteral("Ctrl+Alt+Shift+N")),
                   withSession([](QuorlSession *s) { s->setNewSpaceRequested(true); }));
    auto *sep1 = new QAction(this);
    sep1->setSeparator(true);
    group1 << sep1;
    group1 << make(QStringLiteral("menu.file.closePane"), tr("Close Pane"), closeWindowKeys,
                   withSession([this](QuorlSession *s) {
                       if (allowed().contains(Action::closePane))
                           s->closeFocusedPane();
                   }));
    group1 << make(QStringLiteral("menu.file.disconnect"), tr("Disconnect"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+K")), [this] {
                       if (m_focused.disconnect)
                           m_focused.disconnect();
                   });
    auto *sep1b = new QAction(this);
    sep1b->setSeparator(true);
    group1 << sep1b;
    QAction *before = nullptr;
    if (file) {
        const auto list = file->actions();
        const qsizetype at = afterNew ? list.indexOf(afterNew) : -1;
        before = (at >= 0 && at + 1 < list.size()) ? list.at(at + 1) : nullptr;
        file->insertActions(before, group1);
    }
}

// View, at the top: sidebar, overview, the screens, zoom.
void WorkspaceMenuCommands::installViewActions(QMenu *view)
{
    QList<QAction *> group2;
    group2 << make(QStringLiteral("menu.view.toggleSidebar"), tr("Toggle Sidebar"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+S")), [this] {
                       if (m_focused.view && m_focused.view->toggleSidebar)
                           m_focused.view->toggleSidebar();
                   });
    group2 << make(QStringLiteral("menu.view.showAllWorkspaces"), tr("Show All Workspaces"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+A")), [this] {
        if (m_focused.view && m_focused.view->showAllWorkspaces)
            if (const auto toggle = m_focused.view->showAllWorkspaces())
                toggle();
    });
    auto *sep2 = new QAction(this);
    sep2->setSeparator(true);
    group2 << sep2;
    auto flip = [this](WorkspaceScreen screen) {
        return withSession([screen](QuorlSession *s) {
            s->setScreen(s->currentScreen() == screen ? WorkspaceScreen::terminal : screen);
        });
    };
    group2 << make(QStringLiteral("menu.view.files"), tr("Show Files"), QKeySequence(QStringLiteral("Ctrl+Shift+F")),
                   flip(WorkspaceScreen::files));
    group2 << make(QStringLiteral("menu.view.web"), tr("Show Web Preview"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+P")), flip(WorkspaceScreen::web));
    group2 << make(QStringLiteral("menu.view.remoteDesktop"), tr("Show Remote Desktop"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+R")), [this] {
                       if (QuorlSession *s = readySession())
                           s->setScreen(s->currentScreen() == WorkspaceScreen::desktop ? WorkspaceScreen::terminal
                                                                                        : WorkspaceScreen::desktop);
                       else if (m_focused.plainDesktop && m_focused.plainDesktop->toggle)
                           m_focused.plainDesktop->toggle();
                   });
    auto *sep3 = new QAction(this);
    sep3->setSeparator(true);
    group2 << sep3;
    group2 << make(QStringLiteral("menu.view.zoom"), tr("Zoom Pane"),
                   QKeySequence(QStringLiteral("Ctrl+Shift+Return")),
                   withSession([](QuorlSession *s) { s->setZoomed(!s->zoomed()); }));
    auto *sep4 = new QAction(this);
    sep4->setSeparator(true);
    group2 << sep4;
    if (view)
        view->insertActions(view->actions().value(0, nullptr), group2);
}

// Pane: splits and moving the focus between panes.
void WorkspaceMenuCommands::buildPaneMenu()
{
    m_paneMenu = new QMenu(tr("&Pane"));
    m_paneMenu->setObjectName(QStringLiteral("menu.pane"));
    m_paneMenu->addAction(make(QStringLiteral("menu.pane.splitRight"), tr("Split Right"),
                               QKeySequence(QStringLiteral("Ctrl+Shift+D")),
                               withSession([](QuorlSession *s) { s->splitFocusedPane(QStringLiteral("right")); })));
    m_paneMenu->addAction(make(QStringLiteral("menu.pane.splitDown"), tr("Split Down"),
                               QKeySequence(QStringLiteral("Ctrl+Alt+Shift+D")),
                               withSession([](QuorlSession *s) { s->splitFocusedPane(QStringLiteral("down")); })));
    m_paneMenu->addSeparator();
    const struct {
        const char *id;
        const char *title;
        const char *keys;
        PaneDirection direction;
    } moves[] = {
        {"left", QT_TR_NOOP("Select Pane Left"), "Alt+Left", PaneDirection::left},
        {"down", QT_TR_NOOP("Select Pane Down"), "Alt+Down", PaneDirection::down},
        {"up", QT_TR_NOOP("Select Pane Up"), "Alt+Up", PaneDirection::up},
        {"right", QT_TR_NOOP("Select Pane Right"), "Alt+Right", PaneDirection::right},
    };
    for (const auto &m : moves)
        m_paneMenu->addAction(make(QStringLiteral("menu.pane.") + QLatin1String(m.id), tr(m.title),
                                   QKeySequence(QLatin1String(m.keys)),
                                   withSession([d = m.direction](QuorlSession *s) { s->movePaneFocus(d); })));
}

// Go: adjacent tabs, spaces and tabs by number.
void WorkspaceMenuCommands::buildGoMenu()
{
    m_goMenu = new QMenu(tr("&Go"));
    m_goMenu->setObjectName(QStringLiteral("menu.go"));
    m_goMenu->addAction(make(QStringLiteral("menu.go.previousTab"), tr("Previous Tab"),
                             QKeySequence(QStringLiteral("Ctrl+PgUp")),
                             withSession([](QuorlSession *s) { s->selectAdjacentTab(false); })));
    m_goMenu->addAction(make(QStringLiteral("menu.go.nextTab"), tr("Next Tab"),
                             QKeySequence(QStringLiteral("Ctrl+PgDown")),
                             withSession([](QuorlSession *s) { s->selectAdjacentTab(true); })));
    m_goMenu->addSeparator();
    for (int n = 1; n <= 9; ++n)
        m_goMenu->addAction(make(QStringLiteral("menu.go.space.%1").arg(n), tr("Space %1").arg(n),
                                 QKeySequence(QStringLiteral("Alt+%1").arg(n)),
                                 withSession([n](QuorlSession *s) { s->selectWorkspaceNumber(n); })));
    m_goMenu->addSeparator();
    for (int n = 1; n <= 9; ++n)
        m_goMenu->addAction(make(QStringLiteral("menu.go.tab.%1").arg(n), tr("Tab %1").arg(n),
                                 QKeySequence(QStringLiteral("Ctrl+Alt+%1").arg(n)),
                                 withSession([n](QuorlSession *s) { s->selectTabNumber(n); })));
}

void WorkspaceMenuCommands::setFocused(FocusedScene scene)
{
    if (scene.session != m_focused.session) {
        disconnect(m_sessionWatch);
        if (scene.session)
            m_sessionWatch = connect(scene.session, &QuorlSession::changed, this, &WorkspaceMenuCommands::refresh);
    }
    m_focused = std::move(scene);
    refresh();
}

QuorlSession *WorkspaceMenuCommands::readySession() const
{
    QuorlSession *s = m_focused.session;
    return s && s->phase().kind == QuorlSession::Phase::Kind::ready ? s : nullptr;
}

ShortcutContext WorkspaceMenuCommands::shortcutContext() const
{
    if (QuorlSession *s = readySession())
        return s->shortcutContext(s->UIIsCompactPreferred());
    ShortcutContext c;
    if (m_focused.disconnect)
        c.mode = ShortcutContext::Mode::plainSession;
    return c;
}

bool WorkspaceMenuCommands::desktopShown() const
{
    if (QuorlSession *s = readySession())
        return s->currentScreen() == WorkspaceScreen::desktop;
    return m_focused.plainDesktop && m_focused.plainDesktop->isShown;
}

bool WorkspaceMenuCommands::desktopToggleAvailable() const
{
    if (QuorlSession *s = readySession())
        return s->remoteDesktopAvailable();
    return m_focused.plainDesktop.has_value();
}

void WorkspaceMenuCommands::refresh()
{
    if (m_actions.isEmpty())
        return;
    const QSet<Action> allowed = this->allowed();
    const auto on = [&](Action a) { return allowed.contains(a); };
    QuorlSession *session = m_focused.session;
    const WorkspaceScreen screen = session ? session->currentScreen() : WorkspaceScreen::terminal;
    auto set = [this](const QString &id, bool enabled) {
        if (QAction *a = m_actions.value(id))
            a->setEnabled(enabled);
    };
    auto title = [this](const QString &id, const QString &text) {
        if (QAction *a = m_actions.value(id))
            a->setText(text);
    };

    set(QStringLiteral("menu.file.newTab"), on(Action::newTab));
    set(QStringLiteral("menu.file.newSpace"), on(Action::newSpace));
    set(QStringLiteral("menu.file.closePane"), on(Action::closePane));
    set(QStringLiteral("menu.file.disconnect"), on(Action::disconnect) && bool(m_focused.disconnect));
    set(QStringLiteral("menu.view.toggleSidebar"), on(Action::toggleSidebar) && m_focused.view.has_value());
    set(QStringLiteral("menu.view.showAllWorkspaces"), m_focused.view && m_focused.view->showAllWorkspaces &&
                                                           bool(m_focused.view->showAllWorkspaces()));
    set(QStringLiteral("menu.view.files"), on(Action::toggleFiles));
    set(QStringLiteral("menu.view.web"), on(Action::toggleWeb));
    set(QStringLiteral("menu.view.remoteDesktop"), on(Action::toggleDesktop) && desktopToggleAvailable());
    set(QStringLiteral("menu.view.zoom"), on(Action::zoom));
    title(QStringLiteral("menu.view.files"),
          session && screen == WorkspaceScreen::files ? tr("Hide Files") : tr("Show Files"));
    title(QStringLiteral("menu.view.web"),
          session && screen == WorkspaceScreen::web ? tr("Hide Web Preview") : tr("Show Web Preview"));
    title(QStringLiteral("menu.view.remoteDesktop"),
          desktopShown() ? tr("Hide Remote Desktop") : tr("Show Remote Desktop"));
    title(QStringLiteral("menu.view.zoom"), session && session->zoomed() ? tr("Show All Panes") : tr("Zoom Pane"));

    for (const char *id : {"menu.pane.splitRight", "menu.pane.splitDown"})
        set(QLatin1String(id), on(Action::split));
    for (const char *id : {"menu.pane.left", "menu.pane.down", "menu.pane.up", "menu.pane.right"})
        set(QLatin1String(id), on(Action::movePane));
    set(QStringLiteral("menu.go.previousTab"), on(Action::adjacentTab));
    set(QStringLiteral("menu.go.nextTab"), on(Action::adjacentTab));

    const auto rows = session ? WorkspaceGroups::rows(session->workspaces()) : QList<WorkspaceGroups::Row>{};
    const QList<QuorlTab> tabs = session ? session->tabs() : QList<QuorlTab>{};
    for (int n = 1; n <= 9; ++n) {
        const auto space = ShortcutRules::index(n, int(rows.size()));
        const QString spaceId = QStringLiteral("menu.go.space.%1").arg(n);
        title(spaceId, space ? menuText(rows.at(*space).workspace.displayName()) : tr("Space %1").arg(n));
        set(spaceId, on(Action::selectSpace) && space.has_value());
        const auto tab = ShortcutRules::index(n, int(tabs.size()));
        const QString tabId = QStringLiteral("menu.go.tab.%1").arg(n);
        title(tabId, tab ? menuText(tabs.at(*tab).displayName()) : tr("Tab %1").arg(n));
        set(tabId, on(Action::selectTab) && tab.has_value());
    }

    // Pane and Go act only on a workspace: without one on display they are
    // not shown at all rather than shown with nothing in them to choose.
    const bool workspace = readySession() != nullptr;
    for (QMenu *menu : {m_paneMenu.data(), m_goMenu.data()}) {
        if (menu)
            menu->menuAction()->setVisible(workspace);
    }

    // The window's close takes Ctrl+Shift+W back whenever no pane can close.
    if (m_closeWindow)
        m_closeWindow->setShortcut(on(Action::closePane) ? QKeySequence() : closeWindowKeys);
    Q_EMIT refreshed();
}

} // namespace kestrow::workspace
