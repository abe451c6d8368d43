// The workspace's menus and keys on a real X display, over the test host's
// SSH: keys and clicks come from xdotool through the X server, as a user's
// would. Screenshots go to $KESTROW_SCREENSHOT_DIR when it is set.
#include "ScreenTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "LiveHostSupport.h"
#include "support/TestHostLogin.h"
#include "terminal/CommandHintMonitor.h"
#include "testhost/TestHost.h"
#include "workspace/ShortcutBadge.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/ShortcutWiring.h"
#include "workspace/WorkspaceMenuCommands.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using namespace kestrow::workspace;
using Kind = QuorlSession::Phase::Kind;
using namespace std::chrono_literals;

namespace {

bool runXdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

bool clickAt(const QPoint &global)
{
    return runXdotool({"mousemove", QString::number(global.x()), QString::number(global.y())})
        && runXdotool({"click", "1"});
}

void saveScreenshot(const QString &name)
{
    drainFor(300ms);
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(dir).filePath(name + ".png")});
}

// A window as the application makes one: a menu bar with the workspace
// commands, acting on what the window's screen publishes.
struct Window : QMainWindow {
    QMenu *file = menuBar()->addMenu("&File");
    QAction *newWindow = file->addAction("New Window");
    QAction *closeWindow = file->addAction("Close Window");
    QMenu *viewMenu = menuBar()->addMenu("&View");
    QMenu *help = menuBar()->addMenu("&Help");
    WorkspaceMenuCommands commands;
    int disconnects = 0;

    Window()
    {
        commands.install(file, newWindow, viewMenu, menuBar(), help->menuAction(), closeWindow);
        QObject::connect(ShortcutWiring::notifier(), &ShortcutWiringNotifier::published, &commands,
                         [this] { publish(); });
    }
    void publish()
    {
        FocusedScene scene;
        if (ShortcutWiring *w = ShortcutWiring::focusedIn(this)) {
            scene.session = w->session();
            scene.view = w->viewState();
        }
        scene.disconnect = [this] { ++disconnects; };
        commands.setFocused(scene);
    }
};

