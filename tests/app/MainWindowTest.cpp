// The application under a real X display: its first window, menus, a saved
// connection opened in a tab, and a second start handing over to the first.
#include "AppTestSupport.h"
#include "app/KestrowApp.h"
#include "app/MacWindowRegistry.h"
#include "app/MainWindow.h"
#include "app/SessionManager.h"
#include "app/SessionTab.h"
#include "app/SingleInstance.h"
#include "connect/ConnectionListView.h"
#include "vt/TerminalView.h"
#include "support/ShortcutCounter.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <QToolBar>
#include <QTabBar>
#include <QWindow>

using namespace kestrow;
using namespace kestrow::test;

namespace {

class Application : public SavedConnectionsFixture {
protected:
    void SetUp() override
    {
        SavedConnectionsFixture::SetUp();
        registry = std::make_unique<MacWindowRegistry>(defaults);
        app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
    }
    void TearDown() override
    {
        for (MainWindow *w : app->mainWindows())
            delete w;
        app.reset();
        registry.reset();
        SavedConnectionsFixture::TearDown();
    }

    MainWindow *openWindow()
    {
        MainWindow *w = app->openMainWindow();
        w->sessionManager()->makeSSHSession = [] { return refusingSession(); };
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        EXPECT_TRUE(waitUntil([&] { return registry->savedConnections().isLoaded(); }));
        return w;
    }

    static void saveScreenshot(QWidget *w, const QString &name)
    {
        const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QApplication::processEvents();
        w->grab().save(QDir(dir).filePath(name));
    }

    SessionTab *openSaved(MainWindow *w, const SavedConnection &c)
    {
        return w->sessionManager()->open(*registry->savedConnections().resolveById(c.id), c);
    }

    static void pressInWindow(MainWindow *w, Qt::Key key, Qt::KeyboardModifiers mods)
    {
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w, 60000));
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : w;
        QTest::keyClick(target, key, mods);
    }

    std::unique_ptr<MacWindowRegistry> registry;
    std::unique_ptr<KestrowApp> app;
};

// Runs the real binary with the given arguments and no display at all, so
// that anything that tries to start the application fails at once.
struct Ran {
    int exitCode = -1;
    QString out;
    QString err;
    bool finished = false;
};
Ran runWithoutDisplay(const QStringList &arguments, const QString &runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(var));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(KESTROW_BINARY), arguments);
    Ran r;
    r.finished = waitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
    if (!r.finished) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

TEST_F(Application, ShowsTheConnectionListInAWindowTitledKestrowWithItsMenus)
{
    MainWindow *w = openWindow();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Kestrow"));
    EXPECT_EQ(w->findChild<QStackedWidget *>()->currentWidget()->objectName(), QStringLiteral("connections.list"));
    EXPECT_FALSE(w->findChild<QToolBar *>(QStringLiteral("session.toolbar"))->isVisible());
    for (const char *id : {"menu.file.newWindow", "menu.file.closeWindow", "menu.file.settings", "menu.file.quit",
                           "menu.help.about"})
        EXPECT_NE(w->findChild<QAction *>(QString::fromLatin1(id)), nullptr) << id;
    ASSERT_TRUE(waitUntil([&] { return w->connectionList()->itemFor(a.id) && w->connectionList()->itemFor(b.id); }));
    EXPECT_EQ(registry->windowSnapshots().size(), 1);
    saveScreenshot(w, QStringLiteral("kestrow-main-window.png"));
}

TEST_F(Application, ShowsTheOneAboutWindowHoweverOftenItIsAskedFor)
{
    MainWindow *w = openWindow();
    QAction *about = w->findChild<QAction *>(QStringLiteral("menu.help.about"));
    about->trigger();
    about->trigger();
    int count = 0;
    for (QWidget *top : QApplication::topLevelWidgets())
        count += top->objectName() == QStringLiteral("about.window") && top->isVisible();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(app->aboutWindow()->windowTitle(), QStringLiteral("About Kestrow"));
    // The application, its windows and the About window carry Kestrow's icon.
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_FALSE(w->windowIcon().isNull());
    EXPECT_FALSE(app->aboutWindow()->windowIcon().isNull());
    auto *icon = app->aboutWindow()->findChild<QLabel *>(QStringLiteral("about.icon"));
    ASSERT_NE(icon, nullptr);
    EXPECT_FALSE(icon->pixmap().isNull());
    EXPECT_EQ(QGuiApplication::desktopFileName(), QStringLiteral("kestrow"));
}

