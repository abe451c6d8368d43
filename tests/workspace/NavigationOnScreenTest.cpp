// The navigation views on a real X display over the test host's SSH, driven
// with xdotool as a user drives them: the spaces of a git repository made on
// the host, the overview (typing filters, arrows, Return, Escape) and the
// worktree picker. Screenshots go to $KESTROW_SCREENSHOT_DIR when it is set.
#include "NavigationTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"
#include "workspace/QuorlSidebar.h"
#include "workspace/QuorlTabBar.h"
#include "workspace/WorkspaceOverviewView.h"
#include "workspace/WorktreePicker.h"

#include <QApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using namespace kestrow::workspace;
using Kind = QuorlSession::Phase::Kind;

namespace {

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

bool clickAt(QWidget *w, QPoint local, int button = 1)
{
    const QPoint p = w->mapToGlobal(local);
    return xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())})
           && xdotool({"click", QString::number(button)});
}

void screenshot(const QString &name)
{
    drainFor(std::chrono::milliseconds(300));
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(dir).filePath(name + ".png")});
}

TEST(NavigationOnScreen, spacesOverviewAndWorktreePickerOverSsh)
{
    if (QStandardPaths::findExecutable("xdotool").isEmpty())
        GTEST_SKIP() << "xdotool is not installed";
    KESTROW_SKIP_UNLESS_TESTHOST();
    std::unique_ptr<TestHost> host;
    KESTROW_START_TESTHOST(host);
    ScreenFixture t;
    auto installed = QuorlStandIn::installBeside(host->binDir(), host->user());
    ASSERT_TRUE(installed) << installed.error().message.toStdString();
    std::unique_ptr<QuorlStandIn> remote = std::move(*installed);

    // The repository is made on the host by its user; the account is shared,
    // so it lives in a folder of this test's own.
    const QString root = host->userHome() + "/nav-" + QUuid::createUuid().toString(QUuid::Id128);
    const QStringList ssh = host->sshCommand({"mkdir -p '" + root + "' && " + repositoryScript(root)});
    ASSERT_EQ(QProcess::execute(ssh.first(), ssh.mid(1)), 0);
    seedRepositoryWorkspaces(*remote, root);

    QTemporaryDir dir;
    auto client = connectByPassword(*host, dir.filePath("keys.json"));
    ASSERT_TRUE(client) << client.error().message.toStdString();
    t.link = std::make_shared<HostQuorlLink>(HostLink(*client));
    t.timings.attachDeadline = std::chrono::seconds(60);
    t.make();
    t.view->resize(1300, 800);
    t.view->move(0, 0);
    t.view->activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == t.view.get(); }, std::chrono::seconds(10)));
    t.session->start();
    ASSERT_TRUE(waitUntil([&] { return t.session->phase().kind != Kind::loading; }, std::chrono::seconds(90)));
    ASSERT_EQ(t.session->phase().kind, Kind::ready) << t.session->phase().errorText.toStdString();
    auto *sidebar = qobject_cast<QuorlSidebar *>(t.view->sidebarContent());
    ASSERT_TRUE(sidebar);
    ASSERT_TRUE(waitUntil([&] { return sidebar->rows().size() == 3 && t.showsPanes({"p1", "p2"}); }));
    ASSERT_TRUE(waitUntil([&] { return sidebar->row("w1")->accessibleName() == "main, trunk"; }));
    QuorlPaneTerminal *p1 = t.view->terminals()->existingTerminal("p1");
    ASSERT_TRUE(p1);
    ASSERT_TRUE(waitUntil([&] { return ScreenFixture::screenText(*p1).contains("\n$"); }));
    screenshot("navigation-sidebar-and-tabs");

    // A click on the worktree row selects that space.
    WorkspaceRow *feat = sidebar->row("w3");
    ASSERT_TRUE(waitUntil([&] { return t.view->childAt(feat->mapTo(t.view.get(), feat->rect().center())) != nullptr; }));
    ASSERT_TRUE(clickAt(feat, feat->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return t.session->selectedWorkspaceId() == std::optional<QString>("w3"); }));
    ASSERT_TRUE(waitUntil([&] { return t.showsPanes({"p5"}); }));
    ASSERT_TRUE(waitUntil([&] { return sidebar->row("w1") != nullptr; }));
    ASSERT_TRUE(clickAt(sidebar->row("w1"), sidebar->row("w1")->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return t.showsPanes({"p1", "p2"}); }));

    // The overview: typing filters, arrows move, Return opens, Escape closes.
    t.view->openOverview();
    auto *overview = qobject_cast<WorkspaceOverviewView *>(t.view->overview());
    ASSERT_TRUE(overview);
    ASSERT_TRUE(waitUntil([&] { return overview->hasFocus(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(waitUntil([&] { return t.session->workspacePictures().contains("w1"); }));
    ASSERT_TRUE(xdotool({"key", "Right"}));
    ASSERT_TRUE(waitUntil([&] { return overview->model()->highlighted() == std::optional<QString>("w3"); }));
    screenshot("navigation-overview");
    ASSERT_TRUE(xdotool({"type", "--delay", "60", "oth"}));
    ASSERT_TRUE(waitUntil([&] { return overview->model()->query() == "oth"; }));
    ASSERT_TRUE(waitUntil([&] { return overview->tile("w2") && !overview->tile("w1"); }));
    EXPECT_EQ(overview->model()->highlighted(), std::optional<QString>("w2"));
    screenshot("navigation-overview-filtered");
    ASSERT_TRUE(xdotool({"key", "BackSpace", "BackSpace", "BackSpace"}));
    ASSERT_TRUE(waitUntil([&] { return overview->model()->query().isEmpty() && overview->tile("w1"); }));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return !t.view->overviewOpen(); }));
    ASSERT_TRUE(waitUntil([&] { return t.session->selectedWorkspaceId() == std::optional<QString>("w2"); }));
    t.view->openOverview();
    ASSERT_TRUE(t.view->overview());
    ASSERT_TRUE(waitUntil([&] { return t.view->overview()->hasFocus(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !t.view->overviewOpen(); }));
    EXPECT_EQ(t.session->selectedWorkspaceId(), std::optional<QString>("w2"));

    // The worktree picker from the primary's context menu lists the host's
    // real worktrees; the spare one opens as a space.
    sidebar = qobject_cast<QuorlSidebar *>(t.view->sidebarContent());
    ASSERT_TRUE(clickAt(sidebar->row("w1"), sidebar->row("w1")->rect().center(), 3));
    QMenu *menu = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QMenu *m : sidebar->findChildren<QMenu *>())
            if (m->isVisible())
                menu = m;
        return menu != nullptr;
    }));
    QAction *open = nullptr;
    for (QAction *a : menu->actions())
        if (a->text().endsWith("Open Worktree…"))
            open = a;
    ASSERT_TRUE(open);
    ASSERT_TRUE(clickAt(menu, menu->actionGeometry(open).center()));
    WorktreePicker *picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = sidebar->worktreePicker()) && picker->state() == WorktreePicker::State::listed; },
                          std::chrono::seconds(20)));
    QPushButton *spare = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (spare = picker->findChild<QPushButton *>("quorl.worktree.spare")) && spare->isVisible(); }));
    screenshot("navigation-worktree-picker");
    ASSERT_TRUE(clickAt(spare, spare->rect().center()));
    ASSERT_TRUE(waitUntil([&] { return !sidebar->worktreePicker(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(waitUntil([&] { return t.session->workspaces().size() == 4; }));
    EXPECT_TRUE(received(remote->argvLog(), {"worktree", "open", "--workspace", "w1", "--path", root + "/repo-spare", "--no-focus"}));
    screenshot("navigation-worktree-opened");

    t.view.reset();
    t.session.reset();
    drainFor(std::chrono::milliseconds(500));
    const QStringList cleanup = host->sshCommand({"rm -rf '" + root + "' '" + root + "'-*"});
    QProcess::execute(cleanup.first(), cleanup.mid(1));
    remote.reset();
    host.reset();
}

} // namespace
