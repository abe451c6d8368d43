// The workspace screen on a real X display, driven as a user drives it: the
// pointer and keys come from xdotool through the X server. Screenshots go to
// $KESTROW_SCREENSHOT_DIR when it is set.
#include "ScreenTestSupport.h"

#include "ssh/HostQuorlLink.h"
#include "LiveHostSupport.h"
#include "support/TestHostLogin.h"
#include "testhost/TestHost.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace kestrow::test;
using Kind = QuorlSession::Phase::Kind;

namespace {

bool xdotool(const QStringList &args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// Lets the screen paint, then saves the whole display when asked to.
void screenshot(const QString &name)
{
    drainFor(std::chrono::milliseconds(300));
    const QString dir = qEnvironmentVariable("KESTROW_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    QProcess::execute(QStringLiteral("import"), {"-window", "root", QDir(dir).filePath(name + ".png")});
}

struct OnScreen : ::testing::Test, ScreenFixture {
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "xdotool is not installed";
        ASSERT_TRUE(standIn.isValid());
        seedTwoWorkspaces(standIn);
    }
    void TearDown() override { windDown(); }
    void showOnScreen()
    {
        view->move(0, 0);
        view->activateWindow();
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == view.get(); }, std::chrono::seconds(10)));
    }
};

TEST_F(OnScreen, eachPhaseScreenShowsOnTheDisplay)
{
    struct Case {
        const char *name;
        std::function<void(OnScreen &)> prepare;
        Kind kind;
    };
    const Case cases[] = {
        {"loading",
         [](OnScreen &t) {
             t.standIn.startServer();
             t.standIn.setKnob("delay_ms", QJsonObject{{"workspace list", 4000}});
         },
         Kind::loading},
        {"not-running",
         [](OnScreen &t) {
             t.standIn.setKnob("server_start_blocked", true);
             t.timings.attachDeadline = std::chrono::milliseconds(300);
         },
         Kind::notRunning},
        {"error",
         [](OnScreen &t) {
             t.standIn.startServer();
             t.standIn.setKnob("fail", QJsonObject{{"tab list", QJsonObject{{"code", "boom"},
                                                                            {"message", "quorl: tab list failed: "
                                                                                        "the workspace store is locked"}}}});
         },
         Kind::error},
        {"mismatch",
         [](OnScreen &t) {
             t.standIn.setKnob("server_protocol", 2);
             t.standIn.setKnob("server_version", "0.8.0");
             t.standIn.startServer();
         },
         Kind::protocolMismatch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        windDown();
        standIn.stopServers();
        QJsonObject s = standIn.state();
        s.remove("knobs");
        standIn.setState(s);
        timings = {};
        c.prepare(*this);
        make();
        showOnScreen();
        session->start();
        if (c.kind != Kind::loading) {
            ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }));
        }
        ASSERT_EQ(session->phase().kind, c.kind);
        screenshot(QStringLiteral("quorl-view-") + c.name);
    }
}

TEST_F(OnScreen, typingIntoTheSecondPaneOfALiveSessionOverSshReachesThatPaneOnly)
{
    KESTROW_SKIP_UNLESS_TESTHOST();
    LiveQuorlHost live;
    const auto failed = live.start();
    ASSERT_FALSE(failed) << *failed;
    link = live.link;
    // The server's start over SSH on a loaded machine is not under test.
    timings.attachDeadline = std::chrono::seconds(60);

    make();
    showOnScreen();
    session->start();
    ASSERT_TRUE(waitUntil([&] { return session->phase().kind != Kind::loading; }, std::chrono::seconds(90)));
    ASSERT_EQ(session->phase().kind, Kind::ready) << session->phase().errorText.toStdString();
    ASSERT_TRUE(waitUntil([&] { return showsPanes({"p1", "p2"}); }));
    QuorlPaneTerminal *p1 = view->terminals()->existingTerminal("p1");
    QuorlPaneTerminal *p2 = view->terminals()->existingTerminal("p2");
    ASSERT_TRUE(p1 && p2);
    ASSERT_TRUE(waitUntil([&] { return screenText(*p1).contains("\n$") && screenText(*p2).contains("\n$"); }))
        << screenText(*p1).toStdString() << screenText(*p2).toStdString();
    // Both panes side by side at the layout's halves.
    const QRect left = view->paneContainer()->area()->cell("p1")->geometry();
    const QRect right = view->paneContainer()->area()->cell("p2")->geometry();
    EXPECT_LT(left.right(), right.left());
    EXPECT_NEAR(left.width(), right.width(), 2);

    const QPoint target = p2->view()->mapToGlobal(p2->view()->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(target.x()), QString::number(target.y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitUntil([&] { return session->focusedPaneId() == std::optional<QString>("p2"); }));
    ASSERT_TRUE(waitUntil([&] { return p2->view()->hasFocus(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(xdotool({"type", "--delay", "40", "echo hi"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(waitUntil([&] { return screenText(*p2).contains("\nhi\n"); }, std::chrono::seconds(20)))
        << screenText(*p2).toStdString();
    EXPECT_FALSE(screenText(*p1).contains("hi")) << screenText(*p1).toStdString();
    screenshot(QStringLiteral("quorl-view-ready-two-panes"));

    // The sidebar toggle, clicked on the display, turns the sidebar into the rail.
    QWidget *toggle = view->sidebarToggle();
    const QPoint onToggle = toggle->mapToGlobal(toggle->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(onToggle.x()), QString::number(onToggle.y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitUntil([&] { return view->sidebarContent()->objectName() == "quorl.sidebar.rail"; }));
    EXPECT_TRUE(waitUntil([&] { return view->sidebarColumn()->width() == 76; }));
    EXPECT_EQ(defaults->boolValue("quorlSidebarVisible"), false);
    screenshot(QStringLiteral("quorl-view-ready-rail"));

    // The rail's second workspace, clicked, shows that workspace's pane.
    QWidget *second = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        second = shown<QToolButton>("quorl.workspace.w2");
        return second && view->childAt(second->mapTo(view.get(), second->rect().center())) == second;
    }));
    const QPoint onSecond = second->mapToGlobal(second->rect().center());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(onSecond.x()), QString::number(onSecond.y())}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(waitUntil([&] { return showsPanes({"p4"}); }));
    EXPECT_EQ(session->selectedWorkspaceId(), std::optional<QString>("w2"));
    QuorlPaneTerminal *p4 = view->terminals()->existingTerminal("p4");
    ASSERT_TRUE(p4);
    EXPECT_TRUE(waitUntil([&] { return screenText(*p4).contains("\n$"); }));
    screenshot(QStringLiteral("quorl-view-second-workspace"));

    view.reset();
    session.reset();
    drainFor(std::chrono::milliseconds(500));
}

} // namespace