TEST_F(Application, OpensASavedConnectionInATabAndReturnsToTheListOnDisconnect)
{
    MainWindow *w = openWindow();
    auto *rows = w->findChild<QListWidget *>(QStringLiteral("connections.list.rows"));
    ASSERT_TRUE(waitUntil([&] { return w->connectionList()->itemFor(a.id) != nullptr; }));
    rows->setFocus();
    rows->setCurrentItem(w->connectionList()->itemFor(a.id));
    QTest::keyClick(rows, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return w->sessionManager()->sessions().size() == 1; }));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Alpha"));
    EXPECT_EQ(w->findChild<QStackedWidget *>()->currentWidget()->objectName(), QStringLiteral("session.area"));
    auto *toolbar = w->findChild<QToolBar *>(QStringLiteral("session.toolbar"));
    EXPECT_TRUE(toolbar->isVisible());
    EXPECT_EQ(registry->windowSnapshots().first().savedConnectionId, a.id);
    saveScreenshot(w, QStringLiteral("kestrow-session-window.png"));
    auto *tabs = w->findChild<QTabBar *>(QStringLiteral("session.tabs"));
    EXPECT_EQ(tabs->count(), 1);
    EXPECT_GT(tabs->height(), 0);

    w->findChild<QAction *>(QStringLiteral("session.disconnect"))->trigger();
    EXPECT_TRUE(w->sessionManager()->sessions().isEmpty());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Kestrow"));
    EXPECT_FALSE(toolbar->isVisible());
}

TEST_F(Application, TitlesTheWindowAfterItsFirstTabWhicheverTabIsActive)
{
    MainWindow *w = openWindow();
    SessionManager *m = w->sessionManager();
    SessionTab *first = m->open(*registry->savedConnections().resolveById(a.id), a);
    m->open(*registry->savedConnections().resolveById(b.id), b);
    EXPECT_NE(m->activeSessionId(), first->id());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Alpha"));
    // A named quorl session follows the name; the default one does not.
    first->setMode(SessionRecord::Mode::quorl(QStringLiteral("work")));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Alpha · work"));
    first->setMode(SessionRecord::Mode::quorl(QStringLiteral("default")));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Alpha"));
    first->setMode(SessionRecord::Mode::plainTerminal());

    SavedConnection renamed = a;
    renamed.name = QStringLiteral("Alpha prime");
    ASSERT_TRUE(runTask(registry->savedConnections().update(renamed)));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Alpha prime"));
    ASSERT_TRUE(runTask(registry->savedConnections().remove(a.id)));
    EXPECT_EQ(w->windowTitle(), first->title()) << "a deleted connection leaves the tab's own title";
}

TEST_F(Application, ForgetsAWindowWhenItCloses)
{
    MainWindow *w = openWindow();
    w->sessionManager()->open(*registry->savedConnections().resolveById(b.id), b);
    QPointer<MainWindow> guard(w);
    w->close();
    EXPECT_TRUE(registry->windowSnapshots().isEmpty());
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return guard.isNull();
    }));
}

TEST_F(Application, BringsItsWindowForwardWhenASecondStartHandsItsRequestOver)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    SingleInstance instance(runtime.path() + QStringLiteral("/Kestrow"));
    ASSERT_EQ(instance.claim({QStringLiteral("kestrow")}), SingleInstance::Outcome::Primary);
    QObject::connect(&instance, &SingleInstance::requestReceived, app.get(), &KestrowApp::handleRequest);
    QSignalSpy received(&instance, &SingleInstance::requestReceived);
    QList<MainWindow *> forward;
    QObject::connect(app.get(), &KestrowApp::broughtForward, [&](MainWindow *w) { forward.append(w); });

    MainWindow *w = openWindow();
    w->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return w->isMinimized(); }));

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(KESTROW_BINARY), {QStringLiteral("--from-test")});
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning && forward.size() == 1; }))
        << second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received.first().first().toStringList().contains(QStringLiteral("--from-test")));
    EXPECT_EQ(forward.first(), w);
    EXPECT_TRUE(waitUntil([&] { return !w->isMinimized() && w->isVisible(); }));
    EXPECT_EQ(app->mainWindows().size(), 1) << "no second window opens";
}