TEST(ShortcutKeysOnScreen, splitCloseZoomAndFocusWorkThroughTheKeysAndTheMenusAndTheHintsShowWhileHeld)
{
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    KESTROW_SKIP_UNLESS_TESTHOST();
    ScreenFixture f;
    ASSERT_TRUE(f.standIn.isValid());
    LiveQuorlHost live;
    const auto failed = live.start();
    ASSERT_FALSE(failed) << *failed;
    f.link = live.link;
    f.timings.attachDeadline = std::chrono::seconds(60);

    auto window = std::make_unique<Window>();
    QuorlSession session(QuorlClient(f.link, std::nullopt), QStringLiteral("host"), std::nullopt, std::nullopt,
                         std::nullopt, recordingServices(std::make_shared<PartsLog>()), f.clock, f.timings);
    auto *screen = new QuorlView(&session, f.options());
    window->setCentralWidget(screen);
    window->resize(1200, 720);
    window->move(0, 0);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window.get(); }, 10s));
    session.start();
    ASSERT_TRUE(waitUntil([&] { return session.phase().kind != Kind::loading; }, 90s));
    ASSERT_EQ(session.phase().kind, Kind::ready) << session.phase().errorText.toStdString();
    ASSERT_TRUE(waitUntil([&] { return window->commands.focused().session == &session; }));
    ASSERT_TRUE(waitUntil([&] {
        return screen->terminals()->existingTerminal("p1") && screen->terminals()->existingTerminal("p2");
    }));
    QuorlPaneTerminal *p1 = screen->terminals()->existingTerminal("p1");
    ASSERT_TRUE(waitUntil([&] { return ScreenFixture::screenText(*p1).contains("\n$"); }, 30s));

    // Focus the first pane's terminal with a click, as a user would.
    ASSERT_TRUE(clickAt(p1->view()->mapToGlobal(p1->view()->rect().center())));
    ASSERT_TRUE(waitUntil([&] { return p1->view()->hasFocus(); }, 10s));
    ASSERT_EQ(session.focusedPaneId(), "p1");

    // Keys: split right, focus right and back, zoom and back, close.
    ASSERT_TRUE(runXdotool({"key", "ctrl+shift+d"}));
    ASSERT_TRUE(waitUntil([&] { return session.panes().size() == 3; }, 30s));
    ASSERT_TRUE(runXdotool({"key", "alt+Right"}));
    ASSERT_TRUE(waitUntil([&] { return session.focusedPaneId() != std::optional<QString>("p1"); }, 10s));
    // Which pane lies back to the left depends on how quorl laid the three out.
    const std::optional<QString> right = session.focusedPaneId();
    ASSERT_TRUE(runXdotool({"key", "alt+Left"}));
    ASSERT_TRUE(waitUntil([&] { return session.focusedPaneId() != right; }, 10s));
    session.focusPane("p1");
    ASSERT_TRUE(waitUntil([&] { return session.focusedPaneId() == std::optional<QString>("p1"); }, 10s));
    ASSERT_TRUE(runXdotool({"key", "ctrl+shift+Return"}));
    ASSERT_TRUE(waitUntil([&] { return session.zoomed(); }, 10s));
    saveScreenshot("shortcut-keys-zoomed");
    ASSERT_TRUE(runXdotool({"key", "ctrl+shift+Return"}));
    ASSERT_TRUE(waitUntil([&] { return !session.zoomed(); }, 10s));
    ASSERT_TRUE(runXdotool({"key", "ctrl+shift+w"}));
    ASSERT_TRUE(waitUntil([&] { return session.panes().size() == 2; }, 30s));
    EXPECT_TRUE(window->isVisible()); // the pane closed, not the window

    // Menus, clicked: Pane › Split Down, then File › Close Pane.
    auto chooseFromMenu = [&](QMenu *menu, const QString &id) {
        QMenuBar *bar = window->menuBar();
        // The last menu has gone and the window has the keyboard again.
        if (!waitUntil([&] { return !QApplication::activePopupWidget(); }, 10s))
            return false;
        drainFor(200ms);
        if (!clickAt(bar->mapToGlobal(bar->actionGeometry(menu->menuAction()).center())))
            return false;
        if (!waitUntil([&] { return menu->isVisible(); }, 10s))
            return false;
        QAction *item = window->commands.action(id);
        return clickAt(menu->mapToGlobal(menu->actionGeometry(item).center()));
    };
    QMenu *paneMenu = window->menuBar()->findChild<QMenu *>("menu.pane");
    ASSERT_NE(paneMenu, nullptr);
    const auto focusedBefore = session.focusedPaneId();
    ASSERT_TRUE(chooseFromMenu(paneMenu, "menu.pane.splitDown"));
    ASSERT_TRUE(waitUntil([&] { return session.panes().size() == 3; }, 30s));
    ASSERT_TRUE(chooseFromMenu(paneMenu, "menu.pane.right"));
    ASSERT_TRUE(waitUntil([&] { return session.focusedPaneId() != focusedBefore; }, 10s));
    ASSERT_TRUE(chooseFromMenu(window->viewMenu, "menu.view.zoom"));
    ASSERT_TRUE(waitUntil([&] { return session.zoomed(); }, 10s));
    ASSERT_TRUE(chooseFromMenu(window->viewMenu, "menu.view.zoom"));
    ASSERT_TRUE(waitUntil([&] { return !session.zoomed(); }, 10s));
    ASSERT_TRUE(chooseFromMenu(window->file, "menu.file.closePane"));
    ASSERT_TRUE(waitUntil([&] { return session.panes().size() == 2; }, 30s));

    // Badges on the tab bar's tabs and the sidebar; they show while the
    // shortcut modifiers are held alone, and go on release.
    QList<ShortcutBadge *> badges;
    for (TabChip *chip : screen->tabBar()->chips())
        badges << chip->hintBadge();
    badges << screen->sidebarContent()->findChildren<ShortcutBadge *>();
    ASSERT_GE(badges.size(), 2);
    auto *monitor = screen->findChild<CommandHintMonitor *>();
    ASSERT_NE(monitor, nullptr);
    drainFor(200ms);
    struct Held {
        const char *keys;
        const char *shot;
    } helds[] = {{"ctrl+shift", "shortcut-hints-ctrl-shift"}, {"alt", "shortcut-hints-alt"},
                 {"ctrl+alt", "shortcut-hints-ctrl-alt"}};
    for (const Held &h : helds) {
        SCOPED_TRACE(h.keys);
        ASSERT_TRUE(runXdotool({"keydown", h.keys}));
        EXPECT_TRUE(waitUntil([&] { return monitor->visible(); }, 10s));
        EXPECT_TRUE(waitUntil([&] { return badges.first()->opacity() == 1.0; }, 5s));
        for (ShortcutBadge *b : badges) {
            SCOPED_TRACE(b->text().toStdString());
            EXPECT_TRUE(wholeInSight(b));
        }
        saveScreenshot(h.shot);
        ASSERT_TRUE(runXdotool({"keyup", h.keys}));
        EXPECT_TRUE(waitUntil([&] { return !monitor->visible(); }, 10s));
        EXPECT_TRUE(waitUntil([&] { return badges.first()->opacity() == 0.0; }, 5s));
    }
    // A key typed while held: no hints.
    ASSERT_TRUE(runXdotool({"keydown", "ctrl+shift"}));
    ASSERT_TRUE(runXdotool({"key", "ctrl+shift+x"}));
    drainFor(1500ms);
    EXPECT_FALSE(monitor->visible());
    ASSERT_TRUE(runXdotool({"keyup", "ctrl+shift"}));

    delete screen;
    window.reset();
    session.close();
}

} // namespace