TEST(ApplicationProcess, QuitsInOrderOnSigtermAndLeavesNoSocketBehind)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *var : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
        const QString dir = home.filePath(QString::fromLatin1(var));
        ASSERT_TRUE(QDir().mkpath(dir));
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QString::fromLatin1(var), dir);
    }
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString socket = home.filePath(QStringLiteral("XDG_RUNTIME_DIR/Kestrow/instance.sock"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KESTROW_BINARY), {});
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(socket); })) << app.readAllStandardError().toStdString();
    app.terminate();
    ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(socket));
}

TEST_F(Application, DisconnectsTheWindowsSessionWithCtrlShiftK)
{
    MainWindow *w = openWindow();
    openSaved(w, a);
    openSaved(w, b);
    ASSERT_EQ(w->sessionManager()->sessions().size(), 2);
    pressInWindow(w, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w->sessionManager()->sessions().isEmpty());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Kestrow"));
    // With the list in front there is nothing to disconnect.
    EXPECT_FALSE(w->findChild<QAction *>(QStringLiteral("menu.file.disconnect"))->isEnabled());
}

TEST_F(Application, HasTheWorkspaceMenusAllOffWithTheListInFrontAndClosesWithCtrlShiftW)
{
    MainWindow *w = openWindow();
    QStringList menus;
    for (QAction *a : w->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&View", "&Pane", "&Go", "&Help"}));
    for (const char *id : {"menu.file.newTab", "menu.file.newSpace", "menu.file.closePane", "menu.file.disconnect",
                           "menu.view.toggleSidebar", "menu.view.files", "menu.view.web", "menu.view.remoteDesktop",
                           "menu.view.zoom", "menu.pane.splitRight", "menu.pane.splitDown", "menu.pane.left",
                           "menu.go.nextTab", "menu.go.space.1", "menu.go.tab.9"}) {
        auto *a = w->findChild<QAction *>(QString::fromLatin1(id));
        ASSERT_NE(a, nullptr) << id;
        EXPECT_FALSE(a->isEnabled()) << id;
    }
    EXPECT_EQ(w->findChild<QAction *>(QStringLiteral("menu.go.space.1"))->text(), QStringLiteral("Space 1"));
    EXPECT_EQ(w->findChild<QAction *>(QStringLiteral("menu.file.newTab"))->shortcut(), QKeySequence("Ctrl+Shift+T"));
    EXPECT_EQ(w->findChild<QAction *>(QStringLiteral("menu.go.space.2"))->shortcut(), QKeySequence("Alt+2"));
    EXPECT_EQ(w->findChild<QAction *>(QStringLiteral("menu.go.tab.2"))->shortcut(), QKeySequence("Ctrl+Alt+2"));
    // No pane to close: the window's own close has the key.
    QPointer<MainWindow> guard(w);
    pressInWindow(w, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(waitUntil([&] { return !guard || guard->isClosed(); }));
}

// Each window comes back after a restart with the size and place it had.
TEST_F(Application, EachWindowComesBackWhereItWasAfterARestart)
{
    MainWindow *first = openWindow();
    MainWindow *second = openWindow();
    const QRect a(60, 70, 820, 540);
    const QRect b(400, 300, 700, 480);
    first->setGeometry(a);
    second->setGeometry(b);
    ASSERT_TRUE(waitUntil([&] { return first->geometry() == a && second->geometry() == b; }));
    // Saved a moment after the move, without closing.
    ASSERT_TRUE(waitUntil([&] {
        return defaults->value(MainWindow::geometryKey(first->geometrySlot())).isString()
            && defaults->value(MainWindow::geometryKey(second->geometrySlot())).isString();
    }));
    EXPECT_NE(first->geometrySlot(), second->geometrySlot());

    // A restart: the same settings, a new application.
    for (MainWindow *w : app->mainWindows())
        delete w;
    app.reset();
    registry.reset();
    registry = std::make_unique<MacWindowRegistry>(defaults);
    app = std::make_unique<KestrowApp>(quietStartupServices(defaults), registry.get());
    MainWindow *again = openWindow();
    MainWindow *again2 = openWindow();
    EXPECT_EQ(again->geometry(), a);
    EXPECT_EQ(again2->geometry(), b);
}

TEST_F(Application, ShowsAnAmpersandInATabTitleAsItIs)
{
    MainWindow *w = openWindow();
    SavedConnection rnd = connection(QStringLiteral("R&D && Ops"), QStringLiteral("rnd.test"), QStringLiteral("relay-r"));
    rnd = runTask(registry->savedConnections().add(rnd)).connection;
    const auto resolved = registry->savedConnections().resolveById(rnd.id);
    ASSERT_TRUE(resolved);
    w->sessionManager()->open(*resolved, rnd);
    auto *tabs = w->findChild<QTabBar *>(QStringLiteral("session.tabs"));
    ASSERT_EQ(tabs->count(), 1);
    // What the tab shows is what assistive technology reads from it.
    QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(tabs);
    ASSERT_NE(bar, nullptr);
    ASSERT_GE(bar->childCount(), 1);
    EXPECT_EQ(bar->child(0)->text(QAccessible::Name), QStringLiteral("R&D && Ops"));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("R&D && Ops"));
}

TEST_F(Application, ClosesAboutAndSettingsAndQuitsWhenTheLastMainWindowCloses)
{
    MainWindow *first = openWindow();
    MainWindow *second = openWindow();
    QSignalSpy quit(app.get(), &KestrowApp::lastMainWindowClosed);
    app->showAbout();
    app->showSettings();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app->aboutWindow(), 60000));

    second->close();
    EXPECT_EQ(quit.size(), 0) << "one main window is still open";
    EXPECT_TRUE(app->aboutWindow()->isVisible());

    first->close();
    EXPECT_EQ(quit.size(), 1);
    EXPECT_FALSE(app->aboutWindow()->isVisible());
    EXPECT_FALSE(app->settingsWindow()->isVisible());
    for (QWidget *top : QApplication::topLevelWidgets())
        EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
}

TEST_F(Application, ShowsAboutAndSettingsToAssistiveTechnologyAsWindows)
{
    openWindow();
    app->showAbout();
    app->showSettings();
    for (QWidget *window : {static_cast<QWidget *>(app->aboutWindow()), static_cast<QWidget *>(app->settingsWindow())}) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(window);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), QAccessible::Window) << window->objectName().toStdString();
        EXPECT_EQ(iface->text(QAccessible::Name), window->windowTitle());
    }
}

TEST_F(Application, ReadsEachSavedConnectionRowAsItsNameAndCaption)
{
    SavedConnection gamma = connection(QStringLiteral("Gamma"), QStringLiteral("gamma.test"), QStringLiteral("relay-g"));
    gamma.port = 2222;
    MainWindow *w = openWindow();
    runTask(registry->savedConnections().add(gamma));
    auto *rows = w->findChild<QListWidget *>(QStringLiteral("connections.list.rows"));
    ASSERT_TRUE(waitUntil([&] { return w->connectionList()->itemFor(gamma.id) != nullptr; }));
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(rows);
    ASSERT_NE(list, nullptr);
    const QMap<QString, QString> expected{{QStringLiteral("Alpha"), QStringLiteral("alpha.test")},
                                          {QStringLiteral("Beta"), QStringLiteral("beta.test")},
                                          {QStringLiteral("Gamma"), QStringLiteral("gamma.test:2222")}};
    // The saved rows among the section headers and This Computer.
    QMap<QString, QString> heard;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *row = list->child(i);
        if (row && row->role() == QAccessible::ListItem && expected.contains(row->text(QAccessible::Name)))
            heard.insert(row->text(QAccessible::Name), row->text(QAccessible::Description));
    }
    EXPECT_EQ(heard, expected);
}

TEST(ApplicationProcess, PrintsItsUsageOrVersionAndExitsWithoutStarting)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const Ran help = runWithoutDisplay({QStringLiteral("--help")}, runtime.path());
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: kestrow"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("--version")));
    const Ran shortHelp = runWithoutDisplay({QStringLiteral("-h")}, runtime.path());
    EXPECT_EQ(shortHelp.out, help.out);

    const Ran version = runWithoutDisplay({QStringLiteral("--version")}, runtime.path());
    ASSERT_TRUE(version.finished);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Kestrow \\S+\\n$")).match(version.out).hasMatch())
        << version.out.toStdString();
    // Nothing was started: no instance took the lock or opened its socket.
    EXPECT_TRUE(QDir(runtime.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

namespace {

void collectMenuItems(const QMenu *menu, QList<QAction *> &out)
{
    for (QAction *a : menu->actions()) {
        if (a->menu())
            collectMenuItems(a->menu(), out);
        else if (!a->isSeparator())
            out << a;
    }
}

} // namespace

// Every key the menus show works with the focus in a terminal, as from
// anywhere else in the window: each item's shortcut, each menu's mnemonic and
// F10; none of them reaches the program.
TEST_F(Application, EveryMenuShortcutWorksFromAFocusedTerminal)
{
    MainWindow *w = openWindow();
    auto *pane = new TerminalView(w);
    pane->setObjectName(QStringLiteral("test.pane"));
    pane->setGeometry(0, w->height() / 2, w->width(), w->height() / 2);
    pane->show();
    pane->raise();
    QByteArray sent;
    QObject::connect(pane, &TerminalView::dataToSend, [&sent](const QByteArray &b) { sent += b; });
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w, 60000));
    pane->setFocus();
    ASSERT_TRUE(waitUntil([&] { return pane->hasFocus(); }));

    QList<QAction *> items;
    // The menus the window shows now (Pane and Go stay hidden with no
    // workspace on screen, and so do their keys).
    for (QAction *menu : w->menuBar()->actions())
        if (menu->menu() && menu->isVisible())
            collectMenuItems(menu->menu(), items);
    // A menu item that cannot run now leaves its key to the program (with the
    // list in front there is no space to go to).
    QAction *space1 = w->findChild<QAction *>(QStringLiteral("menu.go.space.1"));
    ASSERT_FALSE(space1->isEnabled());
    QTest::keyClick(pane, Qt::Key_1, Qt::AltModifier);
    EXPECT_FALSE(sent.isEmpty());

    // Every item on, but where two share a key only the one the window gives
    // it (Close Window over Close Pane while no pane can close).
    QSet<QKeySequence> taken;
    for (QAction *a : items)
        if (a->isEnabled() && !a->shortcut().isEmpty())
            taken.insert(a->shortcut());
    for (QAction *a : items)
        if (!a->isEnabled() && !a->shortcut().isEmpty() && !taken.contains(a->shortcut())) {
            a->setEnabled(true);
            taken.insert(a->shortcut());
        }
    int walked = 0;
    for (QAction *a : items) {
        if (a->shortcut().isEmpty() || !a->isEnabled())
            continue;
        SCOPED_TRACE(a->objectName().toStdString() + " " + a->shortcut().toString().toStdString());
        ShortcutCounter counter;
        a->installEventFilter(&counter);
        sent.clear();
        const QKeyCombination key = a->shortcut()[0];
        pane->setFocus();
        QTest::keyClick(pane, key.key(), key.keyboardModifiers());
        a->removeEventFilter(&counter);
        EXPECT_EQ(counter.count, 1);
        EXPECT_TRUE(sent.isEmpty()) << sent.toHex().toStdString();
        ++walked;
    }
    EXPECT_GE(walked, 10);
    for (const char *id : {"menu.file.settings", "menu.file.quit", "menu.file.newWindow"})
        EXPECT_TRUE(w->findChild<QAction *>(QString::fromLatin1(id))->isEnabled()) << id;

    // The menus' mnemonics and F10.
    ShortcutCounter onBar;
    w->menuBar()->installEventFilter(&onBar);
    for (QAction *menu : w->menuBar()->actions()) {
        if (!menu->isVisible())
            continue;
        const QKeySequence mnemonic = QKeySequence::mnemonic(menu->text());
        SCOPED_TRACE(menu->text().toStdString());
        ASSERT_FALSE(mnemonic.isEmpty());
        const int before = onBar.count;
        sent.clear();
        QTest::keyClick(pane, mnemonic[0].key(), mnemonic[0].keyboardModifiers());
        EXPECT_EQ(onBar.count, before + 1);
        EXPECT_TRUE(sent.isEmpty());
    }
    w->menuBar()->removeEventFilter(&onBar);
    sent.clear();
    QTest::keyClick(pane, Qt::Key_F10);
    EXPECT_TRUE(sent.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }));
    EXPECT_EQ(QApplication::activePopupWidget(), w->findChild<QMenu *>(QStringLiteral("menu.file")));
    QApplication::activePopupWidget()->close();

    // The same through the X server: Settings… opens from the terminal.
    if (!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        pane->setFocus();
        sent.clear();
        ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+comma")}), 0);
        EXPECT_TRUE(waitUntil([&] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->objectName() == QStringLiteral("settings.window") && top->isVisible())
                    return true;
            return false;
        }));
        EXPECT_TRUE(sent.isEmpty()) << sent.toHex().toStdString();
    }
}
